// The confirmation before a running recording is deleted. Opening it never pauses capture; only
// confirming acts. It stands above every other dialog of the window.
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { formatDurationHebrew, he, interpolate } from '@tovelin/shared-config';
import { Button } from '../../components/ui/Button';
import { LiveRegion } from '../../components/ui/Display';
import { ltrNumbers } from '../../components/ltrText';
import { FOCUSABLE_SELECTOR } from '../../components/ui/Modal';
import { durationBucket, trackRecordingEvent, useRecording, type DiscardSource } from '../../stores/recording';
import './recording.css';

export interface DiscardRecordingDialogProps {
  open: boolean;
  onClose: () => void;
  elapsedSeconds: number;
  source?: DiscardSource;
  wasPaused?: boolean;
}

export function DiscardRecordingDialog({
  open,
  onClose,
  elapsedSeconds,
  source = 'widget',
  wasPaused = false,
}: DiscardRecordingDialogProps) {
  const discarding = useRecording((s) => s.discarding);
  const discardActiveRecording = useRecording((s) => s.discardActiveRecording);
  const clearError = useRecording((s) => s.clearError);
  const [failed, setFailed] = useState(false);
  const panelRef = useRef<HTMLDivElement>(null);
  const keepRef = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const bucket = durationBucket(elapsedSeconds);
  const properties = { source, was_paused: wasPaused, recording_duration_bucket: bucket };
  const propsRef = useRef(properties);
  propsRef.current = properties;
  const discardingRef = useRef(discarding);
  discardingRef.current = discarding;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Once per opening, not on every re-render while it stays open.
  useEffect(() => {
    if (!open) return;
    setFailed(false);
    clearError();
    trackRecordingEvent('recording_discard_confirmation_shown', propsRef.current);
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const timer = setTimeout(() => keepRef.current?.focus(), 0);
    return () => {
      clearTimeout(timer);
      if (previous && previous.isConnected) previous.focus();
    };
  }, [open, clearError]);

  const keep = () => {
    if (discardingRef.current) return;
    trackRecordingEvent('recording_discard_canceled', propsRef.current);
    onCloseRef.current();
  };

  useEffect(() => {
    if (!open) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      keep();
    };
    // Capture, so that the dialog under this one does not close on the same Escape.
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;

  const confirm = async () => {
    if (discarding) return;
    setFailed(false);
    const result = await discardActiveRecording({ source, wasPaused, durationBucket: bucket });
    if (result === 'ok') onClose();
    else setFailed(true);
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    keep();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Tab' || !panelRef.current) return;
    const items = Array.from(panelRef.current.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)).filter(
      (el) => !el.hasAttribute('disabled') && el.getAttribute('tabindex') !== '-1',
    );
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (e.shiftKey && (document.activeElement === first || !panelRef.current.contains(document.activeElement))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !panelRef.current.contains(document.activeElement))) {
      e.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div
      className="discard-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) keep();
      }}
    >
      <div
        ref={panelRef}
        className="discard-panel fade-in"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onKeyDown={onKeyDown}
      >
        <form onSubmit={onSubmit}>
          <h2 id={titleId} className="modal-title">
            {he.recording.discardConfirmTitle}
          </h2>
          <p className="modal-body-text">{he.recording.discardConfirmBody}</p>
          <p className="discard-elapsed">
            {ltrNumbers(interpolate(he.recording.discardElapsed, { duration: formatDurationHebrew(elapsedSeconds) }))}
          </p>
          {failed ? (
            <p className="field-error" role="alert">
              {he.recording.discardFailed}
            </p>
          ) : null}
          <div className="modal-footer">
            <Button ref={keepRef} type="submit" variant="primary" disabled={discarding}>
              {he.recording.discardKeepRecording}
            </Button>
            <Button type="button" variant="destructive" busy={discarding} onClick={() => void confirm()}>
              {discarding ? he.recording.discarding : he.recording.discardConfirmAction}
            </Button>
          </div>
        </form>
        <LiveRegion message={discarding ? he.recording.discarding : he.recording.discardConfirmTitle} />
      </div>
    </div>,
    document.body,
  );
}
