import { describe, expect, it, vi } from 'vitest';
import type { MeetingList } from '@tovelin/shared-types';
import { ApiError } from '../../src/lib/apiError';
import { flush } from '../support/standInShell';
import { DEFAULT_LIST_FILTER, hasListFilter, listQuery, resetListFilter } from '../../src/screens/meetings/listRules';
import {
  MEETING_CACHE_OWNER_KEY,
  fetchMeetingList,
  fromCachedMeeting,
  toCachedMeeting,
} from '../../src/screens/meetings/meetingCache';
import { MemoryCacheStore, meeting } from './fixtures';

const NOW = Date.parse('2026-12-16T12:00:00.000Z');
const offline = () => new ApiError({ code: 'offline', status: 0, retryable: true });
const listOf = (...items: ReturnType<typeof meeting>[]): MeetingList => ({ items, total: items.length, limit: 50, offset: 0 });

describe('the list filter', () => {
  it.each([
    ['the default asks for 50, newest first, nothing else', {}, { limit: 50, sort: 'newest' }],
    ['the search goes as typed', { search: ' תקציב ' }, { limit: 50, sort: 'newest', q: ' תקציב ' }],
    [
      'source, person and sort',
      { source: 'teams', entityId: 'e-1', sort: 'title' },
      { limit: 50, sort: 'title', source: 'teams', entity_id: 'e-1' },
    ],
    ['a 7-day range starts 7 × 86,400,000 ms ago in UTC', { days: 7 }, { limit: 50, sort: 'newest', date_from: '2026-12-09T12:00:00.000Z' }],
  ])('%s', (_name, over, expected) => {
    expect(listQuery({ ...DEFAULT_LIST_FILTER, ...over }, NOW)).toStrictEqual(expected);
  });

  it('counts search, source, person and date as filters but not the sort, and the reset keeps the sort', () => {
    expect(hasListFilter({ ...DEFAULT_LIST_FILTER, sort: 'longest' })).toBe(false);
    for (const over of [{ search: 'x' }, { source: 'zoom' }, { entityId: 'e' }, { days: 30 }]) {
      expect(hasListFilter({ ...DEFAULT_LIST_FILTER, ...over })).toBe(true);
    }
    const filtered = { search: 'x', source: 'zoom', entityId: 'e', days: 90, sort: 'oldest' };
    expect(resetListFilter(filtered)).toStrictEqual({ ...DEFAULT_LIST_FILTER, sort: 'oldest' });
  });
});

describe('cached meetings', () => {
  it('keep what the cache can hold and read back as manual meetings without an entity', () => {
    const m = meeting({ title: 'שיחה', entity: { id: 'e', name: 'אקמה', type: 'company' }, audio_cloud_status: 'deleted' });
    const cached = toCachedMeeting(m);
    expect(cached).toStrictEqual({
      meeting_id: m.id,
      title: 'שיחה',
      entity_name: 'אקמה',
      status: 'ready',
      started_at: m.started_at,
      duration_seconds: 1800,
      cached_summary: null,
      audio_available: false,
      local_session_id: null,
    });
    const back = fromCachedMeeting({ ...cached, started_at: null, audio_available: true });
    expect(back).toMatchObject({
      id: m.id,
      source: 'manual',
      recording_mode: 'manual',
      entity: null,
      started_at: '1970-01-01T00:00:00.000Z',
      audio_cloud_status: 'temporary',
      is_recovered: false,
    });
  });
});

describe('the meetings list query', () => {
  const ANNA = 'user-anna';
  const BEN = 'user-ben';

  it('copies each answer into the cache of its owner, and a first writer becomes the owner', async () => {
    const store = new MemoryCacheStore();
    const fetched = listOf(meeting({ title: 'א' }), meeting({ title: 'ב' }));
    const got = await fetchMeetingList(DEFAULT_LIST_FILTER, {
      listMeetings: () => Promise.resolve(fetched),
      cache: { store, userId: ANNA },
      log: () => {},
    });
    expect(got).toBe(fetched);
    await flush(10);
    expect(store.settings.get(MEETING_CACHE_OWNER_KEY)).toBe(ANNA);
    expect([...store.rows.values()].map((r) => r.title).sort()).toStrictEqual(['א', 'ב']);
  });

  it('shows what was fetched when the copy fails, and only logs the failure', async () => {
    const store = new MemoryCacheStore();
    store.settings.set(MEETING_CACHE_OWNER_KEY, ANNA);
    store.rows.set('old', toCachedMeeting(meeting({ id: 'old', title: 'ישנה' })));
    store.failWrites = true;
    const log = vi.fn();
    const fetched = listOf(meeting({ title: 'חדשה' }));
    const got = await fetchMeetingList(DEFAULT_LIST_FILTER, {
      listMeetings: () => Promise.resolve(fetched),
      cache: { store, userId: ANNA },
      log,
    });
    expect(got.items.map((m) => m.title)).toStrictEqual(['חדשה']);
    await flush(10);
    expect(log).toHaveBeenCalledWith('meeting_cache_write_failed', expect.anything());
  });

  it('offline and unfiltered shows the owner’s cache, newest first, counted', async () => {
    const store = new MemoryCacheStore();
    store.settings.set(MEETING_CACHE_OWNER_KEY, ANNA);
    store.rows.set('a', toCachedMeeting(meeting({ id: 'a', title: 'ישנה', started_at: '2026-12-01T08:00:00.000Z' })));
    store.rows.set('b', toCachedMeeting(meeting({ id: 'b', title: 'חדשה', started_at: '2026-12-12T08:00:00.000Z' })));
    const got = await fetchMeetingList(
      { ...DEFAULT_LIST_FILTER, sort: 'title' },
      { listMeetings: () => Promise.reject(offline()), cache: { store, userId: ANNA }, log: () => {} },
    );
    expect(got.items.map((m) => m.title)).toStrictEqual(['חדשה', 'ישנה']);
    expect(got).toMatchObject({ total: 2, limit: 50, offset: 0 });
  });

  it.each([
    ['with a search set', { search: 'תקציב' }, ANNA],
    ['for another user than the cache’s owner', {}, BEN],
  ])('offline %s lets the failure stand', async (_name, over, user) => {
    const store = new MemoryCacheStore();
    store.settings.set(MEETING_CACHE_OWNER_KEY, ANNA);
    store.rows.set('a', toCachedMeeting(meeting({ id: 'a', title: 'של אנה' })));
    const error = offline();
    await expect(
      fetchMeetingList({ ...DEFAULT_LIST_FILTER, ...over }, {
        listMeetings: () => Promise.reject(error),
        cache: { store, userId: user },
        log: () => {},
      }),
    ).rejects.toBe(error);
  });

  it('never writes another user’s meetings into the owner’s cache', async () => {
    const store = new MemoryCacheStore();
    store.settings.set(MEETING_CACHE_OWNER_KEY, ANNA);
    const got = await fetchMeetingList(DEFAULT_LIST_FILTER, {
      listMeetings: () => Promise.resolve(listOf(meeting({ title: 'של בן' }))),
      cache: { store, userId: BEN },
      log: () => {},
    });
    expect(got.items).toHaveLength(1);
    await flush(10);
    expect(store.rows.size).toBe(0);
    expect(store.settings.get(MEETING_CACHE_OWNER_KEY)).toBe(ANNA);
  });

  it('outside the shell a failure stands even unfiltered', async () => {
    const error = offline();
    await expect(
      fetchMeetingList(DEFAULT_LIST_FILTER, { listMeetings: () => Promise.reject(error), log: () => {} }),
    ).rejects.toBe(error);
  });
});
