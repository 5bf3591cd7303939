// The web UI's one model of the native recorder, one instance per window. It starts, pauses,
// resumes, stops and discards the recording through the recording commands, mirrors the native
// snapshot by polling it, registers the server meeting of a new recording, and holds the detected
// meeting on offer with its automatic-start countdown.
//
// Capture comes before the network: the local recording is started first, and once it runs nothing
// that happens on the service can turn the start into a failure; a meeting the service did not get
// is registered later by the sync loop. Actions never throw: a failure lands in `errorCode`.
//
// A recording's service calls belong to its maker, the user signed in when it started: its meeting
// is created, and discarded, only with that user's token. While someone else is signed in they are
// not sent; the maker's own sync loop sends them at the maker's next sign-in.
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import type { MeetingSource } from '@tovelin/shared-types';
import { api } from '../api';
import type { CallScope } from '../api/endpoints';
import { NotSentError, signedInUser } from '../api/request';
import { isApiError } from '../lib/apiError';
import {
  bridge,
  bridgeErrorCode,
  isDesktop,
  type DiscardedRecording,
  type RecordingSnapshot,
  type StoppedSession,
} from '../lib/bridge';
import { debugLog } from '../lib/debug';
import { invalidateMeetings } from '../lib/meetingQueries';
import { v4 } from '../lib/uuid';
import { claimUnmadeRecordings } from './recordingMakers';

export const SNAPSHOT_POLL_MS = 500;
export const COUNTDOWN_TICK_MS = 1_000;
export const CLOCK_TICK_MS = 1_000;
/** A channel counts as silent only above this many seconds of silence. */
export const SILENCE_WARNING_SECONDS = 45;
export const MANUAL_TITLE_MAX = 200;
export const DISCARD_REASON = 'user_discarded_active_recording';

export interface DetectedCandidate {
  platform: string;
  displayName: string;
  source: string;
  suggestedTitle: string | null;
  mode: 'ask' | 'automatic';
  countdownSeconds: number;
}

export type DiscardSource = 'widget' | 'indicator';
export type DurationBucket = '0_1m' | '1_5m' | '5_15m' | '15_30m' | '30_60m' | '60m_plus';

export interface StartArgs {
  title?: string;
  source: string;
  entityId?: string | null;
  detectedPlatform?: string | null;
}

export interface StopResult {
  meetingId: string | null;
  durationSeconds: number;
}

export interface DiscardArgs {
  source?: DiscardSource;
  wasPaused?: boolean;
  durationBucket?: DurationBucket;
}

export interface RecordingState {
  snapshot: RecordingSnapshot | null;
  starting: boolean;
  stopping: boolean;
  discarding: boolean;
  errorCode: string | null;
  candidate: DetectedCandidate | null;
  countdown: number | null;
  lastToast: 'discarded' | null;

  poll(): Promise<void>;
  /** Polls once when polling is on but suspended because the page is hidden. */
  refresh(): Promise<void>;
  startPolling(): void;
  stopPolling(): void;
  start(args: StartArgs): Promise<void>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  stop(): Promise<StopResult | undefined>;
  discardActiveRecording(args?: DiscardArgs): Promise<'ok' | 'failed'>;
  showCandidate(candidate: DetectedCandidate): void;
  dismissCandidate(): void;
  beginCountdown(): void;
  cancelCountdown(): void;
  clearError(): void;
  clearToast(): void;
}

export type RecordingStore = UseBoundStore<StoreApi<RecordingState>>;

/** Only a recording or paused snapshot stands for a recording; every other state reads as none. */
export function visibleRecordingSnapshot(snapshot: RecordingSnapshot | null | undefined): RecordingSnapshot | null {
  if (!snapshot) return null;
  return snapshot.state === 'recording' || snapshot.state === 'paused' ? snapshot : null;
}

/** The code of a failed action: a native or API error code, else `internal`. */
export function actionErrorCode(error: unknown): string {
  if (isApiError(error)) return error.code || 'internal';
  return bridgeErrorCode(error);
}

function isOfflineError(error: unknown): boolean {
  return isApiError(error) && error.isOffline;
}

export function durationBucket(seconds: number): DurationBucket {
  const s = Number.isFinite(seconds) ? seconds : 0;
  if (s < 60) return '0_1m';
  if (s < 300) return '1_5m';
  if (s < 900) return '5_15m';
  if (s < 1800) return '15_30m';
  if (s < 3600) return '30_60m';
  return '60m_plus';
}

// ---- Elapsed time ----

export interface RecordingClockInput {
  state: string;
  startedAt: string | null;
  pausedTotalMs: number;
  pausedAt: string | null;
  elapsedSeconds: number;
}

function parseTime(text: string | null | undefined): number | null {
  if (!text) return null;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

/** Whole elapsed seconds from the wall-clock fields, so that sleep or throttled timers cannot stall it. */
export function computeElapsedSeconds(input: RecordingClockInput, nowMs: number): number {
  const started = parseTime(input.startedAt);
  if (started === null) {
    const fallback = Number.isFinite(input.elapsedSeconds) ? input.elapsedSeconds : 0;
    return Math.max(0, Math.floor(fallback));
  }
  let paused = Math.max(0, Number.isFinite(input.pausedTotalMs) ? input.pausedTotalMs : 0);
  if (input.state === 'paused') {
    const pausedAt = parseTime(input.pausedAt);
    if (pausedAt !== null) paused += Math.max(0, nowMs - pausedAt);
  }
  return Math.max(0, Math.floor((nowMs - started - paused) / 1000));
}

/** The snapshot fields the recording clock reads. */
export type RecordingClockFields = Pick<RecordingSnapshot, 'state' | 'started_at' | 'paused_total_ms' | 'paused_at' | 'elapsed_seconds'>;

export function clockInputFromSnapshot(snapshot: RecordingClockFields): RecordingClockInput {
  return {
    state: snapshot.state,
    startedAt: snapshot.started_at ?? null,
    pausedTotalMs: snapshot.paused_total_ms ?? 0,
    pausedAt: snapshot.paused_at ?? null,
    elapsedSeconds: snapshot.elapsed_seconds ?? 0,
  };
}

// ---- Analytics ----

type EventProperties = Record<string, string | number | boolean>;

function track(event: string, properties: EventProperties): void {
  try {
    void Promise.resolve(api.trackEvent(event, properties)).catch(() => {});
  } catch {
    // analytics never fail an action
  }
}

export function trackRecordingEvent(event: string, properties: EventProperties): void {
  track(event, properties);
}

// ---- The store ----

/** The scope of a call for a recording of `maker`; none when the recording has no maker. */
const scopeFor = (maker: string | null): [] | [CallScope] => (maker !== null ? [{ user: maker }] : []);

/**
 * Tells the service that a meeting of `maker`'s was discarded; when that fails, or `maker` is not
 * signed in, keeps a tombstone of `maker`'s with the same key so that `maker`'s sync loop repeats
 * it later. A meeting without a maker goes with the signed-in user's token, and its tombstone to
 * whoever claims it.
 */
async function discardOnService(meetingId: string, properties: EventProperties, maker: string | null): Promise<void> {
  const key = v4();
  try {
    await api.discardMeeting(meetingId, { idempotency_key: key, reason: DISCARD_REASON }, ...scopeFor(maker));
    track('recording_discard_completed', properties);
  } catch (e) {
    debugLog(e instanceof NotSentError ? 'recording_discard_not_sent' : 'recording_discard_remote_failed', {
      meetingId,
      code: actionErrorCode(e),
    });
    await bridge.upsertDiscardTombstone(meetingId, key, maker ?? undefined).catch(() => {});
    track('recording_discard_remote_cleanup_pending', properties);
  }
  invalidateMeetings(meetingId);
}

interface Registration {
  /** The user signed in at the start, whose token alone creates the meeting. */
  user: string | null;
  // Set by a discard that found no meeting id yet: the meeting the creation returns is discarded.
  discarded: boolean;
  /** The maker the discard named. */
  maker: string | null;
  properties: EventProperties;
}

/** Whether two snapshots say the same thing, field by field (every field is a plain value but the error). */
export function sameSnapshot(a: RecordingSnapshot | null, b: RecordingSnapshot | null): boolean {
  if (a === b) return true;
  if (a === null || b === null) return false;
  const keys = Object.keys(a) as (keyof RecordingSnapshot)[];
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    const x = a[key];
    const y = b[key];
    if (x === y) continue;
    if (key === 'stop_error' && x !== null && y !== null && typeof x === 'object' && typeof y === 'object') {
      if (JSON.stringify(x) === JSON.stringify(y)) continue;
    }
    return false;
  }
  return true;
}

const pageShown = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';

export function createRecordingStore(): RecordingStore {
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let countdownTimer: ReturnType<typeof setInterval> | null = null;
  // Polling is asked for (startPolling) until stopPolling; its timer runs only while the page is
  // shown, and a page that is shown again asks at once.
  let pollWanted = false;
  const registrations = new Map<string, Registration>();

  return create<RecordingState>((set, get) => {
    const armPoll = () => {
      if (pollTimer !== null) return;
      void get().poll();
      pollTimer = setInterval(() => void get().poll(), SNAPSHOT_POLL_MS);
    };
    const disarmPoll = () => {
      if (pollTimer !== null) clearInterval(pollTimer);
      pollTimer = null;
    };
    const followVisibility = () => {
      if (!pollWanted) return;
      if (pageShown()) armPoll();
      else disarmPoll();
    };

    const stopCountdownTimer = () => {
      if (countdownTimer !== null) clearInterval(countdownTimer);
      countdownTimer = null;
    };

    const register = async (sessionId: string, args: StartArgs, title: string | undefined, user: string | null) => {
      const registration: Registration = { user, discarded: false, maker: null, properties: {} };
      registrations.set(sessionId, registration);
      let meetingId: string | null = null;
      try {
        // With another user signed in by now it is not sent: the session stays unregistered, and
        // its maker's sync loop registers it.
        const meeting = await api.createMeeting(
          {
            client_meeting_id: sessionId,
            ...(title ? { title } : {}),
            source: args.source as MeetingSource,
            recording_mode: args.detectedPlatform ? 'detected' : 'manual',
            entity_id: args.entityId ?? null,
            started_at: new Date().toISOString(),
          },
          ...scopeFor(user),
        );
        meetingId = meeting.id;
        if (!registration.discarded) {
          await bridge.attachMeeting(sessionId, meetingId);
          invalidateMeetings(meetingId);
        }
      } catch (e) {
        // The recording runs; the sync loop registers the session later.
        const why = isOfflineError(e) ? 'offline' : e instanceof NotSentError ? 'not_sent' : 'failed';
        debugLog(`meeting_register_${why}`, { sessionId, code: actionErrorCode(e) });
      } finally {
        registrations.delete(sessionId);
      }
      if (meetingId !== null && registration.discarded) {
        // The meeting was created with the starting user's token, in that user's account.
        await discardOnService(meetingId, registration.properties, user ?? registration.maker ?? (await signedInUser()));
      }
    };

    return {
      snapshot: null,
      starting: false,
      stopping: false,
      discarding: false,
      errorCode: null,
      candidate: null,
      countdown: null,
      lastToast: null,

      async poll() {
        if (!isDesktop()) return;
        try {
          const snapshot = visibleRecordingSnapshot(await bridge.snapshot());
          // An unchanged answer keeps the held object, so nothing that reads it renders again.
          if (!sameSnapshot(get().snapshot, snapshot)) set({ snapshot });
        } catch {
          // capture runs natively regardless; the next poll tries again
        }
      },

      startPolling() {
        if (!isDesktop() || pollWanted) return;
        pollWanted = true;
        if (typeof document !== 'undefined') document.addEventListener('visibilitychange', followVisibility);
        followVisibility();
      },

      stopPolling() {
        pollWanted = false;
        if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', followVisibility);
        disarmPoll();
      },

      async refresh() {
        // A hidden page's snapshot may be old: ask before acting on what it says.
        if (pollWanted && !pageShown()) await get().poll();
      },

      async start(args) {
        const s = get();
        if (s.starting || s.discarding || s.stopping) return;
        set({ starting: true, errorCode: null });
        try {
          let sessionId: string;
          let user: string | null;
          const title = args.title?.trim() ? args.title : undefined;
          try {
            let microphone: string | null;
            let output: string | null;
            [microphone, output, user] = await Promise.all([
              bridge.getSetting('audio.microphone'),
              bridge.getSetting('audio.output'),
              signedInUser(),
            ]);
            sessionId = await bridge.startRecording({
              title,
              source: args.source,
              entity_id: args.entityId ?? undefined,
              microphone_device_id: microphone ?? undefined,
              output_device_id: output ?? undefined,
              detected_platform: args.detectedPlatform ?? undefined,
            });
          } catch (e) {
            set({ errorCode: actionErrorCode(e) });
            return;
          }
          // The new recording is its starter's before anything else can claim it (a sign-in of
          // another user at this moment would). A failed claim leaves it to the next one.
          if (user !== null) await claimUnmadeRecordings(user).catch(() => {});
          await bridge.setWidgetVisible(true).catch(() => {});
          get().startPolling();
          stopCountdownTimer();
          set({ candidate: null, countdown: null });
          await register(sessionId, args, title, user);
        } finally {
          set({ starting: false });
        }
      },

      async pause() {
        const s = get();
        if (s.discarding || s.stopping) return;
        try {
          await bridge.pauseRecording();
        } catch (e) {
          set({ errorCode: actionErrorCode(e) });
          return;
        }
        await get().poll();
      },

      async resume() {
        const s = get();
        if (s.discarding || s.stopping) return;
        try {
          await bridge.resumeRecording();
        } catch (e) {
          set({ errorCode: actionErrorCode(e) });
          return;
        }
        await get().poll();
      },

      async stop() {
        const s = get();
        if (s.stopping || s.discarding) return undefined;
        set({ stopping: true });
        try {
          let stopped: StoppedSession;
          try {
            stopped = await bridge.stopRecording();
          } catch (e) {
            set({ errorCode: actionErrorCode(e) });
            return undefined;
          }
          await bridge.setWidgetVisible(false).catch(() => {});
          set({ snapshot: null });
          const meetingId = stopped?.meeting_id ?? null;
          invalidateMeetings(meetingId ?? undefined);
          return { meetingId, durationSeconds: stopped?.duration_seconds ?? 0 };
        } finally {
          set({ stopping: false });
        }
      },

      async discardActiveRecording(args = {}) {
        const s = get();
        if (s.discarding || s.stopping) return 'failed';
        set({ discarding: true, errorCode: null });
        try {
          const snapshot = s.snapshot;
          const properties: EventProperties = {
            source: args.source ?? 'widget',
            was_paused: args.wasPaused ?? snapshot?.state === 'paused',
            recording_duration_bucket:
              args.durationBucket ??
              durationBucket(snapshot ? computeElapsedSeconds(clockInputFromSnapshot(snapshot), Date.now()) : 0),
            had_uploaded_chunks: (snapshot?.uploads_done ?? 0) > 0,
          };
          let discarded: DiscardedRecording;
          try {
            discarded = await bridge.discardRecording();
          } catch (e) {
            const code = bridgeErrorCode(e) || 'local_capture_stop_failed';
            set({ errorCode: code });
            track('recording_discard_failed', { ...properties, failure_stage: 'local', error_code_safe: code });
            return 'failed';
          }
          await bridge.setWidgetVisible(false).catch(() => {});
          set({ snapshot: null, lastToast: 'discarded' });
          // The native side's answer names the meeting as it is now; a snapshot may be older than a
          // registration that landed in between.
          const meetingId = discarded?.meeting_id ?? null;
          // The native side names the recording's maker; one without a maker is the signed-in
          // user's, as a claim would make it.
          const maker = discarded?.maker_user_id ?? null;
          if (meetingId !== null) {
            await discardOnService(meetingId, properties, maker ?? (await signedInUser()));
          } else {
            const registration = discarded ? registrations.get(discarded.session_id) : undefined;
            if (registration) {
              registration.discarded = true;
              registration.maker = maker;
              registration.properties = properties;
            }
            track('recording_discard_completed', properties);
            invalidateMeetings();
          }
          return 'ok';
        } finally {
          set({ discarding: false });
        }
      },

      showCandidate(candidate) {
        if (visibleRecordingSnapshot(get().snapshot) !== null) return;
        set({ candidate });
        if (candidate.mode === 'automatic') get().beginCountdown();
      },

      dismissCandidate() {
        const candidate = get().candidate;
        stopCountdownTimer();
        set({ candidate: null, countdown: null });
        if (candidate && isDesktop()) void bridge.dismissCandidate(candidate.platform).catch(() => {});
      },

      beginCountdown() {
        const candidate = get().candidate;
        if (!candidate) return;
        stopCountdownTimer();
        set({ countdown: candidate.countdownSeconds });
        countdownTimer = setInterval(() => {
          const { countdown, candidate: current } = get();
          if (countdown === null) return;
          if (countdown <= 1) {
            get().cancelCountdown();
            if (!current) return;
            void get().start({
              title: current.suggestedTitle ?? undefined,
              source: current.source,
              detectedPlatform: current.platform,
            });
            return;
          }
          set({ countdown: countdown - 1 });
        }, COUNTDOWN_TICK_MS);
      },

      cancelCountdown() {
        stopCountdownTimer();
        set({ countdown: null });
      },

      clearError() {
        set({ errorCode: null });
      },

      clearToast() {
        set({ lastToast: null });
      },
    };
  });
}

export const useRecording: RecordingStore = createRecordingStore();
