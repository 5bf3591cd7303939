// The session store of a window: the auth session, the profile from the product service, whether
// the user still has to go through onboarding, and whether the last profile load failed.
import { create } from 'zustand';
import type { Session } from '@supabase/supabase-js';
import type { SessionView } from '../roles/routes/guards';

export interface SessionState {
  session: Session | null;
  me: SessionView['me'];
  loading: boolean;
  offline: boolean;
  initialise(): Promise<void>;
  refreshMe(): Promise<void>;
  signOut(): Promise<void>;
  setSession(session: Session | null): void;
}

export const useSession = create<SessionState>()((set) => ({
  session: null,
  me: null,
  loading: true,
  offline: false,
  initialise: async () => {
    set({ loading: false });
  },
  refreshMe: async () => {},
  signOut: async () => {
    set({ session: null, me: null });
  },
  setSession: (session) => set({ session }),
}));
