// Which of the main window's four route tables is active. It follows the session store alone, so
// every screen and test can ask the same question the router does.
export type RouteTable = 'loading' | 'signedOut' | 'onboarding' | 'signedIn';

export interface SessionView {
  loading: boolean;
  session: unknown | null;
  me: { profile: { onboarding_completed_at: string | null } } | null;
}

/** True exactly when a profile has been loaded and it carries no onboarding time. */
export function needsOnboarding(me: SessionView['me']): boolean {
  return me !== null && me.profile.onboarding_completed_at === null;
}

export function activeRouteTable(state: SessionView): RouteTable {
  if (state.loading) return 'loading';
  if (state.session === null) return 'signedOut';
  // A profile that failed to load (offline) never holds the user in onboarding.
  if (needsOnboarding(state.me)) return 'onboarding';
  return 'signedIn';
}
