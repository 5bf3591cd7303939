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
    revoke: vi.fn(async () => ({ error: null })),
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

// The auth service as the page's sign-out meets it: answering, refusing the connection, or taking
// the request and never answering. The fake library's sign-out asks it first and removes the
// stored session only after an answer, as the real one does.
type Service = 'answers' | 'refuses' | 'hangs';
function serviceCall(service: Service): Promise<{ error: Error | null }> {
  if (service === 'answers') return Promise.resolve({ error: null });
  if (service === 'refuses') return Promise.reject(new TypeError('Load failed'));
  return new Promise(() => {});
}

describe('signOut', () => {
  it.each<[string, Service]>([
    ['the service answers', 'answers'],
    ['the service refuses the connection', 'refuses'],
    ['the service takes the request and never answers', 'hangs'],
  ])('signs out locally at once and asks the service to end the session: %s', async (_name, service) => {
    const revoke = vi.fn((_token: string) => serviceCall(service));
    const { deps, signOut } = fakeDeps(session(), { revoke });
    signOut.mockImplementation(() => serviceCall(service));
    const store = createSessionStore(deps);
    await store.getState().initialise();
    const done = await Promise.race([
      store.getState().signOut().then(() => true),
      new Promise<boolean>((r) => setTimeout(() => r(false), 2000)),
    ]);
    expect(done).toBe(true);
    expect(store.getState()).toMatchObject({ session: null, me: null });
    expect(deps.forgetStoredSession).toHaveBeenCalledTimes(1);
    expect(revoke.mock.calls.map((c) => c[0])).toEqual(['a']);
  });

  it('a refresh that answers after the sign-out signs nobody back in, and its stored session goes', async () => {
    vi.useFakeTimers();
    const { deps, fire } = fakeDeps(session());
    const store = createSessionStore(deps);
    await store.getState().initialise();
    await store.getState().signOut();
    fire('TOKEN_REFRESHED', session());
    await vi.runAllTimersAsync();
    expect(store.getState()).toMatchObject({ session: null, me: null });
    expect(deps.forgetStoredSession).toHaveBeenCalledTimes(2);
    expect(deps.loadMe).toHaveBeenCalledTimes(1); // the one of the start
    fire('SIGNED_IN', session('next@example.com'));
    expect(store.getState().session?.user.email).toBe('next@example.com');
  });

  it('a revocation that throws at once still removes the stored session', async () => {
    const revoke = vi.fn(() => {
      throw new Error('secure auth storage timed out (get:sb-127-auth-token)');
    });
    const { deps } = fakeDeps(session(), { revoke });
    const store = createSessionStore(deps);
    await store.getState().initialise();
    await store.getState().signOut();
    expect(deps.forgetStoredSession).toHaveBeenCalledTimes(1);
    expect(store.getState().session).toBeNull();
  });
});
