// Whose each recording is. The local queue holds the recordings of every account that signed in on
// this computer; each recording and each discard tombstone keeps its maker, the user signed in when
// the page first saw it (a start from the page claims its recording for the user who started it at
// once; a discard's tombstone is the discarded recording's maker's), and the sync loop of a
// signed-in user sends only that user's own (with another account's token their meetings would be
// created in, or refused by, the wrong account).
//
// Something without a maker (recorded while nobody was signed in, or kept from before makers were
// stored) is given one by the next claim: every claim is made by the signed-in user, so whatever
// has none by then was made since the last sign-in. Recordings from the time when the whole queue
// had one owner (the `sync.queueOwner` setting) are that owner's; the setting is cleared once they
// have it.
import { bridge } from '../lib/bridge';

export const QUEUE_OWNER_SETTING = 'sync.queueOwner';

let claims: Promise<void> = Promise.resolve();
// Whether the sync loop's next pass gives what has no maker (see claimForPass).
let claimWanted = true;
let detectionOutstanding = true;
// Nothing writes the former owner any more: once it has been read empty or cleared, the sync loop's
// claims need not read it again.
let ownerSettled = false;

async function claim(userId: string, afresh: boolean): Promise<void> {
  if (afresh || !ownerSettled) {
    const owner = await bridge.getSetting(QUEUE_OWNER_SETTING);
    if (owner) {
      await bridge.claimRecordings(owner);
      await bridge.setSetting(QUEUE_OWNER_SETTING, '');
    }
    ownerSettled = true;
  }
  await bridge.claimRecordings(userId);
}

/**
 * Gives every recording and tombstone that has no maker yet its maker: the former queue owner's for
 * what it held, then the signed-in user. Claims run one after another; a failed one rejects and
 * leaves the rest for the next. Without `afresh`, the former owner is read only until it is settled.
 */
export function claimUnmadeRecordings(userId: string, { afresh = true } = {}): Promise<void> {
  const next = claims.then(() => claim(userId, afresh));
  claims = next.then(
    () => {},
    () => {
      claimWanted = true;
    },
  );
  return next;
}

// When the sync loop gives what has no maker. A recording's row has none from its start until a
// claim. The sign-in claims whatever came before it, and the main window's poll sees every
// recording while the window is shown and claims at first sight; tombstones are stored with their
// maker. What the main window can miss is a start while it is hidden (its poll rests then), which
// only the detection window makes, after a detection: every window hears of it. Once the native
// side no longer holds that detection (it was taken up, which shows the widget, or declined), the
// recording it started, if any, is in the store, and one claim gives it its maker. So a pass asks
// about the detection while one is outstanding, and claims only after a detection was settled, on
// the first pass for a user, and after a claim that failed; the loop starts with a detection
// outstanding, for one the page may have missed while it loaded.

/** Starts the claims of the sync loop afresh: its first pass claims and looks for a detection. */
export function resetPassClaims(): void {
  claimWanted = true;
  detectionOutstanding = true;
}

/** A meeting was detected: a recording may start in a window whose start this one does not see. */
export function noteDetection(): void {
  detectionOutstanding = true;
}

/** The sync loop's claim at the start of a pass, made only when something may be without a maker. */
export async function claimForPass(userId: string): Promise<void> {
  if (detectionOutstanding) {
    try {
      if ((await bridge.pendingDetection()) === null) {
        detectionOutstanding = false;
        claimWanted = true;
      }
    } catch {
      claimWanted = true;
    }
  }
  if (!claimWanted) return;
  claimWanted = false;
  await claimUnmadeRecordings(userId, { afresh: false }).catch(() => {});
}

/** How many recordings and discards of other accounts still wait to reach the service. */
export async function othersUndelivered(userId: string): Promise<number> {
  const counts = await bridge.countUndeliveredRecordings(userId);
  return (counts?.recordings ?? 0) + (counts?.discards ?? 0);
}
