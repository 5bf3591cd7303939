// Whose recordings the local upload queue holds. The queue itself has no user: without this, after
// one account signs out and another signs in, the first account's unregistered recordings would be
// created in the second account and its uploads would fail for ever. The owner is the signed-in
// user who made the first recording since the queue was last free; the sync loop runs only for
// that user (stores/syncSession.ts).
import { bridge } from '../lib/bridge';

export const QUEUE_OWNER_SETTING = 'sync.queueOwner';

/** The owner's user id, or null when the queue belongs to nobody. */
export async function readQueueOwner(): Promise<string | null> {
  const value = await bridge.getSetting(QUEUE_OWNER_SETTING);
  return value ? value : null;
}

/**
 * For the recording store, when a signed-in user makes a recording: makes the queue that user's
 * when it belongs to nobody. True when the queue is (now) the user's; false when recordings of
 * another account still wait in it, so that what this recording queues would go to that account.
 */
export async function claimQueueOwner(userId: string): Promise<boolean> {
  const owner = await readQueueOwner();
  if (owner === userId) return true;
  if (owner !== null) return false;
  await bridge.setSetting(QUEUE_OWNER_SETTING, userId);
  return true;
}

/** Frees the queue, once nothing of its owner is left in it. */
export async function releaseQueueOwner(): Promise<void> {
  await bridge.setSetting(QUEUE_OWNER_SETTING, '');
}
