// Renaming a speaker across the whole transcript: at most 80 characters, counted from 70.
import { useEffect, useRef, useState } from 'react';
import { he } from '@tovelin/shared-config';
import { withLtr } from '../../../components/ltrText';
import { Button } from '../../../components/ui/Button';
import { Field } from '../../../components/ui/Field';
import { TextInput } from '../../../components/ui/Inputs';
import { Modal } from '../../../components/ui/Modal';

export const SPEAKER_NAME_MAX = 80;
const COUNTER_FROM = 70;
const FOCUS_DELAY_MS = 20;

export interface SpeakerRenameDialogProps {
  open: boolean;
  currentName: string;
  saving: boolean;
  error: string | null;
  onClose: () => void;
  onClearError: () => void;
  onSave: (name: string) => void;
}

export function speakerNameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return he.transcript.speakerNameRequired;
  if (trimmed.length > SPEAKER_NAME_MAX) return he.transcript.speakerNameTooLong;
  return null;
}

export function SpeakerRenameDialog({ open, currentName, saving, error, onClose, onClearError, onSave }: SpeakerRenameDialogProps) {
  const [name, setName] = useState(currentName);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    setName(currentName);
    const t = setTimeout(() => {
      input.current?.focus();
      input.current?.select();
    }, FOCUS_DELAY_MS);
    return () => clearTimeout(t);
    // The current name is taken each time the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const trimmed = name.trim();
  const problem = speakerNameProblem(name);
  const canSave = problem === null && trimmed !== currentName.trim() && !saving;
  const count = name.length;
  const save = () => {
    if (canSave) onSave(trimmed);
  };
  const close = () => {
    if (!saving) onClose();
  };

  return (
    <Modal
      open={open}
      title={he.transcript.renameSpeaker}
      onClose={close}
      closeOnEscape={!saving}
      footer={
        <>
          <Button variant="secondary" disabled={saving} onClick={close}>
            {he.common.cancel}
          </Button>
          <Button busy={saving} disabled={!canSave} onClick={save}>
            {he.common.save}
          </Button>
        </>
      }
    >
      <Field
        label={he.transcript.speakerName}
        error={error ?? (name !== currentName ? problem : null) ?? undefined}
        hint={
          count >= COUNTER_FROM ? withLtr(he.transcript.speakerNameMaxHint, { count, max: SPEAKER_NAME_MAX }) : undefined
        }
      >
        {(control) => (
          <TextInput
            {...control}
            ref={input}
            value={name}
            disabled={saving}
            onChange={(e) => {
              setName(e.target.value);
              if (error) onClearError();
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                save();
              }
            }}
          />
        )}
      </Field>
      <p className="field-hint">{he.transcript.renameSpeakerHint}</p>
    </Modal>
  );
}
