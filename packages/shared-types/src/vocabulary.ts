// The shared vocabulary of the product API and the desktop store. These strings are persisted by
// the service and the local store: changing one is a data migration, not a rename.

export const MEETING_SOURCES = ['zoom', 'google_meet', 'teams', 'manual', 'import', 'other'] as const;
export type MeetingSource = (typeof MEETING_SOURCES)[number];

export const MEETING_STATUSES = [
  'draft',
  'recording',
  'finalizing',
  'uploading',
  'queued',
  'transcribing',
  'diarizing',
  'summarizing',
  'indexing',
  'ready',
  'failed',
  'deleting',
  'deleted',
  'discarding',
  'discard_pending_remote_cleanup',
  'discarded',
] as const;
export type MeetingStatus = (typeof MEETING_STATUSES)[number];

/** The pipeline is still working on a meeting in one of these. */
export const IN_FLIGHT_MEETING_STATUSES = [
  'finalizing',
  'uploading',
  'queued',
  'transcribing',
  'diarizing',
  'summarizing',
  'indexing',
] as const satisfies readonly MeetingStatus[];

/** Nothing more will happen to a meeting in one of these without the user. */
export const SETTLED_MEETING_STATUSES = ['ready', 'failed', 'deleted'] as const satisfies readonly MeetingStatus[];

export const RECORDING_MODES = ['detected', 'automatic', 'manual', 'imported'] as const;
export type RecordingMode = (typeof RECORDING_MODES)[number];

export const AUDIO_CLOUD_STATUSES = ['none', 'uploading', 'temporary', 'deleted'] as const;
export type AudioCloudStatus = (typeof AUDIO_CLOUD_STATUSES)[number];

export const AUDIO_CHANNELS = ['microphone', 'system', 'mixed'] as const;
export type AudioChannel = (typeof AUDIO_CHANNELS)[number];

export const UPLOAD_STATUSES = ['pending', 'uploaded', 'verified', 'failed', 'deleted'] as const;
export type UploadStatus = (typeof UPLOAD_STATUSES)[number];

export const SPEAKER_ROLES = ['local', 'remote'] as const;
export type SpeakerRole = (typeof SPEAKER_ROLES)[number];

export const OUTPUT_TYPES = ['short_summary', 'key_points', 'follow_up_message', 'next_steps'] as const;
export type OutputType = (typeof OUTPUT_TYPES)[number];

export const OUTPUT_STATUSES = ['current', 'stale', 'regenerating', 'failed'] as const;
export type OutputStatus = (typeof OUTPUT_STATUSES)[number];

export const ENTITY_TYPES = ['person', 'company'] as const;
export type EntityType = (typeof ENTITY_TYPES)[number];

export const CHAT_SCOPE_TYPES = ['meeting'] as const;
export type ChatScopeType = (typeof CHAT_SCOPE_TYPES)[number];

export const CHAT_ROLES = ['user', 'assistant'] as const;
export type ChatRole = (typeof CHAT_ROLES)[number];

export const CHAT_MESSAGE_STATUSES = ['pending', 'complete', 'failed'] as const;
export type ChatMessageStatus = (typeof CHAT_MESSAGE_STATUSES)[number];

export const JOB_STAGES = ['pending', 'downloading', 'transcribing', 'diarizing', 'summarizing', 'indexing', 'done'] as const;
export type JobStage = (typeof JOB_STAGES)[number];

export const JOB_STATUSES = ['pending', 'dispatched', 'running', 'retrying', 'succeeded', 'failed', 'canceled'] as const;
export type JobStatus = (typeof JOB_STATUSES)[number];

export const EXPORT_FORMATS = ['txt', 'docx', 'srt'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

export const EXPORT_JOB_STATUSES = ['pending', 'running', 'ready', 'failed', 'expired'] as const;
export type ExportJobStatus = (typeof EXPORT_JOB_STATUSES)[number];

export const REGENERATE_VARIANTS = ['same', 'shorter', 'longer'] as const;
export type RegenerateVariant = (typeof REGENERATE_VARIANTS)[number];

export const SUGGESTED_QUESTION_INTENTS = [
  'decisions_status',
  'objections_risks',
  'exact_details',
  'explicit_requests',
  'agreements_disagreements',
  'unanswered_questions',
  'options_tradeoffs',
  'participant_position',
  'assumptions_gaps',
  'contradictions',
  'next_meeting_context',
  'sensitive_points',
] as const;
export type SuggestedQuestionIntent = (typeof SUGGESTED_QUESTION_INTENTS)[number];

export const LOCAL_RECORDING_STATES = [
  'idle',
  'candidate_detected',
  'awaiting_confirmation',
  'countdown',
  'preparing',
  'recording',
  'paused',
  'finalizing',
  'finalized',
  'recovery_available',
  'failed',
  'deleted',
  'discard_confirmation',
  'discarding',
  'discard_pending_remote_cleanup',
  'discarded',
  'discard_failed',
] as const;
export type LocalRecordingState = (typeof LOCAL_RECORDING_STATES)[number];

export const LOCAL_UPLOAD_STATES = ['pending', 'signing', 'uploading', 'uploaded', 'verified', 'failed', 'abandoned'] as const;
export type LocalUploadState = (typeof LOCAL_UPLOAD_STATES)[number];

export const DETECTION_MODES = ['ask', 'automatic', 'off'] as const;
export type DetectionMode = (typeof DETECTION_MODES)[number];

export const DETECTABLE_PLATFORMS = ['zoom', 'google_meet', 'teams'] as const;
export type DetectablePlatform = (typeof DETECTABLE_PLATFORMS)[number];
