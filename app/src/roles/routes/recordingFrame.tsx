// The recording area's parts of the main window: what the frame shows about the recorder, the
// dialogs that stand beside every signed-in route, and the window-wide recording effects (tray
// pause and stop, snapshot polling while signed in, the meeting lists following a recording
// started in another window, the detected meeting outside the shell, the recovery offer).
import { useEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import {
  bridge,
  isDesktop,
  onMeetingDetected,
  onTrayEvent,
  type RecorderStateName,
  type RecordingSnapshot,
  type RecoverableSession,
  type WidgetDiscardRequest,
} from '../../lib/bridge';
import { invalidateMeetings } from '../../lib/meetingQueries';
import { useRecording } from '../../stores/recording';
import { useSession } from '../../stores/session';
import { claimUnmadeRecordings } from '../../stores/recordingMakers';
import { DetectionPrompt } from '../../screens/recording/DetectionPrompt';
import { DiscardRecordingDialog } from '../../screens/recording/DiscardRecordingDialog';
import { RecordingIndicator } from '../../screens/recording/RecordingIndicator';
import { RecoveryPrompt } from '../../screens/recording/RecoveryPrompt';
import { StartRecordingDialog } from '../../screens/recording/StartRecordingDialog';

export interface FrameRecording {
  /** The state of the snapshot the recording store holds, or null when it holds none. */
  snapshotState: RecorderStateName | null;
  /** The store's `lastToast` is `discarded`. */
  discardedToast: boolean;
  clearToast(): void;
}

export function useFrameRecording(): FrameRecording {
  const { snapshotState, discardedToast } = useRecording(
    useShallow((s) => ({ snapshotState: s.snapshot?.state ?? null, discardedToast: s.lastToast === 'discarded' })),
  );
  return { snapshotState, discardedToast, clearToast: () => useRecording.getState().clearToast() };
}

/** The recording bar above the page content; shown by the frame while a snapshot is not idle. */
export function RecordingIndicatorSlot() {
  const snapshot = useRecording((s) => s.snapshot);
  return snapshot ? <RecordingIndicator snapshot={snapshot} /> : null;
}

/**
 * A recording started in another window (the detection prompt) marks only that window's meeting
 * lists stale. This window's lists follow each session its snapshot shows for the first time, and
 * again once that session's meeting is made on the service, when the lists can hold it. Returns
 * the stop.
 */
export function followRecordingsInLists(): () => void {
  const seenAs = (s: RecordingSnapshot | null) => (s?.session_id ? `${s.session_id} ${s.meeting_id ?? ''}` : null);
  let seen = seenAs(useRecording.getState().snapshot);
  return useRecording.subscribe(({ snapshot }) => {
    const now = seenAs(snapshot);
    if (now === null || now === seen) return;
    seen = now;
    invalidateMeetings(snapshot?.meeting_id ?? undefined);
  });
}

function useEvent(subscribe: () => Promise<() => void>, enabled: boolean) {
  const subscribeRef = useRef(subscribe);
  subscribeRef.current = subscribe;
  useEffect(() => {
    if (!enabled) return;
    let active = true;
    let off: (() => void) | undefined;
    subscribeRef
      .current()
      .then((u) => (active ? (off = u) : u()))
      .catch(() => {});
    return () => {
      active = false;
      off?.();
    };
  }, [enabled]);
}

/**
 * Tray pause/stop in any state; polling while a session is present (suspended while the window is
 * hidden to the tray), with the meeting lists following the recordings it sees; detections outside
 * the shell.
 */
export function useRecordingWindowEffects(sessionPresent: boolean): void {
  const desktop = isDesktop();

  useEffect(() => {
    if (!sessionPresent) return;
    useRecording.getState().startPolling();
    return () => useRecording.getState().stopPolling();
  }, [sessionPresent]);

  // A recording is the signed-in user's, whichever window started it: this window's poll sees
  // every recording while a user is signed in, and the first sight of one gives it its maker.
  useEffect(() => {
    if (!sessionPresent) return;
    let claimed: string | null = null;
    const claim = (sessionId: string | null | undefined) => {
      const userId = useSession.getState().session?.user?.id;
      if (!sessionId || !userId || sessionId === claimed) return;
      claimed = sessionId;
      void claimUnmadeRecordings(userId).catch(() => {
        claimed = null;
      });
    };
    claim(useRecording.getState().snapshot?.session_id);
    return useRecording.subscribe((s) => claim(s.snapshot?.session_id));
  }, [sessionPresent]);

  useEffect(() => {
    if (!sessionPresent) return;
    return followRecordingsInLists();
  }, [sessionPresent]);

  // Hidden to the tray the window does not poll: it asks first, then acts.
  const afterRefresh = (act: () => Promise<unknown>) => () =>
    void useRecording
      .getState()
      .refresh()
      .then(act);
  useEvent(() => onTrayEvent('pause-recording', afterRefresh(() => useRecording.getState().pause())), desktop);
  useEvent(() => onTrayEvent('stop-recording', afterRefresh(() => useRecording.getState().stop())), desktop);
  useEvent(
    () =>
      onMeetingDetected((e) =>
        useRecording.getState().showCandidate({
          platform: e.candidate.platform,
          displayName: e.candidate.display_name,
          source: e.candidate.source,
          suggestedTitle: e.candidate.suggested_title,
          mode: e.mode,
          countdownSeconds: e.countdownSeconds,
        }),
      ),
    !desktop,
  );
}

export interface RecoveryOfferInput {
  sessions: readonly RecoverableSession[];
  /** The session the recorder runs now, which the native list includes. */
  runningSessionId: string | null;
  dismissed: ReadonlySet<string>;
}

/** The first listed session worth offering: some valid audio, not running, not answered in this run. */
export function pickRecoverySession({ sessions, runningSessionId, dismissed }: RecoveryOfferInput): RecoverableSession | null {
  return (
    sessions.find((s) => s.valid_chunks > 0 && s.session.id !== runningSessionId && !dismissed.has(s.session.id)) ?? null
  );
}

// Sessions answered in this window; kept for the life of the page.
const dismissedRecoveryIds = new Set<string>();

/** Forgets the answered sessions (tests start each case with a fresh page). */
export function resetRecoveryOffers(): void {
  dismissedRecoveryIds.clear();
}

/**
 * The recovery offer. It follows the signed-in user, not every change of the auth session, so a
 * token refresh does not offer again; the running recording is left out; and only the user's own
 * recordings are offered (what has no maker yet becomes the user's first).
 */
function useRecoveryOffer(): [RecoverableSession | null, () => void] {
  const userId = useSession((s) => s.session?.user?.id ?? null);
  const [recovery, setRecovery] = useState<RecoverableSession | null>(null);

  useEffect(() => {
    if (!isDesktop() || userId === null) return;
    let active = true;
    void (async () => {
      // A claim that fails (the database busy in another process) leaves what has no maker for a
      // later one; the user's own recordings are offered all the same.
      await claimUnmadeRecordings(userId).catch(() => {});
      if (!active) return;
      try {
        const sessions = await bridge.findRecoverableSessions(userId);
        const running = await bridge.snapshot().catch(() => null);
        const runningSessionId =
          running && running.state !== 'idle' && running.state !== 'finalized' && running.state !== 'failed'
            ? running.session_id
            : null;
        const offer = pickRecoverySession({ sessions, runningSessionId, dismissed: dismissedRecoveryIds });
        if (active && offer) setRecovery(offer);
      } catch {
        // nothing offered this time
      }
    })();
    return () => {
      active = false;
    };
  }, [userId]);

  const done = () => {
    if (recovery) dismissedRecoveryIds.add(recovery.session.id);
    setRecovery(null);
  };
  return [recovery, done];
}

export interface RecordingOverlaysProps {
  startRequested: boolean;
  onStartClosed(): void;
  widgetDiscard: WidgetDiscardRequest | null;
  onWidgetDiscardClosed(): void;
}

/** The manual start dialog, the recovery prompt, the widget's discard dialog and the in-page prompt. */
export function RecordingOverlays({ startRequested, onStartClosed, widgetDiscard, onWidgetDiscardClosed }: RecordingOverlaysProps) {
  const [recovery, recoveryDone] = useRecoveryOffer();
  return (
    <>
      {isDesktop() ? null : <DetectionPrompt />}
      <StartRecordingDialog open={startRequested} onClose={onStartClosed} />
      {recovery ? <RecoveryPrompt key={recovery.session.id} session={recovery} onDone={recoveryDone} /> : null}
      <DiscardRecordingDialog
        open={widgetDiscard !== null}
        onClose={onWidgetDiscardClosed}
        elapsedSeconds={widgetDiscard?.elapsedSeconds ?? 0}
        source="widget"
        wasPaused={widgetDiscard?.wasPaused ?? false}
      />
    </>
  );
}

/** Before a confirmed quit: stop polling and clear the snapshot, candidate and countdown. */
export function prepareQuit(): void {
  const store = useRecording.getState();
  store.stopPolling();
  store.cancelCountdown();
  useRecording.setState({ snapshot: null, candidate: null, countdown: null });
}
