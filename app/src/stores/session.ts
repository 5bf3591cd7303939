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

type AuthPart = Pick<AuthApi, 'getSession' | 'onAuthStateChange' | 'signOut'>;

export interface SessionDeps {
  auth(): AuthPart;
  loadMe(): Promise<MeResponse>;
  debugSession(email: string): void;
  /** Removes the stored session without the service, when the library could not sign out. */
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
        // The library keeps the stored session when its global sign-out does not reach the
        // service; the next start would then sign the user back in. Fall back to the local-only
        // sign-out, and when that too needs the service, remove the stored session directly.
        let signedOut = false;
        try {
          signedOut = !(await deps.auth().signOut()).error;
          if (!signedOut) signedOut = !(await deps.auth().signOut({ scope: 'local' })).error;
        } catch {
          signedOut = false;
        }
        if (!signedOut) await deps.forgetStoredSession();
        set({ session: null, me: null });
      },
      setSession: (session) => set({ session }),
    };
  });
}

export const useSession = createSessionStore();
