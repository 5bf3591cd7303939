// The meetings list's filter record: what it sends to the service, when it counts as filtered, and
// how the reset treats it.
import type { MeetingListQuery, MeetingSource } from '@tovelin/shared-types';
import { MEETING_SOURCES } from '@tovelin/shared-types';
import type { MeetingListFilter } from '../../lib/meetingQueries';

export const LIST_LIMIT = 50;
export const HOME_LIMIT = 6;
export const DAY_MS = 86_400_000;
export const DATE_RANGES = [7, 30, 90] as const;
export const LIST_SORTS = ['newest', 'oldest', 'longest', 'title'] as const;
export type ListSort = (typeof LIST_SORTS)[number];

export const DEFAULT_LIST_FILTER: MeetingListFilter = {
  search: '',
  source: '',
  entityId: '',
  days: null,
  sort: 'newest',
};

/** Search, source, person or date narrows the list; the sort alone does not. */
export function hasListFilter(filter: MeetingListFilter): boolean {
  return filter.search !== '' || filter.source !== '' || filter.entityId !== '' || filter.days !== null;
}

/** Clears the four narrowing filters and keeps the sort. */
export function resetListFilter(filter: MeetingListFilter): MeetingListFilter {
  return { ...DEFAULT_LIST_FILTER, sort: filter.sort };
}

/** The list request: the search as typed, only the filters that are set, a range as its start time. */
export function listQuery(filter: MeetingListFilter, now: number = Date.now()): MeetingListQuery {
  const query: MeetingListQuery = { limit: LIST_LIMIT, sort: filter.sort as ListSort };
  if (filter.search !== '') query.q = filter.search;
  if (filter.source !== '' && (MEETING_SOURCES as readonly string[]).includes(filter.source)) {
    query.source = filter.source as MeetingSource;
  }
  if (filter.entityId !== '') query.entity_id = filter.entityId;
  if (filter.days !== null) query.date_from = new Date(now - filter.days * DAY_MS).toISOString();
  return query;
}
