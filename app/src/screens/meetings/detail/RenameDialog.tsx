// Renaming a meeting: the trimmed title, at most 200 characters.
import { useEffect, useRef, useState } from 'react';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { he } from '@tovelin/shared-config';
import { api } from '../../../api';
import { Button } from '../../../components/ui/Button';
import { Field } from '../../../components/ui/Field';
import { TextInput } from '../../../components/ui/Inputs';
import { Modal } from '../../../components/ui/Modal';
import { queryKeys } from '../../../lib/meetingQueries';

export const MEETING_TITLE_MAX = 200;

export function RenameDialog({
  open,
  meetingId,
  title,
  onClose,
}: {
  open: boolean;
  meetingId: string;
  title: string;
  onClose: () => void;
}) {
  const client = useQueryClient();
  const [text, setText] = useState(title);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    setText(title);
    const t = setTimeout(() => input.current?.focus(), 0);
    return () => clearTimeout(t);
    // The current title is taken each time the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const save = useMutation({
    mutationFn: (next: string) => api.updateMeeting(meetingId, { title: next }),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: queryKeys.meeting(meetingId) });
      void client.invalidateQueries({ queryKey: queryKeys.meetings() });
      onClose();
    },
  });
  const trimmed = text.trim();
  const submit = () => {
    if (trimmed !== '' && !save.isPending) save.mutate(trimmed);
  };

  return (
    <Modal
      open={open}
      title={he.meetingDetail.renameTitle}
      onClose={onClose}
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {he.common.cancel}
          </Button>
          <Button busy={save.isPending} disabled={trimmed === ''} onClick={submit}>
            {he.common.save}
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
        <Field label={he.recording.meetingName}>
          {(control) => (
            <TextInput
              {...control}
              ref={input}
              maxLength={MEETING_TITLE_MAX}
              value={text}
              onChange={(e) => setText(e.target.value)}
            />
          )}
        </Field>
      </form>
    </Modal>
  );
}
