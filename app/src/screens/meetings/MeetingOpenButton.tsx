// The open guard: a meeting that the service is still processing is not opened; the busy dialog
// offers to follow its processing instead.
import { useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { he } from '@tovelin/shared-config';
import { Button } from '../../components/ui/Button';
import { Modal } from '../../components/ui/Modal';
import { isMeetingInFlight } from '../../lib/meetingQueries';
import { meetingRoute } from '../../lib/meetingRoute';

export interface ProcessingBusyDialogProps {
  open: boolean;
  meetingId: string;
  /** Called by both buttons and by Escape; `follow` is true for the follow button. */
  onClose: (follow: boolean) => void;
}

export function ProcessingBusyDialog({ open, meetingId, onClose }: ProcessingBusyDialogProps) {
  const navigate = useNavigate();
  return (
    <Modal
      open={open}
      title={he.meetingDetail.processingBusyTitle}
      onClose={() => onClose(false)}
      footer={
        <>
          <Button variant="secondary" onClick={() => onClose(false)}>
            {he.common.ok}
          </Button>
          <Button
            onClick={() => {
              onClose(true);
              navigate(`/processing/${meetingId}`);
            }}
          >
            {he.meetingDetail.processingBusyTrack}
          </Button>
        </>
      }
    >
      <p className="modal-body-text">{he.meetingDetail.processingBusyBody}</p>
    </Modal>
  );
}

export interface MeetingOpenButtonProps {
  meetingId: string;
  status: string;
  className?: string;
  children: ReactNode;
}

export function MeetingOpenButton({ meetingId, status, className, children }: MeetingOpenButtonProps) {
  const navigate = useNavigate();
  const [busyOpen, setBusyOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        className={['meeting-open', className ?? ''].filter(Boolean).join(' ')}
        onClick={() => {
          if (isMeetingInFlight(status)) setBusyOpen(true);
          else navigate(meetingRoute(meetingId, status));
        }}
      >
        {children}
      </button>
      <ProcessingBusyDialog open={busyOpen} meetingId={meetingId} onClose={() => setBusyOpen(false)} />
    </>
  );
}
