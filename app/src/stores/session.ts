// The session store of a window: the auth session, the profile from the product service, whether
// the user still has to go through onboarding (see roles/routes/guards.ts), and whether the last
// profile load failed. Staying signed in while offline keeps the local library and any recording
// working; only the profile is missing then.
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import type { AuthChangeEvent, Session } from '@supabase/supabase-js';
import type { MeResponse } from '@tovelin/shared-types';
import { api } from '../api';
import { secureSessionStorage, sessionStorageKey, supabase, type AuthApi } from '../api/authClient';
import { enableDebugSession } from '../lib/debug';

export interface SessionState {
  session: Session | null;
  me: MeResponse | null;
  loading: boolean;
  offline: boolean;
  initialise(): Promise<void>;
  refreshMe(): Promise<void>;
  signOut(): Promise<void>;
  setSession(session: Session | null): void;
}

type AuthPart = Pick<AuthApi, 'getSession' | 'onAuthStateChange'>;

export interface SessionDeps {
  auth(): AuthPart;
  loadMe(): Promise<MeResponse>;
  debugSession(email: string): void;
  /** Asks the auth service to end the session of this access token on every device. */
  revoke(accessToken: string): Promise<unknown>;
  /** Removes the stored session, without the service. */
  forgetStoredSession(): Promise<void>;
}

async function forgetStoredSession(): Promise<void> {
  const key = sessionStorageKey();
  for (const k of [key, `${key}-code-verifier`, `${key}-user`]) {
    await secureSessionStorage.removeItem(k).catch(() => {});
  }
}

const defaultDeps: SessionDeps = {
  auth: () => supabase.auth,
  loadMe: () => api.me(),
  debugSession: (email) => void enableDebugSession(email).catch(() => {}),
  // The bare logout call: unlike the library's sign-out it leaves the stored session alone, so an
  // answer that comes late cannot remove the session of whoever has signed in since.
  revoke: (accessToken) => supabase.auth.admin.signOut(accessToken, 'global'),
  forgetStoredSession,
};

export function createSessionStore(deps: SessionDeps = defaultDeps): UseBoundStore<StoreApi<SessionState>> {
  let started: Promise<void> | undefined;

  return create<SessionState>()((set, get) => {
    const debugFor = (session: Session | null) => {
      const email = session?.user?.email;
      if (email) deps.debugSession(email);
    };

    const onAuthChange = (event: AuthChangeEvent, session: Session | null) => {
      // The library holds its lock while this runs; any call back into it (a profile load asks
      // for the access token) would wait for that lock for ever. So this only sets state and
      // schedules the rest.
      if (event === 'INITIAL_SESSION') return; // loaded by initialise itself
      if (event === 'TOKEN_REFRESHED' && !get().session) {
        // A refresh that was under way when the user signed out, answered since: it signs nobody
        // back in, and the session it stored goes too.
        setTimeout(() => void deps.forgetStoredSession(), 0);
        return;
      }
      set({ session });
      if (!session) {
        set({ me: null });
        return;
      }
      debugFor(session);
      // A new access token changes nothing in the profile; reloading it on every refresh would turn
      // a short-lived token into a loop of refreshes and profile loads.
      if (event === 'TOKEN_REFRESHED') return;
      setTimeout(() => void get().refreshMe(), 0);
    };

    const initialise = async () => {
      try {
        const { data, error } = await deps.auth().getSession();
        if (error) throw error;
        const session = data.session;
        set({ session });
        debugFor(session);
        deps.auth().onAuthStateChange(onAuthChange);
        if (session) await get().refreshMe();
      } catch (e) {
        console.warn('session_init_failed', e);
        set({ session: null, me: null });
      } finally {
        set({ loading: false });
      }
    };

    return {
      session: null,
      me: null,
      loading: true,
      offline: false,
      // Once per page, however often the root mounts.
      initialise: () => (started ??= initialise()),
      refreshMe: async () => {
        try {
          const me = await deps.loadMe();
          set({ me, offline: false });
        } catch {
          set({ offline: true });
        }
      },
      signOut: async () => {
        // Signing out never waits on the service: the library's sign-out (either scope) asks it
        // first and removes the stored session only once it has answered, and a service that takes
        // the request and never answers would keep the user signed in for as long as it hangs.
        // So the service is asked to end the session and not waited for; the stored session is
        // removed here, and the page is signed out as soon as that is done.
        const token = get().session?.access_token;
        if (token) void (async () => deps.revoke(token))().catch(() => {});
        await deps.forgetStoredSession();
        set({ session: null, me: null });
      },
      setSession: (session) => set({ session }),
    };
  });
}

export const useSession = createSessionStore();
