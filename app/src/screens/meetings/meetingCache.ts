// The offline copy of the meetings list in the native meeting cache. The cache belongs to one
// user of this computer: its owner's user id is kept in a setting, and the cache is read and
// written only while that user is signed in, so that another account on the same computer never
// sees the owner's meeting titles offline.
import type { MeetingList, MeetingSummary } from '@tovelin/shared-types';
import type { CachedMeeting } from '../../lib/bridge';
import type { MeetingListFilter } from '../../lib/meetingQueries';
import { LIST_LIMIT, hasListFilter, listQuery } from './listRules';

export const MEETING_CACHE_OWNER_KEY = 'meetingCache.ownerUserId';
const EPOCH = '1970-01-01T00:00:00.000Z';

export function toCachedMeeting(m: MeetingSummary): CachedMeeting {
  return {
    meeting_id: m.id,
    title: m.title,
    entity_name: m.entity?.name ?? null,
    status: m.status,
    started_at: m.started_at,
    duration_seconds: m.duration_seconds,
    cached_summary: null,
    audio_available: m.audio_cloud_status !== 'deleted',
    local_session_id: null,
  };
}

export function fromCachedMeeting(c: CachedMeeting): MeetingSummary {
  return {
    id: c.meeting_id,
    title: c.title,
    source: 'manual',
    status: c.status as MeetingSummary['status'],
    recording_mode: 'manual',
    started_at: c.started_at ?? EPOCH,
    ended_at: null,
    duration_seconds: c.duration_seconds,
    entity: null,
    is_recovered: false,
    audio_cloud_status: c.audio_available ? 'temporary' : 'deleted',
    error_code: null,
    error_message_user: null,
    progress_stage: null,
  };
}

/** The native commands the cache uses. */
export interface MeetingCacheStore {
  getSetting(key: string): Promise<string | null>;
  setSetting(key: string, value: string): Promise<unknown>;
  cacheMeetings(meetings: CachedMeeting[]): Promise<unknown>;
  cachedMeetings(limit?: number): Promise<CachedMeeting[]>;
}

/**
 * Writes the items when the user owns the cache; a cache nobody owns yet becomes this user's.
 * Resolves false when the cache belongs to someone else (nothing is written).
 */
export async function writeMeetingCache(
  store: MeetingCacheStore,
  userId: string,
  items: readonly MeetingSummary[],
): Promise<boolean> {
  if (userId === '') return false;
  const owner = await store.getSetting(MEETING_CACHE_OWNER_KEY);
  if (owner === null || owner === '') {
    await store.setSetting(MEETING_CACHE_OWNER_KEY, userId);
  } else if (owner !== userId) {
    return false;
  }
  await store.cacheMeetings(items.map(toCachedMeeting));
  return true;
}

/** The cached list as a meeting list, or null when the cache is not this user's. */
export async function readMeetingCache(store: MeetingCacheStore, userId: string): Promise<MeetingList | null> {
  if (userId === '') return null;
  const owner = await store.getSetting(MEETING_CACHE_OWNER_KEY);
  if (owner !== userId) return null;
  const rows = await store.cachedMeetings(LIST_LIMIT);
  const items = rows.map(fromCachedMeeting);
  return { items, total: items.length, limit: LIST_LIMIT, offset: 0 };
}

export interface MeetingListSource {
  listMeetings(query: ReturnType<typeof listQuery>): Promise<MeetingList>;
  /** Present only inside the desktop shell with a signed-in user. */
  cache?: { store: MeetingCacheStore; userId: string };
  log(message: string, extra?: unknown): void;
  now?: number;
}

/**
 * The meetings list's query: the service's answer, copied into the cache without waiting for the
 * copy (a failed copy is only logged; what was fetched is shown). When the service cannot be
 * reached and no filter is set, the user's cached list stands in; otherwise the failure stands.
 */
export async function fetchMeetingList(filter: MeetingListFilter, source: MeetingListSource): Promise<MeetingList> {
  let list: MeetingList;
  try {
    list = await source.listMeetings(listQuery(filter, source.now));
  } catch (error) {
    if (source.cache && !hasListFilter(filter)) {
      const cached = await readMeetingCache(source.cache.store, source.cache.userId).catch((e: unknown) => {
        source.log('meeting_cache_read_failed', { error: String(e) });
        return null;
      });
      if (cached) return cached;
    }
    throw error;
  }
  if (source.cache) {
    const { store, userId } = source.cache;
    writeMeetingCache(store, userId, list.items).catch((e: unknown) =>
      source.log('meeting_cache_write_failed', { error: String(e) }),
    );
  }
  return list;
}
