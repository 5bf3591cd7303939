// The background sync loop: moves the durable local record of recordings to the product service.
// The native side keeps the queue and decides what is due and when a failure is retried; the loop
// asks for due work, makes the network calls and reports every outcome back. It never sleeps on
// an item or counts attempts itself, and a lost network is a pause: the pass ends, the status says
// offline, and the next pass tries again. Only the main window runs it, on the page's one thread,
// so the only guard needed is the flag that keeps passes from overlapping.
//
// A pass is one user's: it lists that user's own recordings, and every request it makes carries
// that user's token and none other. Once that user signs out, the pass ends at its next step: the
// answer of a call already under way is still reported, and whatever was not sent yet stays in the
// queue as it was, for that user's next sign-in.
import type { ConfirmChunksResponse, SignedChunk } from '@tovelin/shared-types';
import { api, NotSentError } from '../api';
import type { CallScope } from '../api/endpoints';
import { bytesToBase64, base64ToBytes } from '../audio/audioAssemble';
import { ApiError, isApiError } from '../lib/apiError';
import { bridge, isDesktop, type PendingChunk, type DiscardTombstone } from '../lib/bridge';
import { invalidateMeetings } from '../lib/meetingQueries';
import { claimForPass } from './recordingMakers';
import { useSession } from './session';

export const IDLE_INTERVAL_MS = 5_000;
export const BUSY_INTERVAL_MS = 400;
export const BATCH_SIZE = 6;
export const UPLOAD_SLICE_BYTES = 524_288;
export const CHUNK_SAMPLE_RATE = 16_000;
export const CHUNK_CODEC = 'opus';
export const DISCARD_REASON = 'user_discarded_active_recording';

export interface UploaderStatus {
  online: boolean;
  /** Chunks in the upload batch being worked on. */
  inFlight: number;
  /** The code that ended the last failed pass. */
  lastError: string | null;
}

type Listener = (status: UploaderStatus) => void;

let running = false;
// The signed-in user whose recordings the loop sends; the lists offer nothing of anyone else's.
let maker = '';
let tickInFlight = false;
let timer: ReturnType<typeof setTimeout> | undefined;
let pass: Promise<void> = Promise.resolve();
const listeners = new Set<Listener>();
const passListeners = new Set<() => void>();
let status: UploaderStatus = { online: true, inFlight: 0, lastError: null };

function publish(change: Partial<UploaderStatus>): void {
  status = { ...status, ...change };
  for (const listener of [...listeners]) {
    try {
      listener(status);
    } catch {
      // one failing subscriber must not stop the loop or the others
    }
  }
}

export function uploaderStatus(): UploaderStatus {
  return status;
}

/** Adds a listener, calls it at once with the current status, and returns its removal. */
export function subscribeToUploader(listener: Listener): () => void {
  listeners.add(listener);
  listener(status);
  return () => {
    listeners.delete(listener);
  };
}

/**
 * Starts the loop for the signed-in user's own recordings with a pass at once; nothing outside the
 * desktop shell or when already running.
 */
export function startUploader(userId: string): void {
  if (running || !isDesktop()) return;
  maker = userId;
  running = true;
  // A pass still executing (a stop and start within it) schedules the next one when it ends.
  if (!tickInFlight) pass = tick();
}

/**
 * Stops scheduling passes. A pass in progress ends at its next step unless the loop is started
 * again for the same user before it gets there.
 */
export function stopUploader(): void {
  running = false;
  if (timer !== undefined) {
    clearTimeout(timer);
    timer = undefined;
  }
}

/** Calls the listener each time a pass has ended; returns its removal. */
export function subscribeToPasses(listener: () => void): () => void {
  passListeners.add(listener);
  return () => {
    passListeners.delete(listener);
  };
}

export function isUploaderRunning(): boolean {
  return running;
}

/** Settles when the pass started last has ended. */
export function uploaderPass(): Promise<void> {
  return pass;
}

const isOfflineError = (error: unknown) => isApiError(error) && error.isOffline;

/** The user a pass works for, and the scope that gives its requests that user's token only. */
export interface SyncPass {
  user: string;
  scope: CallScope;
}

/** Thrown at the step where a pass finds that its user has gone. */
class PassEnded extends Error {}

/** The loop still runs for the pass's user. */
const stillFor = (pass: SyncPass) => running && maker === pass.user;

/** Ends the pass here when its user has signed out (or another has signed in). */
function nextStep(pass: SyncPass): void {
  if (!stillFor(pass)) throw new PassEnded();
}

/** Not a failure of the item: a step that was never taken, or a request that was never sent. */
const untaken = (error: unknown) => error instanceof PassEnded || error instanceof NotSentError;

/** The text reported to the native side: an `ApiError`'s code, else the phase's default. */
function codeOr(error: unknown, fallback: string): string {
  return isApiError(error) ? error.code : fallback;
}

/** One pass over the four phases; exported so that tests and the benchmark can drive it. */
export async function tick(): Promise<void> {
  if (!running || tickInFlight) return;
  tickInFlight = true;
  const current: SyncPass = { user: maker, scope: { user: maker } };
  let didWork = false;
  let failed = false;
  let ended = false;
  try {
    // A recording that the main window never saw (started from the detection window while it was
    // hidden) has no maker yet; it was made while this user was signed in.
    await claimForPass(current.user);
    nextStep(current);
    didWork = (await syncMeetingRegistrations(current)) || didWork;
    nextStep(current);
    didWork = (await syncDiscardTombstones(current)) || didWork;
    nextStep(current);
    const chunks = await bridge.pendingUploads(BATCH_SIZE, current.user);
    if (chunks.length > 0) {
      didWork = true;
      publish({ inFlight: chunks.length });
      await uploadBatch(current, chunks);
      publish({ online: true, lastError: null, inFlight: 0 });
    } else {
      publish({ inFlight: 0 });
    }
    nextStep(current);
    didWork = (await syncFinalizations(current)) || didWork;
  } catch (error) {
    if (untaken(error) && !stillFor(current)) {
      // the user signed out: nothing failed
      ended = true;
      publish({ inFlight: 0 });
    } else {
      failed = true;
      publish({
        online: !isOfflineError(error),
        inFlight: 0,
        lastError: isApiError(error) ? error.code : 'internal',
      });
    }
  }
  // An idle pass makes no call that could tell that the network is back, so the offline banner
  // would stay; and a profile that failed to load (the program started while the service could
  // not be reached) is loaded again by nothing else. While either says offline, ask the service.
  const gone = ended || !stillFor(current);
  const probe = (!didWork && !status.online) || useSession.getState().offline;
  if (!failed && !gone && probe) await probeOnline(current);
  tickInFlight = false;
  for (const listener of [...passListeners]) {
    try {
      listener();
    } catch {
      // a failing listener must not stop the loop
    }
  }
  if (running) {
    // After a pass whose user has gone, the first pass of the user signed in now follows at once.
    timer = setTimeout(() => {
      timer = undefined;
      pass = tick();
    }, gone ? 0 : didWork ? BUSY_INTERVAL_MS : IDLE_INTERVAL_MS);
  }
}

async function probeOnline(current: SyncPass): Promise<void> {
  try {
    await api.me(current.scope);
    publish({ online: true, lastError: null });
  } catch (error) {
    if (untaken(error) && !stillFor(current)) return;
    if (isOfflineError(error)) publish({ online: false });
    else publish({ online: true, lastError: isApiError(error) ? error.code : 'internal' });
    return;
  }
  // The service answers: the page's profile is loaded again, and the page leaves its offline state.
  const session = useSession.getState();
  if (stillFor(current) && session.offline) await session.refreshMe();
}

/** Creates on the server the meetings of sessions recorded while it was unreachable. */
export async function syncMeetingRegistrations(current: SyncPass): Promise<boolean> {
  const items = await bridge.pendingMeetingRegistrations(BATCH_SIZE, current.user);
  for (const item of items) {
    nextStep(current);
    const session = item.session;
    try {
      const meeting = await api.createMeeting({
        client_meeting_id: session.id,
        ...(session.title ? { title: session.title } : {}),
        source: session.source as never,
        recording_mode: 'manual',
        entity_id: session.entity_id ?? null,
        started_at: session.started_wall_time,
      }, current.scope);
      await bridge.attachMeeting(session.id, meeting.id);
      invalidateMeetings(meeting.id);
    } catch (error) {
      if (untaken(error)) throw error;
      await bridge.markRegistrationRetry(session.id, item.attempt_count, codeOr(error, 'registration_failed'));
      if (isOfflineError(error)) throw error;
    }
  }
  return items.length > 0;
}

/** The delay before a failed server-side discard is tried again, from that tombstone's own failures. */
export function tombstoneDelaySeconds(retryCount: number): number {
  return Math.min(3600, 30 * 2 ** Math.min(6, retryCount + 1));
}

/** Sends the server-side discards that failed when the recording was discarded. */
export async function syncDiscardTombstones(current: SyncPass): Promise<boolean> {
  const tombstones: DiscardTombstone[] = await bridge.pendingDiscardTombstones(BATCH_SIZE, current.user);
  for (const tombstone of tombstones) {
    nextStep(current);
    try {
      await api.discardMeeting(tombstone.meeting_id, {
        idempotency_key: tombstone.idempotency_key,
        reason: DISCARD_REASON,
      }, current.scope);
      await bridge.clearDiscardTombstone(tombstone.meeting_id);
      invalidateMeetings(tombstone.meeting_id);
    } catch (error) {
      if (untaken(error)) throw error;
      await bridge.bumpDiscardTombstone(tombstone.meeting_id, tombstoneDelaySeconds(tombstone.retry_count ?? 0));
      if (isOfflineError(error)) throw error;
    }
  }
  return tombstones.length > 0;
}

interface Prepared {
  chunk: PendingChunk;
  /** The chunk's bytes as `read_chunk` gave them: standard Base64, padded. */
  base64: string;
  /** The length of the bytes. */
  size: number;
}

const STANDARD_BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/** The length of the bytes a standard Base64 text stands for; throws when it is not such a text. */
function base64Length(text: string): number {
  if (text.length % 4 !== 0 || !STANDARD_BASE64.test(text)) throw new Error('bad base64');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}

function nativeCode(error: unknown): string | undefined {
  if (typeof error === 'object' && error !== null && 'code' in error) {
    const code = (error as { code: unknown }).code;
    if (typeof code === 'string' && code.length > 0) return code;
  }
  return undefined;
}

const sameChunk = (a: { channel: string; sequence: number }, b: { channel: string; sequence: number }) =>
  a.channel === b.channel && a.sequence === b.sequence;

async function prepare(current: SyncPass, chunks: PendingChunk[]): Promise<Prepared[]> {
  const prepared: Prepared[] = [];
  for (const chunk of chunks) {
    nextStep(current);
    try {
      // Kept as the text it came in: a chunk of one slice is appended as that very text.
      const base64 = await bridge.readChunk(chunk.chunk_id);
      prepared.push({ chunk, base64, size: base64Length(base64) });
    } catch (error) {
      const code = nativeCode(error);
      if (code === 'not_found') await bridge.abandonUpload(chunk.queue_id);
      else await bridge.markUploadResult(chunk.queue_id, false, chunk.attempt_count, code ?? 'read_failed');
    }
  }
  return prepared;
}

function putFailure(httpStatus: number): ApiError {
  return new ApiError({ code: 'upload_failed', status: httpStatus, retryable: httpStatus >= 500 });
}

/** Sends one chunk's bytes to its signed URL; throws on any failure. */
async function sendChunk(current: SyncPass, entry: SignedChunk, item: Prepared): Promise<void> {
  if (!isDesktop()) {
    const bytes = base64ToBytes(item.base64);
    const response = await fetch(entry.upload_url, { method: entry.method, headers: entry.headers, body: bytes as unknown as BodyInit });
    if (response.status < 200 || response.status > 299) throw putFailure(response.status);
    return;
  }
  const bufferId = await bridge.beginHttpUploadBuffer();
  try {
    if (item.size <= UPLOAD_SLICE_BYTES) {
      // One slice: its Base64 is the text read_chunk gave, with nothing decoded or encoded here.
      if (item.size > 0) await bridge.appendHttpUploadBuffer(bufferId, item.base64);
    } else {
      const bytes = base64ToBytes(item.base64);
      for (let offset = 0; offset < bytes.length; offset += UPLOAD_SLICE_BYTES) {
        await bridge.appendHttpUploadBuffer(bufferId, bytesToBase64(bytes.subarray(offset, offset + UPLOAD_SLICE_BYTES)));
      }
    }
    nextStep(current);
    const response = await bridge.httpPutUploadBuffer({ bufferId, url: entry.upload_url, headers: entry.headers });
    if (response.status < 200 || response.status > 299) throw putFailure(response.status);
  } catch (error) {
    await bridge.discardHttpUploadBuffer(bufferId).catch(() => {});
    throw error;
  }
}

/** Signs, uploads and confirms the listed chunks, one meeting at a time. */
export async function uploadBatch(current: SyncPass, chunks: PendingChunk[]): Promise<void> {
  const groups = new Map<string, PendingChunk[]>();
  for (const chunk of chunks) {
    const group = groups.get(chunk.meeting_id);
    if (group) group.push(chunk);
    else groups.set(chunk.meeting_id, [chunk]);
  }
  for (const [meetingId, group] of groups) {
    nextStep(current);
    await uploadGroup(current, meetingId, group);
  }
}

async function uploadGroup(current: SyncPass, meetingId: string, group: PendingChunk[]): Promise<void> {
  const prepared = await prepare(current, group);
  if (prepared.length === 0) return;
  nextStep(current);

  let signed: SignedChunk[];
  try {
    const answer = await api.signChunks(meetingId, {
      chunks: prepared.map(({ chunk, size }) => ({
        channel: chunk.channel,
        sequence: chunk.sequence,
        start_ms: chunk.start_ms,
        duration_ms: chunk.duration_ms,
        sample_rate: CHUNK_SAMPLE_RATE,
        codec: CHUNK_CODEC,
        sha256: chunk.sha256,
        // The plaintext that is sent; rows of older versions hold the sealed file's length.
        size_bytes: size,
      })),
    }, current.scope);
    signed = Array.isArray(answer?.chunks) ? answer.chunks : [];
  } catch (error) {
    if (untaken(error)) throw error;
    for (const { chunk } of prepared) {
      await bridge.markUploadResult(chunk.queue_id, false, chunk.attempt_count, codeOr(error, 'sign_failed'));
    }
    throw error;
  }

  // A prepared chunk the service gave no entry for would stay due and come back every pass ahead
  // of the others: report it, so the native back-off spaces its retries.
  for (const { chunk } of prepared) {
    if (!signed.some((entry) => sameChunk(entry, chunk))) {
      await bridge.markUploadResult(chunk.queue_id, false, chunk.attempt_count, 'sign_missing');
    }
  }

  const sent: { entry: SignedChunk; item: Prepared }[] = [];
  for (const entry of signed) {
    const item = prepared.find((p) => sameChunk(p.chunk, entry));
    if (!item) continue;
    // The native upload buffer only PUTs; a URL signed for another method would be refused.
    if (isDesktop() && entry.method !== 'PUT') {
      await bridge.markUploadResult(item.chunk.queue_id, false, item.chunk.attempt_count, 'unsupported_upload_method');
      continue;
    }
    nextStep(current);
    try {
      await sendChunk(current, entry, item);
      sent.push({ entry, item });
    } catch (error) {
      if (untaken(error)) throw error;
      await bridge.markUploadResult(item.chunk.queue_id, false, item.chunk.attempt_count, codeOr(error, 'upload_failed'));
    }
  }
  if (sent.length === 0) return;

  // A chunk sent but not confirmed when the pass ends is sent again in a later pass.
  nextStep(current);
  let answer: ConfirmChunksResponse;
  try {
    answer = await api.confirmChunks(meetingId, {
      chunks: sent.map(({ entry, item }) => ({ upload_id: entry.upload_id, sha256: item.chunk.sha256 })),
    }, current.scope);
  } catch (error) {
    if (untaken(error)) throw error;
    for (const { item } of sent) {
      await bridge.markUploadResult(item.chunk.queue_id, false, item.chunk.attempt_count, codeOr(error, 'confirm_failed'));
    }
    throw error;
  }
  // Only what the service says it verified is done; a rejected entry, or one missing from the
  // answer, is sent again after the native back-off.
  const verdicts = new Map<string, string>();
  for (const c of Array.isArray(answer?.confirmed) ? answer.confirmed : []) verdicts.set(c.upload_id, c.status);
  for (const { entry, item } of sent) {
    const ok = verdicts.get(entry.upload_id) === 'verified';
    await bridge.markUploadResult(item.chunk.queue_id, ok, item.chunk.attempt_count, ok ? undefined : 'confirm_rejected');
  }
}

/** Finalizes the meetings of sessions that ended and whose chunks are all verified. */
export async function syncFinalizations(current: SyncPass): Promise<boolean> {
  const items = await bridge.pendingFinalizations(BATCH_SIZE, current.user);
  for (const item of items) {
    nextStep(current);
    try {
      await api.finalizeMeeting(item.meeting_id, {
        idempotency_key: `finalize:${item.session_id}`,
        ended_at: item.ended_at,
        duration_seconds: item.duration_seconds,
        is_recovered: item.recovered,
        expected_chunks: item.expected_chunks,
      }, current.scope);
      await bridge.markFinalizationResult(item.session_id, true, item.attempt_count);
      invalidateMeetings(item.meeting_id);
    } catch (error) {
      if (untaken(error)) throw error;
      await bridge.markFinalizationResult(item.session_id, false, item.attempt_count, codeOr(error, 'finalize_failed'));
      if (isOfflineError(error)) throw error;
    }
  }
  return items.length > 0;
}
