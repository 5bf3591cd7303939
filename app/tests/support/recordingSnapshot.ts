import type { RecordingSnapshot } from '../../src/lib/bridge';

/** A native recorder snapshot: a recording that has just begun, with the given fields over it. */
export function recordingSnapshot(over: Partial<RecordingSnapshot> = {}): RecordingSnapshot {
  return {
    state: 'recording',
    session_id: null,
    meeting_id: null,
    title: '',
    source: 'manual',
    elapsed_seconds: 0,
    started_at: null,
    paused_total_ms: 0,
    paused_at: null,
    microphone_level: 0,
    system_level: 0,
    system_silent_seconds: 0,
    microphone_silent_seconds: 0,
    chunks_written: 0,
    uploads_done: 0,
    uploads_total: 0,
    system_audio_fell_back: false,
    audio_device_changed: false,
    audio_device_recovering: false,
    disk_warning: false,
    stop_error: null,
    ...over,
  };
}
