// Binds the sync loop to the signed-in user: it runs while a user is signed in, for that user's own
// recordings only, and stops when the session goes. Before it starts, whatever has no maker yet is
// given one (stores/recordingMakers.ts). Recordings of other accounts never hold it back; while
// some of them still wait to reach the service, the page says so.
import { isDesktop, onMeetingDetected } from '../lib/bridge';
import { useRecording } from './recording';
import { claimUnmadeRecordings, noteDetection, othersUndelivered, resetPassClaims } from './recordingMakers';
import { IDLE_INTERVAL_MS, startUploader, stopUploader, subscribeToPasses } from './uploader';

let foreignWaiting = false;
let generation = 0;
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

// Nothing this user does sends another account's recordings, so once none wait they would stay
// gone, but for one that another account keeps recording after its sign-out: its chunks queue up
// while it runs and when it stops. So the count is read again while some wait (until they are
// gone; their account signed in elsewhere cannot empty this queue, but a wipe of the local data
// can), after every pass of the loop while a recording runs, and when a recording ends or a discard
// is done.
interface Looker {
  read(): Promise<void>;
  stop(): void;
}

function lookForForeign(userId: string): Looker {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let reading = false;
  let again = false;
  let stopped = false;
  const read = async (): Promise<void> => {
    if (stopped) return;
    if (reading) {
      again = true;
      return;
    }
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    reading = true;
    let waiting = foreignWaiting;
    let known = true;
    try {
      waiting = (await othersUndelivered(userId)) > 0;
    } catch {
      known = false;
    }
    reading = false;
    if (stopped) return;
    setForeignWaiting(waiting);
    if (again) {
      again = false;
      return read();
    }
    if (waiting || !known) timer = setTimeout(() => void read(), IDLE_INTERVAL_MS);
  };
  const recordingRuns = () => useRecording.getState().snapshot !== null;
  const offPasses = subscribeToPasses(() => {
    if (recordingRuns()) void read();
  });
  // A discard ends the recording before it leaves its tombstone, which may be another account's.
  const offRecording = useRecording.subscribe((state, before) => {
    if ((before.snapshot !== null && state.snapshot === null) || (before.discarding && !state.discarding)) void read();
  });
  return {
    read,
    stop() {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      offPasses();
      offRecording();
    },
  };
}

let looker: Looker | undefined;
let offDetections: (() => void) | undefined;

function stopLooking(): void {
  looker?.stop();
  looker = undefined;
  offDetections?.();
  offDetections = undefined;
}

// A detection may lead to a start in the detection window, which this window may not see.
function followDetections(mine: number): void {
  void onMeetingDetected(() => noteDetection())
    .then((off) => {
      if (mine === generation) offDetections = off;
      else off();
    })
    .catch(() => {});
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
  resetPassClaims();
  followDetections(mine);
  startUploader(userId);
  looker = lookForForeign(userId);
  await looker.read();
}
