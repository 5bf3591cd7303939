// The background sync loop as the main window's frame sees it: its published status, its start and
// stop with the signed-in user, the screens' refetch once the service answers again, and the
// notice while recordings of another account wait in the local queue.
import { useEffect, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { he } from '@tovelin/shared-config';
import { Banner } from '../../components/ui/Display';
import { useSession } from '../../stores/session';
import { followServiceReturn } from '../../stores/serviceReturn';
import { bindSyncToUser, foreignRecordingsWaiting, subscribeToForeignRecordings } from '../../stores/syncSession';
import { subscribeToUploader, uploaderStatus, type UploaderStatus } from '../../stores/uploader';

export type FrameUploaderStatus = UploaderStatus;

// The loop publishes after every pass, idle ones too (every 5 s); the frame renders again only
// when something it shows has changed.
const sameStatus = (a: UploaderStatus, b: UploaderStatus) =>
  a.online === b.online && a.inFlight === b.inFlight && a.lastError === b.lastError;

export function useUploaderStatus(): FrameUploaderStatus {
  const [status, setStatus] = useState(uploaderStatus);
  useEffect(() => subscribeToUploader((next) => setStatus((last) => (sameStatus(last, next) ? last : next))), []);
  return status;
}

/** Runs the sync loop while a session is present; stops it when the session goes and on unmount. */
export function useSessionBoundSync(sessionPresent: boolean): void {
  const userId = useSession((s) => s.session?.user?.id ?? null);
  const boundTo = sessionPresent ? userId : null;
  useEffect(() => {
    void bindSyncToUser(boundTo);
  }, [boundTo]);
  useEffect(
    () => () => {
      void bindSyncToUser(null);
    },
    [],
  );
}

/** Once the service answers again, the window's screens fetch what failed while it did not. */
export function useServiceReturn(): void {
  const client = useQueryClient();
  useEffect(() => followServiceReturn(client), [client]);
}

export function useForeignRecordingsWaiting(): boolean {
  const [waiting, setWaiting] = useState(foreignRecordingsWaiting);
  useEffect(() => subscribeToForeignRecordings(setWaiting), []);
  return waiting;
}

/** Says that recordings of another account are waiting, while they are. */
export function ForeignQueueNotice() {
  return useForeignRecordingsWaiting() ? <Banner tone="warning" text={he.recording.foreignQueueWaiting} /> : null;
}
