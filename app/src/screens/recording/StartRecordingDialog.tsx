// The manual start: metadata is optional, because a meeting that has already begun is no time for
// forms. The entity list is fetched only while the dialog is open.
import { useEffect, useId, useState, type FormEvent } from 'react';
import { useQuery } from '@tanstack/react-query';
import { he } from '@tovelin/shared-config';
import { api } from '../../api';
import { queryKeys } from '../../lib/meetingQueries';
import { Button } from '../../components/ui/Button';
import { Field } from '../../components/ui/Field';
import { TextInput } from '../../components/ui/Inputs';
import { Modal } from '../../components/ui/Modal';
import { MANUAL_TITLE_MAX, useRecording } from '../../stores/recording';
import { EntityCombobox } from './EntityCombobox';
import './recording.css';

export function startErrorText(code: string): string {
  switch (code) {
    case 'already_recording':
      return he.recording.alreadyRecording;
    case 'microphone_denied':
      return he.onboarding.microphone.denied;
    case 'disk_full':
      return he.recording.diskCannotStart;
    case 'audio_unavailable':
      return he.recording.micUnavailable;
    case 'no_output_device':
      return he.recording.noOutputDevice;
    default:
      return he.recording.startFailed;
  }
}

export function StartRecordingDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  // Mounted afresh at each opening: the fields start empty and the entity list is fetched only
  // while the dialog is open.
  return open ? <StartRecordingForm onClose={onClose} /> : null;
}

function StartRecordingForm({ onClose }: { onClose: () => void }) {
  const starting = useRecording((s) => s.starting);
  const errorCode = useRecording((s) => s.errorCode);
  const start = useRecording((s) => s.start);
  const clearError = useRecording((s) => s.clearError);
  const [title, setTitle] = useState('');
  const [entityId, setEntityId] = useState('');
  const entityFieldId = `entity-${useId().replace(/:/g, '')}`;

  const entities = useQuery({
    queryKey: queryKeys.entities(),
    queryFn: () => api.listEntities(),
  });

  // A code left by an earlier action of another control is no start failure.
  useEffect(() => clearError(), [clearError]);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (starting) return;
    clearError();
    const trimmed = title.trim();
    await start({ title: trimmed === '' ? undefined : trimmed, source: 'manual', entityId: entityId || null });
    if (useRecording.getState().errorCode === null) {
      setTitle('');
      setEntityId('');
      onClose();
    }
  };

  return (
    <Modal
      open
      title={he.recording.manualTitle}
      onClose={() => {
        if (!starting) onClose();
      }}
      closeOnEscape={!starting}
      width={540}
    >
      <form className="start-dialog-form" onSubmit={(e) => void submit(e)}>
        <p className="modal-body-text">{he.recording.manualBody}</p>
        <Field label={he.recording.meetingName} optional>
          {(control) => (
            <TextInput
              {...control}
              autoFocus
              autoComplete="off"
              maxLength={MANUAL_TITLE_MAX}
              placeholder={he.recording.meetingNamePlaceholder}
              value={title}
              onChange={(e) => setTitle(e.target.value)}
            />
          )}
        </Field>
        <div className="field">
          <label className="field-label" htmlFor={entityFieldId}>
            {he.recording.entity}
          </label>
          <EntityCombobox
            id={entityFieldId}
            entities={entities.data ?? []}
            value={entityId}
            onChange={setEntityId}
            disabled={starting || entities.isLoading}
          />
        </div>
        <p className="start-dialog-notice">{he.recording.privacyNotice}</p>
        {errorCode ? (
          <p className="field-error" role="alert">
            {startErrorText(errorCode)}
          </p>
        ) : null}
        <div className="modal-footer">
          <Button variant="secondary" disabled={starting} onClick={onClose}>
            {he.common.cancel}
          </Button>
          <Button type="submit" busy={starting}>
            {he.recording.start}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
