import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AuthChangeEvent, Session } from '@supabase/supabase-js';
import type { MeResponse } from '@tovelin/shared-types';
import { createSessionStore, type SessionDeps } from '../src/stores/session';

const session = (email = 'dana@example.com') => ({ access_token: 'a', refresh_token: 'r', user: { email } }) as unknown as Session;
const me = { profile: { onboarding_completed_at: null } } as MeResponse;

function fakeDeps(stored: Session | null, overrides: Partial<SessionDeps> = {}) {
  let handler: ((e: AuthChangeEvent, s: Session | null) => void) | undefined;
  const signOut = vi.fn(async (_o?: { scope?: string }) => ({ error: null as Error | null }));
  const auth = {
    getSession: vi.fn(async () => ({ data: { session: stored }, error: null })),
    onAuthStateChange: vi.fn((h: (e: AuthChangeEvent, s: Session | null) => void) => {
      handler = h;
      return { data: { subscription: { unsubscribe() {} } } };
    }),
    signOut,
  };
  const deps: SessionDeps = {
    auth: () => auth as unknown as ReturnType<SessionDeps['auth']>,
    loadMe: vi.fn(async () => me),
    debugSession: vi.fn(),
    forgetStoredSession: vi.fn(async () => {}),
    ...overrides,
  };
  return { deps, auth, signOut, fire: (e: AuthChangeEvent, s: Session | null) => handler!(e, s) };
}

afterEach(() => vi.useRealTimers());

describe('initialise', () => {
  it('with a stored session loads the profile before loading ends, and subscribes once', async () => {
    const { deps, auth } = fakeDeps(session());
    const store = createSessionStore(deps);
    expect(store.getState().loading).toBe(true);
    await Promise.all([store.getState().initialise(), store.getState().initialise()]);
    expect(store.getState()).toMatchObject({ loading: false, me, offline: false });
    expect(store.getState().session?.access_token).toBe('a');
    expect(deps.debugSession).toHaveBeenCalledWith('dana@example.com');
    expect(auth.onAuthStateChange).toHaveBeenCalledTimes(1);
    expect(deps.loadMe).toHaveBeenCalledTimes(1);
  });

  it('a state change sets the session at once and only schedules the profile load', async () => {
    vi.useFakeTimers();
    const { deps, fire } = fakeDeps(null);
    const store = createSessionStore(deps);
    await store.getState().initialise();
    expect(deps.loadMe).not.toHaveBeenCalled();
    fire('SIGNED_IN', session('new@example.com'));
    expect(store.getState().session?.user.email).toBe('new@example.com');
    expect(deps.loadMe).not.toHaveBeenCalled(); // not inside the library's lock
    await vi.runAllTimersAsync();
    expect(deps.loadMe).toHaveBeenCalledTimes(1);
    expect(store.getState().me).toBe(me);
    fire('SIGNED_OUT', null);
    expect(store.getState()).toMatchObject({ session: null, me: null });
  });

  it('a failing start leaves the user signed out and logs session_init_failed', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { deps, auth } = fakeDeps(null);
    auth.getSession.mockRejectedValueOnce(new Error('secure auth storage timed out (get:sb-127-auth-token)'));
    const store = createSessionStore(deps);
    await store.getState().initialise();
    expect(store.getState()).toMatchObject({ loading: false, session: null, me: null });
    expect(warn.mock.calls[0]?.[0]).toBe('session_init_failed');
    warn.mockRestore();
  });

  it('a failing profile load keeps the session and the last profile, marked offline', async () => {
    const { deps } = fakeDeps(session());
    const store = createSessionStore(deps);
    await store.getState().initialise();
    vi.mocked(deps.loadMe).mockRejectedValueOnce(new Error('offline'));
    await store.getState().refreshMe();
    expect(store.getState()).toMatchObject({ offline: true, me });
    expect(store.getState().session).not.toBeNull();
  });
});

describe('signOut', () => {
  it.each<[string, (Error | null)[], string[], boolean]>([
    ['the service answers', [null], ['global'], false],
    ['the global sign-out fails, the local one works', [new Error('Failed to fetch'), null], ['global', 'local'], false],
    ['both need the service, which is gone', [new Error('Failed to fetch'), new Error('Failed to fetch')], ['global', 'local'], true],
  ])('%s', async (_name, answers, scopes, forgets) => {
    const { deps, signOut } = fakeDeps(session());
    for (const error of answers) signOut.mockResolvedValueOnce({ error });
    const store = createSessionStore(deps);
    await store.getState().initialise();
    await store.getState().signOut();
    expect(signOut.mock.calls.map((c) => c[0]?.scope ?? 'global')).toEqual(scopes);
    expect(deps.forgetStoredSession).toHaveBeenCalledTimes(forgets ? 1 : 0);
    expect(store.getState()).toMatchObject({ session: null, me: null });
  });

  it('a sign-out that throws still removes the stored session', async () => {
    const { deps, signOut } = fakeDeps(session());
    signOut.mockRejectedValueOnce(new Error('secure auth storage timed out (delete:sb-127-auth-token)'));
    const store = createSessionStore(deps);
    await store.getState().signOut();
    expect(deps.forgetStoredSession).toHaveBeenCalledTimes(1);
    expect(store.getState().session).toBeNull();
  });
});
