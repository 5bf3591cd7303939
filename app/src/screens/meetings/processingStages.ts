// The five pipeline stages that the processing screen shows, read from the server's real status.
export const PROCESSING_STAGES = ['uploading', 'transcribing', 'diarizing', 'summarizing', 'indexing'] as const;
export type ProcessingStage = (typeof PROCESSING_STAGES)[number];
export type StageState = 'done' | 'active' | 'waiting';

export const PROCESSING_POLL_MS = 3_000;

export function currentStage(status: string | undefined): ProcessingStage {
  switch (status) {
    case 'transcribing':
    case 'diarizing':
    case 'summarizing':
    case 'indexing':
      return status;
    default:
      // finalizing, uploading and queued, any other status and no answer yet
      return 'uploading';
  }
}

export function stageStates(status: string | undefined): StageState[] {
  if (status === 'ready') return PROCESSING_STAGES.map(() => 'done');
  const at = PROCESSING_STAGES.indexOf(currentStage(status));
  return PROCESSING_STAGES.map((_, i) => {
    if (i < at) return 'done';
    if (i === at && status !== 'failed') return 'active';
    return 'waiting';
  });
}

/** The status poll runs until the meeting is ready or failed, and also while no answer came yet. */
export function statusPollInterval(status: string | undefined): number | false {
  return status === 'ready' || status === 'failed' ? false : PROCESSING_POLL_MS;
}
