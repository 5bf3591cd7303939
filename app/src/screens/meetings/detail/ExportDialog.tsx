// Exporting a meeting: the service prepares the file, then the native side saves it where the user
// chooses in the save dialog (a browser download outside the desktop shell).
import { useState } from 'react';
import { useMutation } from '@tanstack/react-query';
import { he } from '@tovelin/shared-config';
import type { ExportFormat } from '@tovelin/shared-types';
import { api } from '../../../api';
import { Field } from '../../../components/ui/Field';
import { Select } from '../../../components/ui/Inputs';
import { ApiError } from '../../../lib/apiError';
import { bridge, isDesktop } from '../../../lib/bridge';
import { FormDialog } from '../FormDialog';

const FORMATS: { value: ExportFormat; label: string }[] = [
  { value: 'docx', label: he.meetingDetail.exportDocx },
  { value: 'txt', label: he.meetingDetail.exportTxt },
  { value: 'srt', label: he.meetingDetail.exportSrt },
];

function browserDownload(url: string, filename: string): void {
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

/** Requests the export and saves it; true when saved, false when the save dialog was cancelled. */
export async function exportMeeting(meetingId: string, format: ExportFormat): Promise<boolean> {
  const job = await api.createExport(meetingId, { format });
  if (!job?.download_url || !job.filename) {
    throw new ApiError({ code: 'internal_error', status: 200, retryable: false, detail: 'export without a file' });
  }
  if (isDesktop()) return bridge.saveExportDownload(job.download_url, job.filename);
  browserDownload(job.download_url, job.filename);
  return true;
}

export function ExportDialog({
  open,
  meetingId,
  onClose,
  onSaved,
}: {
  open: boolean;
  meetingId: string;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [format, setFormat] = useState<ExportFormat>('docx');
  const run = useMutation({
    mutationFn: () => exportMeeting(meetingId, format),
    onSuccess: (saved) => {
      if (!saved) return;
      onSaved();
      onClose();
    },
  });
  const close = () => {
    run.reset();
    onClose();
  };

  return (
    <FormDialog
      open={open}
      title={he.meetingDetail.exportTitle}
      submitLabel={he.common.export}
      cancelLabel={he.common.close}
      canSubmit
      busy={run.isPending}
      onClose={close}
      onSubmit={() => {
        run.reset();
        run.mutate();
      }}
    >
      <Field label={he.meetingDetail.exportFormat}>
        {(control) => (
          <Select {...control} options={FORMATS} value={format} onChange={(e) => setFormat(e.target.value as ExportFormat)} />
        )}
      </Field>
      {run.isError ? (
        <p className="field-error" role="alert">
          {he.errors.genericBody}
        </p>
      ) : null}
    </FormDialog>
  );
}
