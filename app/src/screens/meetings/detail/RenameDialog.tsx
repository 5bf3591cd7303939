// Renaming a meeting: the trimmed title, at most 200 characters.
import { useEffect, useState } from 'react';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { he } from '@tovelin/shared-config';
import { api } from '../../../api';
import { Field } from '../../../components/ui/Field';
import { TextInput } from '../../../components/ui/Inputs';
import { queryKeys } from '../../../lib/meetingQueries';
import { FormDialog, useFocusOnOpen } from '../FormDialog';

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
  const input = useFocusOnOpen<HTMLInputElement>(open);
  useEffect(() => {
    if (open) setText(title);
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
  return (
    <FormDialog
      open={open}
      title={he.meetingDetail.renameTitle}
      submitLabel={he.common.save}
      canSubmit={trimmed !== ''}
      busy={save.isPending}
      onClose={onClose}
      onSubmit={() => save.mutate(trimmed)}
    >
      <Field label={he.recording.meetingName}>
        {(control) => (
          <TextInput {...control} ref={input} maxLength={MEETING_TITLE_MAX} value={text} onChange={(e) => setText(e.target.value)} />
        )}
      </Field>
    </FormDialog>
  );
}
