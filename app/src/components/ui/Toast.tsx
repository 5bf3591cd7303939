import { useEffect, useRef } from 'react';
import { AlertCircle, Check, X } from 'lucide-react';
import { he } from '@tovelin/shared-config';

export const TOAST_MS = 4_000;

export interface ToastProps {
  message: string | null | undefined;
  tone?: 'success' | 'error';
  onDismiss: () => void;
}

export function Toast({ message, tone = 'success', onDismiss }: ToastProps) {
  // The callback is read when the timer fires, so a parent that re-renders (a 500 ms recording
  // poll) hands in a new function without restarting the timer; only a new message restarts it.
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;

  useEffect(() => {
    if (!message) return;
    const timer = setTimeout(() => dismissRef.current(), TOAST_MS);
    return () => clearTimeout(timer);
  }, [message]);

  if (!message) return null;
  return (
    <div className={`toast toast-${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {tone === 'error' ? <AlertCircle aria-hidden="true" size={20} /> : <Check aria-hidden="true" size={20} />}
      <span className="toast-text">{message}</span>
      <button type="button" className="icon-btn icon-btn-neutral toast-close" aria-label={he.common.close} title={he.common.close} onClick={() => dismissRef.current()}>
        <X size={18} aria-hidden="true" />
      </button>
    </div>
  );
}
