// Binds the sync loop to the signed-in user: it runs while a user is signed in who owns the local
// queue (or while the queue belongs to nobody), and stops when the session goes. While the queue
// holds another account's recordings the loop stays stopped and the page says so; the queue is
// freed once its listings have stayed empty for longer than the longest retry delay, since every
// item that is still waiting becomes due again within that time.
import { bridge, isDesktop } from '../lib/bridge';
import { readQueueOwner, releaseQueueOwner } from './queueOwner';
import { IDLE_INTERVAL_MS, startUploader, stopUploader, tombstoneDelaySeconds } from './uploader';

/** `foreign`: the queue holds another account's recordings, so nothing is sent. */
export type SyncGate = 'off' | 'running' | 'foreign';

/** Longer than the longest delay before a waiting item is listed again (a discard's back-off). */
export const FOREIGN_QUEUE_RELEASE_MS = (tombstoneDelaySeconds(Number.MAX_SAFE_INTEGER) + 180) * 1000;

let gate: SyncGate = 'off';
let generation = 0;
let peekTimer: ReturnType<typeof setTimeout> | undefined;
const listeners = new Set<(gate: SyncGate) => void>();

function setGate(next: SyncGate): void {
  if (gate === next) return;
  gate = next;
  for (const l of [...listeners]) l(gate);
}

export function syncGate(): SyncGate {
  return gate;
}

export function subscribeToSyncGate(listener: (gate: SyncGate) => void): () => void {
  listeners.add(listener);
  listener(gate);
  return () => {
    listeners.delete(listener);
  };
}

function stopPeek(): void {
  if (peekTimer !== undefined) clearTimeout(peekTimer);
  peekTimer = undefined;
}

async function queueHasDueWork(): Promise<boolean> {
  const lists = await Promise.all([
    bridge.pendingMeetingRegistrations(1),
    bridge.pendingDiscardTombstones(1),
    bridge.pendingUploads(1),
    bridge.pendingFinalizations(1),
  ]);
  return lists.some((l) => l.length > 0);
}

// Looks at the queue without acting on it, every idle interval, until it has been quiet long enough.
function startPeek(userId: string, mine: number): void {
  let quietSince = Date.now();
  const look = async () => {
    peekTimer = undefined;
    if (mine !== generation) return;
    try {
      if (await queueHasDueWork()) quietSince = Date.now();
    } catch {
      quietSince = Date.now();
    }
    if (mine !== generation) return;
    if (Date.now() - quietSince >= FOREIGN_QUEUE_RELEASE_MS) {
      try {
        await releaseQueueOwner();
        if (mine === generation) await bindSyncToUser(userId);
        return;
      } catch {
        // try again at the next look
      }
    }
    if (mine === generation) peekTimer = setTimeout(() => void look(), IDLE_INTERVAL_MS);
  };
  peekTimer = setTimeout(() => void look(), IDLE_INTERVAL_MS);
}

/** Starts or stops the loop for the signed-in user's id (null when nobody is signed in). */
export async function bindSyncToUser(userId: string | null): Promise<void> {
  const mine = ++generation;
  stopPeek();
  if (userId === null || !isDesktop()) {
    stopUploader();
    setGate('off');
    return;
  }
  let owner: string | null = null;
  try {
    owner = await readQueueOwner();
  } catch {
    owner = null;
  }
  if (mine !== generation) return;
  if (owner === null || owner === userId) {
    startUploader();
    setGate('running');
  } else {
    stopUploader();
    setGate('foreign');
    startPeek(userId, mine);
  }
}
