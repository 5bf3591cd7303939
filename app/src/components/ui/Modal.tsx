import { useEffect, useId, useRef, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';
import { he } from '@tovelin/shared-config';
import { Button } from './Button';

export const FOCUSABLE_SELECTOR = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR)).filter(
    (el) => el.getAttribute('tabindex') !== '-1' && !el.hasAttribute('disabled'),
  );
}

// Open dialogs, oldest first. Every open dialog listens on the document, so only the last one
// opened answers Escape: a confirmation opened over a prompt closes alone.
const openDialogs: object[] = [];

export interface ModalProps {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  closeOnEscape?: boolean;
  width?: number | string;
  centeredFooter?: boolean;
  className?: string;
}

export function Modal({
  open,
  title,
  onClose,
  children,
  footer,
  closeOnEscape = true,
  width,
  centeredFooter = false,
  className,
}: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // Read when used, not fixed at opening: a parent that re-renders during a recording poll must not
  // restart the focus step, which would pull focus back to the dialog and close an open choice list.
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const escapeRef = useRef(closeOnEscape);
  escapeRef.current = closeOnEscape;
  // The element that had the focus before the dialog opened, read while the opening renders: a
  // field of the dialog that focuses itself on mount has taken the focus before any effect runs.
  const openerRef = useRef<HTMLElement | null>(null);
  const renderedOpen = useRef(false);
  if (open && !renderedOpen.current) {
    openerRef.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }
  renderedOpen.current = open;

  useEffect(() => {
    if (!open) return;
    const previous = openerRef.current;
    const shown = dialogRef.current;
    const token = {};
    openDialogs.push(token);
    const timer = setTimeout(() => {
      const dialog = dialogRef.current;
      if (dialog && !dialog.contains(document.activeElement)) dialog.focus();
    }, 0);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || openDialogs[openDialogs.length - 1] !== token) return;
      if (escapeRef.current) {
        e.preventDefault();
        onCloseRef.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('keydown', onKey);
      const at = openDialogs.indexOf(token);
      if (at >= 0) openDialogs.splice(at, 1);
      // Only a dialog that left the page gives the focus back; one still shown (an effect run
      // again in development) keeps the focus where its fields put it.
      if (shown?.isConnected) return;
      if (previous && previous.isConnected) previous.focus();
    };
  }, [open]);

  if (!open) return null;

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Tab') return;
    const dialog = dialogRef.current;
    if (!dialog) return;
    const items = focusableIn(dialog);
    if (items.length === 0) {
      e.preventDefault();
      dialog.focus();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    if (e.shiftKey && (active === first || active === dialog)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div className="modal-overlay">
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={['modal', 'fade-in', className ?? ''].filter(Boolean).join(' ')}
        style={width !== undefined ? { width, maxWidth: '100%' } : undefined}
        onKeyDown={onKeyDown}
      >
        <h2 className="modal-title" id={titleId}>
          {title}
        </h2>
        {children !== undefined ? <div className="modal-content">{children}</div> : null}
        {footer ? <div className={['modal-footer', centeredFooter ? 'modal-footer-centered' : ''].filter(Boolean).join(' ')}>{footer}</div> : null}
        <button
          type="button"
          className="icon-btn icon-btn-neutral modal-close"
          aria-label={he.a11y.closeDialog}
          title={he.a11y.closeDialog}
          onClick={() => onCloseRef.current()}
        >
          <X size={20} aria-hidden="true" />
        </button>
      </div>
    </div>,
    document.body,
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  body?: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel?: ReactNode;
  destructive?: boolean;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  open,
  title,
  body,
  confirmLabel,
  cancelLabel = he.common.cancel,
  destructive = false,
  busy = false,
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  return (
    <Modal
      open={open}
      title={title}
      onClose={onCancel}
      closeOnEscape={!destructive}
      footer={
        <>
          <Button variant="secondary" onClick={onCancel} disabled={busy}>
            {cancelLabel}
          </Button>
          <Button variant={destructive ? 'destructive' : 'primary'} busy={busy} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      {body ? <p className="modal-body-text">{body}</p> : null}
    </Modal>
  );
}
