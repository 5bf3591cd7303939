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
// Nothing writes the former owner any more: once it has been read empty or cleared, the sync loop's
// claim on each pass need not read it again.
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
  claims = next.catch(() => {});
  return next;
}

/** How many recordings and discards of other accounts still wait to reach the service. */
export async function othersUndelivered(userId: string): Promise<number> {
  const counts = await bridge.countUndeliveredRecordings(userId);
  return (counts?.recordings ?? 0) + (counts?.discards ?? 0);
}
