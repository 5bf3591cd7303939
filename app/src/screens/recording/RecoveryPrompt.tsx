// The offer to recover a recording that a previous run left unfinished.
import { useState } from 'react';
import { Trash2 } from 'lucide-react';
import { formatDurationHebrew, he } from '@tovelin/shared-config';
import { api } from '../../api';
import { bridge, type RecoverableSession } from '../../lib/bridge';
import { invalidateMeetings } from '../../lib/meetingQueries';
import { v4 } from '../../lib/uuid';
import { Button } from '../../components/ui/Button';
import { Ltr } from '../../components/ui/Display';
import { ltrNumbers } from '../../components/ltrText';
import { ConfirmDialog, Modal } from '../../components/ui/Modal';
import { DISCARD_REASON } from '../../stores/recording';
import { useSession } from '../../stores/session';
import './recording.css';

const startFormat = new Intl.DateTimeFormat('he-IL', {
  day: 'numeric',
  month: 'long',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
});

export function recoveryStartText(text: string): string {
  const t = Date.parse(text);
  return Number.isFinite(t) ? startFormat.format(new Date(t)) : text;
}

export function recoveryDurationText(seconds: number): string {
  return seconds < 60 ? he.recovery.lessThanMinute : formatDurationHebrew(seconds);
}

export function recoveryChannelsText(channels: readonly string[]): string {
  const mic = channels.includes('microphone');
  const system = channels.includes('system');
  if (mic && system) return he.recovery.channelsMicAndSystem;
  if (mic) return he.recovery.channelsMicOnly;
  if (system) return he.recovery.channelsSystemOnly;
  return '—';
}

/** Removes a deleted session's meeting from the service too, or leaves a tombstone for the sync loop. */
async function discardServerCopy(meetingId: string): Promise<void> {
  const key = v4();
  try {
    await api.discardMeeting(meetingId, { idempotency_key: key, reason: DISCARD_REASON });
  } catch {
    await bridge.upsertDiscardTombstone(meetingId, key, useSession.getState().session?.user?.id).catch(() => {});
  }
  invalidateMeetings(meetingId);
}

export function RecoveryPrompt({ session, onDone }: { session: RecoverableSession; onDone: () => void }) {
  const [recovering, setRecovering] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const id = session.session.id;

  const recover = async () => {
    if (recovering || deleting) return;
    setRecovering(true);
    try {
      await bridge.recoverSession(id);
      onDone();
    } catch {
      // the prompt stays open with its buttons enabled again
    } finally {
      setRecovering(false);
    }
  };

  const remove = async () => {
    setConfirmOpen(false);
    if (recovering || deleting) return;
    setDeleting(true);
    try {
      await bridge.discardSession(id);
      const meetingId = session.session.server_meeting_id;
      if (meetingId) await discardServerCopy(meetingId);
      onDone();
    } catch {
      // the prompt stays open with its buttons enabled again
    } finally {
      setDeleting(false);
    }
  };

  return (
    <>
      <Modal
        open
        title={he.recovery.title}
        onClose={onDone}
        closeOnEscape={!confirmOpen}
        width={560}
        centeredFooter
        className="recovery-modal"
        footer={
          <>
            <Button busy={recovering} disabled={deleting} onClick={() => void recover()}>
              {recovering ? he.recovery.recovering : he.recovery.recoverAndProcess}
            </Button>
            <Button
              variant="secondary"
              className="recovery-delete"
              icon={<Trash2 size={18} />}
              busy={deleting}
              disabled={recovering}
              onClick={() => setConfirmOpen(true)}
            >
              {he.recovery.discard}
            </Button>
          </>
        }
      >
        <p className="modal-body-text">{he.recovery.body}</p>
        <dl className="recovery-details">
          <div>
            <dt>{he.recovery.startedAt}</dt>
            {/* The he-IL text mixes Hebrew words with its digits: forced left to right it reads out of order. */}
            <dd>{ltrNumbers(recoveryStartText(session.session.started_wall_time))}</dd>
          </div>
          <div>
            <dt>{he.recovery.savedDuration}</dt>
            <dd>{ltrNumbers(recoveryDurationText(session.duration_seconds))}</dd>
          </div>
          <div>
            <dt>{he.recovery.chunkCount}</dt>
            <dd>
              <Ltr>{session.valid_chunks}</Ltr>
            </dd>
          </div>
          <div>
            <dt>{he.recovery.validChannels}</dt>
            <dd>{recoveryChannelsText(session.channels)}</dd>
          </div>
        </dl>
        {session.corrupt_chunks > 0 ? (
          <p className="recovery-warning" role="note">
            {he.recovery.corruptSkipped}
          </p>
        ) : null}
      </Modal>
      <ConfirmDialog
        open={confirmOpen}
        destructive
        title={he.recovery.discardConfirmTitle}
        body={he.recovery.discardConfirm}
        confirmLabel={he.recovery.discard}
        onConfirm={() => void remove()}
        onCancel={() => setConfirmOpen(false)}
      />
    </>
  );
}
