// The main window's root: the one active route table (loading, signed out, onboarding, signed in),
// the window-wide effects (session start-up, deep links, tray and widget requests) and the dialogs
// that stand beside the routes. Each area keeps its routes in a file of its own under routes/.
import { useEffect, useState } from 'react';
import { Navigate, Route, Routes, useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import {
  bridge,
  isDesktop,
  onTrayEvent,
  onWidgetDiscardRequested,
  onWidgetError,
  type WidgetDiscardRequest,
} from '../lib/bridge';
import { ConfirmDialog } from '../components/ui/Modal';
import { Spinner } from '../components/ui/Display';
import { Toast } from '../components/ui/Toast';
import { useSession } from '../stores/session';
import { OnboardingScreen } from '../screens/onboarding/OnboardingScreen';
import { NotFound } from './NotFound';
import { Layout } from './Layout';
import { activeRouteTable } from './routes/guards';
import { onboardingAuthRoutes, signedInAuthRoutes, signedOutRoutes } from './routes/authRoutes';
import { meetingsRoutes } from './routes/meetingsRoutes';
import { entitiesRoutes } from './routes/entitiesRoutes';
import { settingsRoutes } from './routes/settingsRoutes';
import { importRoutes } from './routes/importRoutes';
import { ImportNoticeToast } from '../screens/import/importNotice';
import { RecordingOverlays, prepareQuit, useFrameRecording, useRecordingWindowEffects } from './routes/recordingFrame';
import { useServiceReturn, useSessionBoundSync } from './routes/syncFrame';
import { useDeepLinks } from './deepLinks';

function useSubscription(subscribe: () => Promise<() => void>, enabled: boolean) {
  useEffect(() => {
    if (!enabled) return;
    let off: (() => void) | undefined;
    let active = true;
    subscribe()
      .then((u) => {
        if (active) off = u;
        else u();
      })
      .catch(() => {});
    return () => {
      active = false;
      off?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled]);
}

const showMain = () => bridge.showMainWindow().catch(() => {});

export function App() {
  const desktop = isDesktop();
  const navigate = useNavigate();
  const loading = useSession((s) => s.loading);
  const session = useSession((s) => s.session);
  const me = useSession((s) => s.me);
  const table = activeRouteTable({ loading, session, me });
  const sessionPresent = session !== null;
  const recording = useFrameRecording();

  const [startRequested, setStartRequested] = useState(false);
  const [quitRequested, setQuitRequested] = useState(false);
  const [quitting, setQuitting] = useState(false);
  const [widgetDiscard, setWidgetDiscard] = useState<WidgetDiscardRequest | null>(null);
  // The toast after a widget failure, also used when a deep link is refused.
  const [widgetErrorToast, setWidgetErrorToast] = useState<string | null>(null);

  useEffect(() => {
    void useSession.getState().initialise();
  }, []);

  const linkConfirmation = useDeepLinks(desktop, navigate, setWidgetErrorToast);
  useSessionBoundSync(sessionPresent);
  useServiceReturn();
  useRecordingWindowEffects(sessionPresent);

  useSubscription(() => onTrayEvent('start-recording', () => setStartRequested(true)), desktop);
  useSubscription(
    () => onTrayEvent('quit-requested', () => void showMain().then(() => setQuitRequested(true))),
    desktop,
  );
  useSubscription(
    () =>
      onWidgetDiscardRequested((request) => {
        void showMain().then(() =>
          setWidgetDiscard({
            elapsedSeconds: typeof request?.elapsedSeconds === 'number' ? request.elapsedSeconds : 0,
            wasPaused: request?.wasPaused === true,
          }),
        );
      }),
    desktop,
  );
  useSubscription(
    () => onWidgetError(() => void showMain().then(() => setWidgetErrorToast(he.errors.generic))),
    desktop,
  );

  const confirmQuit = async () => {
    if (quitting) return;
    setQuitting(true);
    try {
      await bridge.setWidgetVisible(false).catch(() => {});
      prepareQuit();
      await bridge.quitApp();
    } catch {
      // a failed quit leaves the dialog open with its buttons usable again
    } finally {
      setQuitting(false);
    }
  };

  const recordingHeld = recording.snapshotState !== null;
  // The quit confirmation and the widget-failure toast stand beside every table: the tray's quit
  // must work on the sign-in screen and during onboarding too. The start dialog exists only in the
  // signed-in frame, so a tray start while signed out or onboarding is dropped, not kept for later.
  const frameWide = (
    <>
      <Toast message={widgetErrorToast} tone="error" onDismiss={() => setWidgetErrorToast(null)} />
      <ConfirmDialog
        open={quitRequested}
        title={he.tray.quitConfirmTitle}
        body={recordingHeld ? he.tray.quitConfirmRecording : he.tray.quitConfirmIdle}
        confirmLabel={recordingHeld ? he.tray.quitAndSave : he.tray.quit}
        busy={quitting}
        onConfirm={() => void confirmQuit()}
        onCancel={() => setQuitRequested(false)}
      />
      {linkConfirmation}
    </>
  );

  useEffect(() => {
    if (table !== 'signedIn' && startRequested) setStartRequested(false);
  }, [table, startRequested]);

  if (table === 'loading') {
    return (
      <>
        <Spinner />
        {frameWide}
      </>
    );
  }

  if (table === 'signedOut') {
    return (
      <>
        <main id="main" className="app-standalone" tabIndex={-1}>
          <Routes>{signedOutRoutes()}</Routes>
        </main>
        {frameWide}
      </>
    );
  }

  if (table === 'onboarding') {
    return (
      <>
        <main id="main" className="app-standalone" tabIndex={-1}>
          <Routes>
            {onboardingAuthRoutes()}
            <Route path="*" element={<OnboardingScreen />} />
          </Routes>
        </main>
        {frameWide}
      </>
    );
  }

  return (
    <>
      <Routes>
        <Route element={<Layout />}>
          {meetingsRoutes()}
          {entitiesRoutes()}
          {settingsRoutes()}
          {importRoutes()}
          {signedInAuthRoutes()}
          {/* The shell loads the page as /index.html: a signed-in start opens at home. */}
          <Route path="/index.html" element={<Navigate to="/" replace />} />
          <Route path="*" element={<NotFound />} />
        </Route>
      </Routes>
      <RecordingOverlays
        startRequested={startRequested}
        onStartClosed={() => setStartRequested(false)}
        widgetDiscard={widgetDiscard}
        onWidgetDiscardClosed={() => setWidgetDiscard(null)}
      />
      <ImportNoticeToast />
      {frameWide}
    </>
  );
}
