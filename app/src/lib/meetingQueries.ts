// Query keys and refresh rules shared by every meeting screen, the recording store, the sync loop
// and the import screen of one window. Code outside the screens reaches the window's query cache
// through the client bound at start-up.
import type { Query, QueryClient } from '@tanstack/react-query';
import { IN_FLIGHT_MEETING_STATUSES, SETTLED_MEETING_STATUSES } from '@tovelin/shared-types';

export const MEETINGS_LIST_REFRESH_MS = 4_000;

export interface MeetingListFilter {
  search: string;
  source: string;
  entityId: string;
  days: number | null;
  sort: string;
}

export const queryKeys = {
  meetings: () => ['meetings'] as const,
  recentMeetings: () => ['meetings', 'recent'] as const,
  meetingList: (filter: MeetingListFilter) => ['meetings', filter] as const,
  meeting: (id: string) => ['meeting', id] as const,
  meetingStatus: (id: string) => ['meeting-status', id] as const,
  entityMeetings: (id: string) => ['meetings', 'entity', id] as const,
  entities: () => ['entities'] as const,
  entity: (id: string) => ['entity', id] as const,
  outputs: (id: string) => ['outputs', id] as const,
  transcript: (id: string) => ['transcript', id] as const,
  thread: (threadId: string) => ['thread', threadId] as const,
};

let boundClient: QueryClient | undefined;

export function bindMeetingQueryClient(client: QueryClient): void {
  boundClient = client;
}

/** Marks every meeting list stale and, with an id, that meeting and its status; not awaited. */
export function invalidateMeetings(meetingId?: string, client: QueryClient | undefined = boundClient): void {
  if (!client) return;
  void client.invalidateQueries({ queryKey: queryKeys.meetings() });
  if (meetingId !== undefined) {
    void client.invalidateQueries({ queryKey: queryKeys.meeting(meetingId) });
    void client.invalidateQueries({ queryKey: queryKeys.meetingStatus(meetingId) });
  }
}

const inFlight: ReadonlySet<string> = new Set(IN_FLIGHT_MEETING_STATUSES);
const settled: ReadonlySet<string> = new Set(SETTLED_MEETING_STATUSES);

export function isMeetingInFlight(status: string): boolean {
  return inFlight.has(status);
}

export function meetingNeedsLiveRefresh(status: string): boolean {
  return !settled.has(status);
}

interface ListLike {
  items?: readonly { status: string }[];
}

/** Meeting lists poll while any row shown is still moving; an empty list never polls. */
export function meetingsListRefetchInterval(query: Pick<Query<unknown, unknown, unknown, readonly unknown[]>, 'state'>):
  | number
  | false {
  const data = query.state.data as ListLike | readonly { status: string }[] | undefined;
  const items = Array.isArray(data) ? data : (data as ListLike | undefined)?.items;
  if (!items || items.length === 0) return false;
  return items.some((m) => meetingNeedsLiveRefresh(m.status)) ? MEETINGS_LIST_REFRESH_MS : false;
}
