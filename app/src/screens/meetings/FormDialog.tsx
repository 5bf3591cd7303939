// A dialog whose content is one form: Cancel and the submit button in its footer, Enter in a field
// submits, and nothing is submitted while it may not be or while it runs.
import { useEffect, useRef, type ReactNode } from 'react';
import { he } from '@tovelin/shared-config';
import { Button } from '../../components/ui/Button';
import { Modal } from '../../components/ui/Modal';

export interface FormDialogProps {
  open: boolean;
  title: string;
  submitLabel: string;
  cancelLabel?: string;
  canSubmit: boolean;
  busy: boolean;
  className?: string;
  onClose: () => void;
  onSubmit: () => void;
  children: ReactNode;
}

export function FormDialog({
  open,
  title,
  submitLabel,
  cancelLabel = he.common.cancel,
  canSubmit,
  busy,
  className,
  onClose,
  onSubmit,
  children,
}: FormDialogProps) {
  const submit = () => {
    if (canSubmit && !busy) onSubmit();
  };
  return (
    <Modal
      open={open}
      title={title}
      onClose={onClose}
      {...(className !== undefined ? { className } : {})}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {cancelLabel}
          </Button>
          <Button busy={busy} disabled={!canSubmit} onClick={submit}>
            {submitLabel}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        {children}
      </form>
    </Modal>
  );
}

/** A field that takes the focus each time its dialog opens. */
export function useFocusOnOpen<T extends HTMLElement>(open: boolean) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (!open) return;
    const t = setTimeout(() => ref.current?.focus(), 0);
    return () => clearTimeout(t);
  }, [open]);
  return ref;
}

/**
 * The draft of an in-place editor: it starts from the text at the moment editing begins, and the
 * editor takes the focus then.
 */
export function useEditDraft<T extends HTMLElement>(editing: boolean, text: string, setDraft: (text: string) => void) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (!editing) return;
    setDraft(text);
    ref.current?.focus();
    // Only when editing begins: later changes of the text must not overwrite the draft.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editing]);
  return ref;
}
