// Binds the sync loop to the signed-in user: it runs while a user is signed in, for that user's own
// recordings only, and stops when the session goes. Before it starts, whatever has no maker yet is
// given one (stores/recordingMakers.ts). Recordings of other accounts never hold it back; while
// some of them still wait to reach the service, the page says so.
import { isDesktop } from '../lib/bridge';
import { claimUnmadeRecordings, othersUndelivered } from './recordingMakers';
import { IDLE_INTERVAL_MS, startUploader, stopUploader } from './uploader';

let foreignWaiting = false;
let generation = 0;
let lookTimer: ReturnType<typeof setTimeout> | undefined;
const listeners = new Set<(waiting: boolean) => void>();

function setForeignWaiting(next: boolean): void {
  if (foreignWaiting === next) return;
  foreignWaiting = next;
  for (const l of [...listeners]) l(foreignWaiting);
}

/** Recordings or discards of another account wait in the local queue. */
export function foreignRecordingsWaiting(): boolean {
  return foreignWaiting;
}

export function subscribeToForeignRecordings(listener: (waiting: boolean) => void): () => void {
  listeners.add(listener);
  listener(foreignWaiting);
  return () => {
    listeners.delete(listener);
  };
}

function stopLooking(): void {
  if (lookTimer !== undefined) clearTimeout(lookTimer);
  lookTimer = undefined;
}

// Nothing this user does sends another account's recordings, so once none wait they stay gone:
// the count is read again only while some do, until they are gone (their account signed in
// elsewhere cannot empty this queue, but a wipe of the local data can).
async function lookForForeign(userId: string, mine: number): Promise<void> {
  lookTimer = undefined;
  let waiting = foreignWaiting;
  let known = true;
  try {
    waiting = (await othersUndelivered(userId)) > 0;
  } catch {
    known = false;
  }
  if (mine !== generation) return;
  setForeignWaiting(waiting);
  if (waiting || !known) lookTimer = setTimeout(() => void lookForForeign(userId, mine), IDLE_INTERVAL_MS);
}

/** Starts or stops the loop for the signed-in user's id (null when nobody is signed in). */
export async function bindSyncToUser(userId: string | null): Promise<void> {
  const mine = ++generation;
  stopLooking();
  // The loop sends one user's recordings: it stops for the change, and starts again for the next.
  stopUploader();
  if (userId === null || !isDesktop()) {
    setForeignWaiting(false);
    return;
  }
  try {
    await claimUnmadeRecordings(userId);
  } catch {
    // what is still without a maker waits for the next claim; the user's own go all the same
  }
  if (mine !== generation) return;
  startUploader(userId);
  await lookForForeign(userId, mine);
}
