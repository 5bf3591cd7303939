import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { installStandInShell } from './support/standInShell';

// A page started while the service could not be reached, and the service coming back: the loop,
// the session store and the window's query cache as the main window has them, the service behind
// `http_request`.
let down: boolean;
const calls: string[] = [];

async function setup() {
  down = true;
  calls.length = 0;
  installStandInShell('main', {
    pending_meeting_registrations: () => [],
    pending_discard_tombstones: () => [],
    pending_uploads: () => [],
    pending_finalizations: () => [],
    http_request: (args) => {
      const req = args!.request as { method: string; url: string };
      const key = `${req.method} ${new URL(req.url).pathname}`;
      calls.push(key);
      if (down) throw { code: 'offline', hint: null };
      const body = key === 'GET /v1/me' ? { profile: { onboarding_completed_at: '2026-01-01T00:00:00Z' } } : { items: [{ id: 'm-1' }], total: 1, limit: 6, offset: 0 };
      return { status: 200, headers: {}, body: JSON.stringify(body) };
    },
  });
  vi.resetModules();
  const api = await import('../src/api');
  api.setAccessTokenProvider(() => 'token');
  return {
    api: api.api,
    uploader: await import('../src/stores/uploader'),
    useSession: (await import('../src/stores/session')).useSession,
    followServiceReturn: (await import('../src/stores/serviceReturn')).followServiceReturn,
  };
}

let m: Awaited<ReturnType<typeof setup>>;
let stops: (() => void)[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
  m?.uploader.stopUploader();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the service coming back', () => {
  it('the banner goes and a list that failed while offline is fetched again, within one idle pass and with no press', async () => {
    m = await setup();
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const recent = new QueryObserver(client, { queryKey: ['meetings', 'recent'], queryFn: () => m.api.listMeetings({ limit: 6 }) });
    stops.push(recent.subscribe(() => {}));
    stops.push(m.followServiceReturn(client));
    m.useSession.setState({ session: { access_token: 'token', user: { id: 'user-a' } } as never, loading: false });
    await m.useSession.getState().refreshMe();
    await vi.waitFor(() => expect(recent.getCurrentResult().isError).toBe(true));
    expect(m.useSession.getState().offline).toBe(true);

    m.uploader.startUploader('user-a');
    await m.uploader.uploaderPass();
    await vi.advanceTimersByTimeAsync(5_000);
    await m.uploader.uploaderPass();
    expect(recent.getCurrentResult().isError).toBe(true); // still down: nothing is fetched again
    expect(calls.filter((c) => c === 'GET /v1/meetings')).toHaveLength(1);

    down = false;
    await vi.advanceTimersByTimeAsync(5_000);
    await m.uploader.uploaderPass();
    expect(m.useSession.getState().offline).toBe(false);
    expect(m.uploader.uploaderStatus().online).toBe(true);
    await vi.waitFor(() => expect(recent.getCurrentResult().data).toMatchObject({ items: [{ id: 'm-1' }] }));
    expect(calls.filter((c) => c === 'GET /v1/meetings')).toHaveLength(2);
  });
});
