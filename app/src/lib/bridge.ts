// The only way the page reaches the native side: one thin wrapper per native command, the desktop
// test, the error-code reader and the named events. The native side decides everything
// (validation, limits, errors); a wrapper only fixes the argument keys it sends and the type of the
// result it hands back. No wrapper adds a timeout: a command that never answers stays pending.
import { shell, type TovelinShell } from './shell';

export type RecorderStateName =
  | 'idle'
  | 'preparing'
  | 'recording'
  | 'paused'
  | 'finalizing'
  | 'finalized'
  | 'failed';
export type ChannelName = 'microphone' | 'system';
export type ResolvedThemeName = 'light' | 'dark';

export interface AudioDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface RecordingSnapshot {
  state: RecorderStateName;
  session_id: string | null;
  meeting_id: string | null;
  title: string;
  source: string;
  elapsed_seconds: number;
  started_at: string | null;
  paused_total_ms: number;
  paused_at: string | null;
  microphone_level: number;
  system_level: number;
  system_silent_seconds: number;
  microphone_silent_seconds: number;
  chunks_written: number;
  uploads_done: number;
  uploads_total: number;
  system_audio_fell_back: boolean;
  audio_device_changed: boolean;
  audio_device_recovering: boolean;
  disk_warning: boolean;
  /** Why the last recording ended by itself (`disk_full` or `storage_failure`), else null. */
  stop_error: BridgeError | null;
}

export interface StoppedSession {
  session_id: string;
  meeting_id: string | null;
  duration_seconds: number;
  chunk_count: number;
}

/** A discarded recording: the stopped session and the user who made it (null when nobody was given it). */
export interface DiscardedRecording extends StoppedSession {
  maker_user_id?: string | null;
}

export interface PendingChunk {
  queue_id: string;
  chunk_id: string;
  meeting_id: string;
  channel: ChannelName;
  sha256: string;
  sequence: number;
  size_bytes: number;
  duration_ms: number;
  start_ms: number;
  attempt_count: number;
}

export interface LocalSession {
  id: string;
  state: string;
  title: string;
  source: string;
  started_wall_time: string;
  server_meeting_id: string | null;
  entity_id: string | null;
  ended_wall_time: string | null;
  recovered: boolean;
}

export interface PendingRegistration {
  session: LocalSession;
  attempt_count: number;
}

export interface ExpectedChunk {
  channel: ChannelName;
  sequence: number;
  sha256: string;
}

export interface PendingFinalization {
  session_id: string;
  meeting_id: string;
  ended_at: string;
  duration_seconds: number;
  attempt_count: number;
  recovered: boolean;
  expected_chunks: ExpectedChunk[];
}

export interface DiscardTombstone {
  meeting_id: string;
  idempotency_key: string;
  /** Failed attempts so far; absent from older native sides. */
  retry_count?: number;
}

/** What has not reached the service yet, whatever its retry time. */
export interface UndeliveredCounts {
  /** Recordings with audio still to upload, or still to be registered. */
  recordings: number;
  /** Server-side discards still to send. */
  discards: number;
}

export interface ChunkRow {
  id: string;
  session_id: string;
  channel: string;
  path: string;
  sha256: string;
  state: string;
  sequence: number;
  start_monotonic_ns: number;
  sample_count: number;
  duration_ms: number;
  size_bytes: number;
}

export interface RecoverableSession {
  session: {
    id: string;
    state: string;
    title: string;
    source: string;
    started_wall_time: string;
    server_meeting_id: string | null;
    recovered: boolean;
  };
  chunks: ChunkRow[];
  valid_chunks: number;
  corrupt_chunks: number;
  duration_seconds: number;
  channels: string[];
}

export interface CachedMeeting {
  meeting_id: string;
  title: string;
  status: string;
  entity_name: string | null;
  started_at: string | null;
  cached_summary: string | null;
  local_session_id: string | null;
  duration_seconds: number;
  audio_available: boolean;
}

export interface DetectionCandidate {
  platform: string;
  display_name: string;
  source: string;
  suggested_title: string | null;
  confidence: number;
  supports_process_loopback: boolean;
}

export interface DetectedMeetingEvent {
  candidate: DetectionCandidate;
  mode: 'ask' | 'automatic';
  countdownSeconds: number;
}

export interface HttpResponse {
  status: number;
  headers: Record<string, string>;
  body: string;
}

/** The native error value; `hint` is never read by the page. */
export interface BridgeError {
  code: string;
  hint?: string | null;
}

export interface StartRequest {
  title?: string;
  source: string;
  entity_id?: string;
  microphone_device_id?: string;
  output_device_id?: string;
  detected_platform?: string;
}

export interface HttpRequestIn {
  method: string;
  url: string;
  headers?: Record<string, string>;
  body?: string;
}

export interface HttpPutBufferIn {
  bufferId: string;
  url: string;
  headers?: Record<string, string>;
}

export interface WidgetDiscardRequest {
  elapsedSeconds: number;
  wasPaused: boolean;
}

export interface WidgetErrorPayload {
  message: string;
}

/** True exactly when the page runs inside the desktop shell (its injected object is present). */
export function isDesktop(): boolean {
  return shell() !== undefined;
}

/** The code of a native error value; anything that is not an object with a code is `internal`. */
export function bridgeErrorCode(error: unknown): string {
  if (typeof error === 'object' && error !== null && 'code' in error) {
    const code = (error as { code: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return 'internal';
}

// An absent optional argument is not sent at all, so the native side sees the key missing rather
// than a null it might treat as a value.
function compact<T extends object>(value: T): T {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = v;
  return out as T;
}

function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const s = shell();
  if (!s) return Promise.reject(new Error('desktop shell unavailable'));
  try {
    return (args === undefined ? s.invoke(command) : s.invoke(command, compact(args))) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export const bridge = {
  // Recording and meeting attachment.
  startRecording: (request: StartRequest) => call<string>('start_recording', { request: compact(request) }),
  attachMeeting: (sessionId: string, meetingId: string) => call<null>('attach_meeting', { sessionId, meetingId }),
  pauseRecording: () => call<null>('pause_recording'),
  resumeRecording: () => call<null>('resume_recording'),
  stopRecording: () => call<StoppedSession>('stop_recording'),
  discardRecording: () => call<DiscardedRecording>('discard_recording'),
  snapshot: () => call<RecordingSnapshot>('recording_snapshot'),

  // Sync queue.
  // The lists take the maker whose items they offer (none: everyone's).
  upsertDiscardTombstone: (meetingId: string, idempotencyKey: string, maker?: string) =>
    call<null>('upsert_discard_tombstone', { meetingId, idempotencyKey, maker }),
  pendingDiscardTombstones: (limit = 20, maker?: string) =>
    call<DiscardTombstone[]>('pending_discard_tombstones', { limit, maker }),
  clearDiscardTombstone: (meetingId: string) => call<null>('clear_discard_tombstone', { meetingId }),
  bumpDiscardTombstone: (meetingId: string, delaySeconds: number) =>
    call<null>('bump_discard_tombstone', { meetingId, delaySeconds }),
  pendingUploads: (limit = 10, maker?: string) => call<PendingChunk[]>('pending_uploads', { limit, maker }),
  readChunk: (chunkId: string) => call<string>('read_chunk', { chunkId }),
  markUploadResult: (queueId: string, success: boolean, attempt: number, error?: string) =>
    call<null>('mark_upload_result', { queueId, success, attempt, error }),
  abandonUpload: (queueId: string) => call<null>('abandon_upload', { queueId }),
  pendingMeetingRegistrations: (limit = 10, maker?: string) =>
    call<PendingRegistration[]>('pending_meeting_registrations', { limit, maker }),
  markRegistrationRetry: (sessionId: string, attempt: number, error?: string) =>
    call<null>('mark_registration_retry', { sessionId, attempt, error }),
  pendingFinalizations: (limit = 10, maker?: string) =>
    call<PendingFinalization[]>('pending_finalizations', { limit, maker }),
  markFinalizationResult: (sessionId: string, success: boolean, attempt: number, error?: string) =>
    call<null>('mark_finalization_result', { sessionId, success, attempt, error }),
  /** With `otherThan`, only what other accounts made. */
  countUndeliveredRecordings: (otherThan?: string) =>
    call<UndeliveredCounts>('count_undelivered_recordings', otherThan === undefined ? undefined : { otherThan }),
  /** Gives `maker` every recording and tombstone that has none. */
  claimRecordings: (maker: string) => call<null>('claim_recordings', { maker }),

  // Recovery.
  /** With `maker`, only that user's recordings. */
  findRecoverableSessions: (maker?: string) =>
    call<RecoverableSession[]>('find_recoverable_sessions', maker === undefined ? undefined : { maker }),
  recoverSession: (sessionId: string) => call<number>('recover_session', { sessionId }),
  discardSession: (sessionId: string) => call<null>('discard_session', { sessionId }),
  keepSessionWithoutProcessing: (sessionId: string) => call<null>('keep_session_without_processing', { sessionId }),

  // Local audio, storage and import.
  localAudioForMeeting: (meetingId: string) => call<ChunkRow[]>('local_audio_for_meeting', { meetingId }),
  deleteLocalAudio: (meetingId: string) => call<null>('delete_local_audio', { meetingId }),
  deleteAllLocalAudio: () => call<number>('delete_all_local_audio'),
  localStorageUsage: () => call<number>('local_storage_usage'),
  beginImportAudioStore: () => call<string>('begin_import_audio_store'),
  appendImportAudioStore: (stagingId: string, dataBase64: string) =>
    call<null>('append_import_audio_store', { stagingId, dataBase64 }),
  finishImportAudioStore: (stagingId: string, meetingId: string, title: string, durationMs: number) =>
    call<null>('finish_import_audio_store', { stagingId, meetingId, title, durationMs }),

  // Settings, secure auth storage and the meeting cache.
  getSetting: (key: string) => call<string | null>('get_setting', { key }),
  setSetting: (key: string, value: string) => call<null>('set_setting', { key, value }),
  getSecureAuthSetting: (key: string) => call<string | null>('get_secure_auth_setting', { key }),
  setSecureAuthSetting: (key: string, value: string) => call<null>('set_secure_auth_setting', { key, value }),
  deleteSecureAuthSetting: (key: string) => call<null>('delete_secure_auth_setting', { key }),
  cacheMeetings: (meetings: CachedMeeting[]) => call<null>('cache_meetings', { meetings }),
  cachedMeetings: (limit = 50) => call<CachedMeeting[]>('cached_meetings', { limit }),

  // Audio devices, detection, windows, wipe and debug.
  listAudioDevices: (capture: boolean) => call<AudioDevice[]>('list_audio_devices', { capture }),
  testAudioChannel: (channel: ChannelName, deviceId?: string, seconds = 3) =>
    call<number | null>('test_audio_channel', { channel, deviceId, seconds }),
  setDetectionMode: (platform: string, mode: string) => call<null>('set_detection_mode', { platform, mode }),
  dismissCandidate: (platform: string) => call<null>('dismiss_candidate', { platform }),
  appVersion: () => call<string>('app_version'),
  showMainWindow: () => call<null>('show_main_window'),
  applyTitlebarTheme: (resolved: ResolvedThemeName) => call<null>('apply_titlebar_theme', { resolved }),
  quitApp: () => call<null>('quit_app'),
  setWidgetVisible: (visible: boolean) => call<null>('set_widget_visible', { visible }),
  setDetectionVisible: (visible: boolean) => call<null>('set_detection_visible', { visible }),
  pendingDetection: () => call<DetectedMeetingEvent | null>('pending_detection'),
  wipeLocalData: () => call<null>('wipe_local_data'),
  openDebugConsole: () => call<string>('open_debug_console'),
  appendDebugLog: (message: string) => call<null>('append_debug_log', { message }),

  // HTTP bridge, upload buffers and export.
  httpRequest: (request: HttpRequestIn) => call<HttpResponse>('http_request', { request: compact(request) }),
  beginHttpUploadBuffer: () => call<string>('begin_http_upload_buffer'),
  appendHttpUploadBuffer: (bufferId: string, dataBase64: string) =>
    call<null>('append_http_upload_buffer', { bufferId, dataBase64 }),
  httpPutUploadBuffer: (request: HttpPutBufferIn) =>
    call<HttpResponse>('http_put_upload_buffer', { request: compact(request) }),
  discardHttpUploadBuffer: (bufferId: string) => call<null>('discard_http_upload_buffer', { bufferId }),
  saveExportDownload: (url: string, defaultFilename: string) =>
    call<boolean>('save_export_download', { url, defaultFilename }),
} as const;

// ---- Named events ----

export const MEETING_DETECTED_EVENT = 'tovelin://meeting-detected';
export const WIDGET_DISCARD_REQUESTED_EVENT = 'tovelin://widget-discard-requested';
export const WIDGET_ERROR_EVENT = 'tovelin://widget-error';
export type TrayEventName = 'start-recording' | 'pause-recording' | 'stop-recording' | 'quit-requested';

const noop = () => {};

/** Subscribes to a named event; outside the shell there are no events, so nothing is subscribed. */
export function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const s = shell();
  if (!s) return Promise.resolve(noop);
  try {
    return s.listen(event, (payload) => handler(payload as T));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Emits a named event to every window, this one included. */
export function emitEvent(event: string, payload?: unknown): Promise<void> {
  const s: TovelinShell | undefined = shell();
  if (!s) return Promise.reject(new Error('desktop shell unavailable'));
  try {
    return s.emit(event, payload);
  } catch (e) {
    return Promise.reject(e);
  }
}

export const onMeetingDetected = (handler: (event: DetectedMeetingEvent) => void) =>
  listenEvent<DetectedMeetingEvent>(MEETING_DETECTED_EVENT, handler);

export const onTrayEvent = (name: TrayEventName, handler: () => void) =>
  listenEvent<unknown>(`tovelin://tray-${name}`, () => handler());

export const requestDiscardFromWidget = (payload: WidgetDiscardRequest) =>
  emitEvent(WIDGET_DISCARD_REQUESTED_EVENT, payload);
export const onWidgetDiscardRequested = (handler: (request: WidgetDiscardRequest) => void) =>
  listenEvent<WidgetDiscardRequest>(WIDGET_DISCARD_REQUESTED_EVENT, handler);

export const reportWidgetError = (payload: WidgetErrorPayload) => emitEvent(WIDGET_ERROR_EVENT, payload);
export const onWidgetError = (handler: (payload: WidgetErrorPayload) => void) =>
  listenEvent<WidgetErrorPayload>(WIDGET_ERROR_EVENT, handler);
