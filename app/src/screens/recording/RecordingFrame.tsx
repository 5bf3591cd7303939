// The main window's share of the recording: the snapshot poll while a user is signed in, the
// tray's start, pause and stop, the widget's discard request, the detected meeting outside the
// shell, the offer to recover an interrupted recording, and the dialogs these open.
import { useEffect, useRef, useState } from 'react';
import {
  bridge,
  isDesktop,
  onMeetingDetected,
  onTrayEvent,
  onWidgetDiscardRequested,
  type RecoverableSession,
  type WidgetDiscardRequest,
} from '../../lib/bridge';
import { he } from '@tovelin/shared-config';
import { Toast } from '../../components/ui/Toast';
import { useRecording } from '../../stores/recording';
import { DetectionPrompt } from './DetectionPrompt';
import { DiscardRecordingDialog } from './DiscardRecordingDialog';
import { RecoveryPrompt } from './RecoveryPrompt';
import { StartRecordingDialog } from './StartRecordingDialog';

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

export interface RecoveryOfferInput {
  sessions: readonly RecoverableSession[];
  /** The session the recorder is running now, which the native list includes. */
  runningSessionId: string | null;
  dismissed: ReadonlySet<string>;
}

/** The first listed session worth offering: some valid audio, not running, not answered in this run. */
export function pickRecoverySession({ sessions, runningSessionId, dismissed }: RecoveryOfferInput): RecoverableSession | null {
  return (
    sessions.find(
      (s) => s.valid_chunks > 0 && s.session.id !== runningSessionId && !dismissed.has(s.session.id),
    ) ?? null
  );
}

export interface RecordingFrameProps {
  /** The signed-in user's id; null while nobody is signed in. */
  userId: string | null;
  /** Whether the local queue may be offered to this user (it belongs to them or to nobody yet). */
  ownsLocalQueue?: (userId: string) => Promise<boolean>;
}

export function RecordingFrame({ userId, ownsLocalQueue }: RecordingFrameProps) {
  const desktop = isDesktop();
  const signedIn = userId !== null;
  const [startRequested, setStartRequested] = useState(false);
  const [widgetDiscard, setWidgetDiscard] = useState<WidgetDiscardRequest | null>(null);
  const [recovery, setRecovery] = useState<RecoverableSession | null>(null);
  const dismissedRecoveryIds = useRef(new Set<string>());
  const lastToast = useRecording((s) => s.lastToast);
  const ownsRef = useRef(ownsLocalQueue);
  ownsRef.current = ownsLocalQueue;

  // The poll runs while a user is signed in.
  useEffect(() => {
    if (!signedIn) return;
    useRecording.getState().startPolling();
    return () => useRecording.getState().stopPolling();
  }, [signedIn]);

  useEvent(() => onTrayEvent('start-recording', () => setStartRequested(true)), desktop);
  useEvent(() => onTrayEvent('pause-recording', () => void useRecording.getState().pause()), desktop);
  useEvent(() => onTrayEvent('stop-recording', () => void useRecording.getState().stop()), desktop);
  useEvent(
    () =>
      onWidgetDiscardRequested((request) => {
        void bridge
          .showMainWindow()
          .catch(() => {})
          .then(() => setWidgetDiscard({ elapsedSeconds: request?.elapsedSeconds ?? 0, wasPaused: request?.wasPaused ?? false }));
      }),
    desktop,
  );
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

  // The recovery offer follows the signed-in user, not every change of their session: a token
  // refresh must not offer again what the user already answered or is recording now.
  useEffect(() => {
    if (!desktop || userId === null) return;
    let active = true;
    void (async () => {
      try {
        if (ownsRef.current && !(await ownsRef.current(userId))) return;
        const sessions = await bridge.findRecoverableSessions();
        const running = await bridge.snapshot().catch(() => null);
        const runningSessionId =
          running && (running.state === 'recording' || running.state === 'paused' || running.state === 'preparing')
            ? running.session_id
            : null;
        const offer = pickRecoverySession({ sessions, runningSessionId, dismissed: dismissedRecoveryIds.current });
        if (active && offer) setRecovery(offer);
      } catch {
        // nothing offered this time
      }
    })();
    return () => {
      active = false;
    };
  }, [desktop, userId]);

  return (
    <>
      {desktop ? null : <DetectionPrompt />}
      <StartRecordingDialog open={startRequested} onClose={() => setStartRequested(false)} />
      {recovery ? (
        <RecoveryPrompt
          key={recovery.session.id}
          session={recovery}
          onDone={() => {
            dismissedRecoveryIds.current.add(recovery.session.id);
            setRecovery(null);
          }}
        />
      ) : null}
      <DiscardRecordingDialog
        open={widgetDiscard !== null}
        onClose={() => setWidgetDiscard(null)}
        elapsedSeconds={widgetDiscard?.elapsedSeconds ?? 0}
        source="widget"
        wasPaused={widgetDiscard?.wasPaused ?? false}
      />
      <Toast
        message={lastToast === 'discarded' ? he.recording.discardedToast : null}
        onDismiss={() => useRecording.getState().clearToast()}
      />
    </>
  );
}
