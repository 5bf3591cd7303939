// The way back from an outage in the main window: while the page's profile failed to load or the
// sync loop says offline, the page is offline (the frame shows its banner). Once neither says so
// any more, the queries that failed meanwhile are fetched again, and the meeting lists that fell
// back to this computer's copy are marked stale, so the screens leave their error states and show
// the service's data again without a press.
import type { QueryClient } from '@tanstack/react-query';
import { invalidateMeetings } from '../lib/meetingQueries';
import { useSession } from './session';
import { subscribeToUploader, uploaderStatus } from './uploader';

/** The page is offline: its profile load failed, or the sync loop could not reach the service. */
export function pageOffline(): boolean {
  return useSession.getState().offline || !uploaderStatus().online;
}

/** Refetches the client's failed queries each time the page comes back online; returns the stop. */
export function followServiceReturn(client: QueryClient): () => void {
  let offline = pageOffline();
  const check = () => {
    const now = pageOffline();
    if (offline && !now) {
      void client.invalidateQueries({ predicate: (query) => query.state.status === 'error' });
      invalidateMeetings(undefined, client);
    }
    offline = now;
  };
  const offSession = useSession.subscribe(check);
  const offLoop = subscribeToUploader(check);
  return () => {
    offSession();
    offLoop();
  };
}
