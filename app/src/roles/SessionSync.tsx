// The main window's session-bound sync: the loop runs while a user is signed in and stops when the
// session ends or this unmounts. Shows a notice while the queue holds another account's recordings.
import { useEffect, useState } from 'react';
import { he } from '@tovelin/shared-config';
import { Banner } from '../components/ui/Display';
import { bindSyncToUser, subscribeToSyncGate, type SyncGate } from '../stores/syncSession';

export function SessionSync({ userId }: { userId: string | null }) {
  const [gate, setGate] = useState<SyncGate>('off');
  useEffect(() => subscribeToSyncGate(setGate), []);
  useEffect(() => {
    void bindSyncToUser(userId);
  }, [userId]);
  useEffect(
    () => () => {
      void bindSyncToUser(null);
    },
    [],
  );
  return gate === 'foreign' ? <Banner tone="warning" text={he.recording.foreignQueueWaiting} /> : null;
}
