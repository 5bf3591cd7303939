// Auth deep links delivered to the main window: those opened while the program runs and those that
// started it. Only the first URL of a delivered list is used.
import { useEffect, useRef, useState } from 'react';
import type { NavigateFunction } from 'react-router';
import { he } from '@tovelin/shared-config';
import { supabase } from '../api/authClient';
import { ConfirmDialog } from '../components/ui/Modal';
import { withLtr } from '../components/ltrText';
import { shell } from '../lib/shell';
import { handleDeepLink } from '../stores/authLinks';
import { useSession } from '../stores/session';

// The links that started the program are asked for once per page, even when the root mounts twice.
let startLinksTaken = false;

interface PendingConfirm {
  email: string;
  answer(yes: boolean): void;
}

export function useDeepLinks(desktop: boolean, navigate: NavigateFunction, notify: (message: string) => void) {
  const [confirm, setConfirm] = useState<PendingConfirm | null>(null);
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const notifyRef = useRef(notify);
  notifyRef.current = notify;

  useEffect(() => {
    if (!desktop) return;
    const s = shell();
    if (!s) return;
    let active = true;
    let off: (() => void) | undefined;

    const open = async (urls: string[] | null | undefined) => {
      const first = urls?.[0];
      if (!active || !first) return;
      try {
        const result = await handleDeepLink(first, {
          auth: supabase.auth,
          signedIn: useSession.getState().session !== null,
          confirmAccount: (email) => new Promise<boolean>((resolve) => setConfirm({ email, answer: resolve })),
        });
        if (result === 'refused') notifyRef.current(he.auth.link.refusedSignedIn);
        else if (result === 'cancelled') navigateRef.current('/signin');
        else if (result === 'reset_password') navigateRef.current('/reset-password');
        else {
          await useSession.getState().refreshMe();
          navigateRef.current('/');
        }
      } catch (e) {
        console.warn('deep_link_failed', e);
        navigateRef.current('/signin');
      }
    };

    s.deepLink
      .onOpenUrl((urls) => void open(urls))
      .then((u) => {
        if (active) off = u;
        else u();
      })
      .catch(() => {})
      .then(() => {
        if (startLinksTaken || !active) return null;
        startLinksTaken = true;
        return s.deepLink.getCurrent();
      })
      .then((urls) => void open(urls))
      .catch(() => {});
    return () => {
      active = false;
      off?.();
    };
  }, [desktop]);

  const answer = (yes: boolean) => {
    confirm?.answer(yes);
    setConfirm(null);
  };

  const dialog = (
    <ConfirmDialog
      open={confirm !== null}
      title={he.auth.link.confirmTitle}
      body={
confirm ? withLtr(he.auth.link.confirmBody, { email: <strong>{confirm.email}</strong> }) : null
      }
      confirmLabel={he.auth.link.confirmAction}
      onConfirm={() => answer(true)}
      onCancel={() => answer(false)}
    />
  );
  return dialog;
}
