// The main window's root. For now it holds the parts of the frame that depend on no screen or store
// yet: the not-found route, the quit confirmation asked for from the tray, and the toast after a
// widget failure.
import { useEffect, useState } from 'react';
import { Route, Routes } from 'react-router';
import { he } from '@tovelin/shared-config';
import { bridge, isDesktop, onTrayEvent, onWidgetError } from '../lib/bridge';
import { ConfirmDialog } from '../components/ui/Modal';
import { Toast } from '../components/ui/Toast';
import { NotFound } from './NotFound';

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

export function App() {
  const desktop = isDesktop();
  const [quitRequested, setQuitRequested] = useState(false);
  const [quitting, setQuitting] = useState(false);
  const [widgetErrorToast, setWidgetErrorToast] = useState<string | null>(null);

  useSubscription(
    () =>
      onTrayEvent('quit-requested', () => {
        void bridge
          .showMainWindow()
          .catch(() => {})
          .then(() => setQuitRequested(true));
      }),
    desktop,
  );
  useSubscription(
    () =>
      onWidgetError(() => {
        void bridge
          .showMainWindow()
          .catch(() => {})
          .then(() => setWidgetErrorToast(he.errors.generic));
      }),
    desktop,
  );

  const confirmQuit = async () => {
    if (quitting) return;
    setQuitting(true);
    try {
      await bridge.setWidgetVisible(false).catch(() => {});
      await bridge.quitApp();
    } catch {
      // a failed quit leaves the dialog open with its buttons usable again
    } finally {
      setQuitting(false);
    }
  };

  return (
    <>
      <Routes>
        <Route path="*" element={<NotFound />} />
      </Routes>
      <Toast message={widgetErrorToast} tone="error" onDismiss={() => setWidgetErrorToast(null)} />
      <ConfirmDialog
        open={quitRequested}
        title={he.tray.quitConfirmTitle}
        body={he.tray.quitConfirmIdle}
        confirmLabel={he.tray.quit}
        busy={quitting}
        onConfirm={() => void confirmQuit()}
        onCancel={() => setQuitRequested(false)}
      />
    </>
  );
}
