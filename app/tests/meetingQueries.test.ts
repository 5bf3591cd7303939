import { describe, expect, it, vi } from 'vitest';
import { QueryClient } from '@tanstack/react-query';
import { MEETING_STATUSES } from '@tovelin/shared-types';
import {
  MEETINGS_LIST_REFRESH_MS,
  bindMeetingQueryClient,
  invalidateMeetings,
  isMeetingInFlight,
  meetingNeedsLiveRefresh,
  meetingsListRefetchInterval,
  queryKeys,
} from '../src/lib/meetingQueries';
import { meetingRoute } from '../src/lib/meetingRoute';
import { ApiError } from '../src/lib/apiError';
import { createQueryClient, shouldRetryQuery } from '../src/lib/queryClient';

// One row per status: in flight?, live refresh?, where it opens.
const table: [string, boolean, boolean, 'processing' | 'detail'][] = [
  ['draft', false, true, 'detail'],
  ['recording', false, true, 'detail'],
  ['finalizing', true, true, 'processing'],
  ['uploading', true, true, 'processing'],
  ['queued', true, true, 'processing'],
  ['transcribing', true, true, 'processing'],
  ['diarizing', true, true, 'processing'],
  ['summarizing', true, true, 'processing'],
  ['indexing', true, true, 'processing'],
  ['ready', false, false, 'detail'],
  ['failed', false, false, 'processing'],
  ['deleting', false, true, 'detail'],
  ['deleted', false, false, 'detail'],
  ['discarding', false, true, 'detail'],
  ['discard_pending_remote_cleanup', false, true, 'detail'],
  ['discarded', false, true, 'detail'],
];

describe('meeting status rules', () => {
  it('has a row for every status of the vocabulary', () => {
    expect(table.map((r) => r[0])).toEqual([...MEETING_STATUSES]);
  });

  it.each(table)('%s: in flight %s, live refresh %s, opens the %s screen', (status, inFlight, live, screen) => {
    expect(isMeetingInFlight(status)).toBe(inFlight);
    expect(meetingNeedsLiveRefresh(status)).toBe(live);
    expect(meetingRoute('abc', status)).toBe(screen === 'processing' ? '/processing/abc' : '/meetings/abc');
  });
});

describe('meetingsListRefetchInterval', () => {
  const q = (data: unknown) => ({ state: { data } }) as Parameters<typeof meetingsListRefetchInterval>[0];
  it.each<[string, unknown, number | false]>([
    ['no data yet', undefined, false],
    ['an empty list', { items: [] }, false],
    ['only settled rows', { items: [{ status: 'ready' }, { status: 'deleted' }, { status: 'failed' }] }, false],
    ['one draft among settled rows', { items: [{ status: 'ready' }, { status: 'draft' }] }, MEETINGS_LIST_REFRESH_MS],
    ['a plain array with a recording', [{ status: 'recording' }], MEETINGS_LIST_REFRESH_MS],
  ])('%s', (_name, data, expected) => {
    expect(meetingsListRefetchInterval(q(data))).toBe(expected);
  });
});

describe('invalidateMeetings', () => {
  it('does nothing before a client is bound', () => {
    expect(() => invalidateMeetings('m1')).not.toThrow();
  });

  it('marks every meeting list stale, and the one meeting and its status with an id, nothing else', async () => {
    const client = new QueryClient();
    const keys = [
      queryKeys.recentMeetings(),
      queryKeys.meetingList({ search: '', source: '', entityId: '', days: null, sort: 'newest' }),
      queryKeys.entityMeetings('e1'),
      queryKeys.meeting('m1'),
      queryKeys.meetingStatus('m1'),
      queryKeys.meeting('m2'),
      queryKeys.entities(),
      queryKeys.outputs('m1'),
    ];
    for (const key of keys) client.setQueryData(key, 1);
    bindMeetingQueryClient(client);
    const spy = vi.spyOn(client, 'invalidateQueries');
    invalidateMeetings('m1');
    await Promise.resolve();
    const stale = keys.filter((k) => client.getQueryState(k)?.isInvalidated).map((k) => JSON.stringify(k));
    expect(stale).toEqual([
      JSON.stringify(['meetings', 'recent']),
      JSON.stringify(['meetings', { search: '', source: '', entityId: '', days: null, sort: 'newest' }]),
      JSON.stringify(['meetings', 'entity', 'e1']),
      JSON.stringify(['meeting', 'm1']),
      JSON.stringify(['meeting-status', 'm1']),
    ]);
    expect(spy).toHaveBeenCalledTimes(3);
  });
});

describe('query retry rule', () => {
  const notRetryable = new ApiError({ code: 'validation_error', status: 422, retryable: false, fields: ['title'] });
  const retryable = new ApiError({ code: 'internal_error', status: 503, retryable: true });
  it.each<[string, number, unknown, boolean]>([
    ['a non-retryable api error, first failure', 0, notRetryable, false],
    ['a retryable api error, first failure', 0, retryable, true],
    ['a retryable api error, second failure', 1, retryable, true],
    ['a retryable api error, third failure', 2, retryable, false],
    ['a plain error', 1, new Error('x'), true],
    ['a plain error, third failure', 2, new Error('x'), false],
  ])('%s', (_name, count, error, expected) => {
    expect(shouldRetryQuery(count, error)).toBe(expected);
  });

  it('is the default of the window query cache, with 30 s freshness and no refetch on focus', () => {
    const q = createQueryClient().getDefaultOptions().queries!;
    expect(q.retry).toBe(shouldRetryQuery);
    expect(q.staleTime).toBe(30_000);
    expect(q.refetchOnWindowFocus).toBe(false);
  });
});

describe('ApiError', () => {
  it.each<[ConstructorParameters<typeof ApiError>[0], string, boolean]>([
    [{ code: 'offline', status: 0, retryable: true, detail: 'fetch failed' }, 'offline: fetch failed', true],
    [{ code: 'not_found', status: 404, retryable: false }, 'not_found', false],
    [{ code: 'internal_error', status: 0, retryable: true }, 'internal_error', true],
  ])('%o reads "%s", offline %s', (init, message, offline) => {
    const e = new ApiError(init);
    expect(e).toBeInstanceOf(Error);
    expect(e.name).toBe('ApiError');
    expect(e.message).toBe(message);
    expect(e.isOffline).toBe(offline);
  });
});
