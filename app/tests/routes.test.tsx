import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { Session } from '@supabase/supabase-js';
import type { MeResponse } from '@tovelin/shared-types';
import { App } from '../src/roles/App';
import { NAV_ITEMS, navItemActive } from '../src/roles/Layout';
import { activeRouteTable, type RouteTable, type SessionView } from '../src/roles/routes/guards';
import { useSession } from '../src/stores/session';

const fakeSession = { access_token: 'a', refresh_token: 'r', user: { email: 'dana@example.com' } } as unknown as Session;
const profile = (onboarding: string | null) => ({ profile: { onboarding_completed_at: onboarding } }) as MeResponse;

describe('route guards', () => {
  it.each<[string, RouteTable, SessionView]>([
    ['still loading, whatever else is known', 'loading', { loading: true, session: fakeSession, me: profile(null) }],
    ['no session', 'signedOut', { loading: false, session: null, me: null }],
    ['no session but a stale profile', 'signedOut', { loading: false, session: null, me: profile(null) }],
    ['profile without an onboarding time', 'onboarding', { loading: false, session: fakeSession, me: profile(null) }],
    ['onboarded profile', 'signedIn', { loading: false, session: fakeSession, me: profile('2026-01-02T10:00:00+00:00') }],
    ['profile not loaded (offline)', 'signedIn', { loading: false, session: fakeSession, me: null }],
  ])('%s → %s', (_name, table, view) => {
    expect(activeRouteTable(view)).toBe(table);
  });
});

describe('navigation items', () => {
  it.each<[string, string[]]>([
    ['/', ['/']],
    ['/meetings', ['/meetings']],
    ['/meetings/abc', ['/meetings']],
    ['/meetingsx', []],
    ['/entities/1', ['/entities']],
    ['/settings', ['/settings']],
    ['/import', []],
  ])('at %s the active items are %j', (path, active) => {
    expect(NAV_ITEMS.filter((i) => navItemActive(i, path)).map((i) => i.to)).toEqual(active);
  });
});

function Where() {
  const l = useLocation();
  const how = useNavigationType();
  return (
    <>
      <div data-testid="where">{l.pathname + l.search}</div>
      <div data-testid="how">{how}</div>
    </>
  );
}

function renderAt(path: string) {
  // The screens behind the routes read the window's query cache, as under the page's bootstrap.
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={['/start', path]} initialIndex={1}>
        <App />
        <Where />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

function signIn(me: MeResponse | null) {
  useSession.setState({ loading: false, session: fakeSession, me, offline: false, initialise: async () => {} });
}

const initial = useSession.getState();
beforeEach(() => useSession.setState(initial, true));
afterEach(() => useSession.setState(initial, true));

describe('route tables of the main window', () => {
  it('shows only the spinner while the session loads', () => {
    useSession.setState({ loading: true, initialise: async () => {} });
    renderAt('/meetings');
    expect(screen.getByRole('status')).toHaveTextContent('טוען...');
    expect(screen.queryByRole('navigation')).not.toBeInTheDocument();
  });

  it('sends a signed-out meeting path to /signin, replacing the history entry', async () => {
    useSession.setState({ loading: false, session: null, initialise: async () => {} });
    renderAt('/meetings/abc');
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent('/signin'));
    expect(screen.getByTestId('how')).toHaveTextContent('REPLACE');
    expect(screen.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' })).toBeInTheDocument();
  });

  it('shows onboarding on every path while the profile has no onboarding time', () => {
    signIn(profile(null));
    renderAt('/settings');
    expect(document.querySelector('.onboarding-progress')).toHaveTextContent('שלב 1 מתוך 8');
    expect(screen.getByRole('heading', { name: 'הרשאת מיקרופון' })).toBeInTheDocument();
    expect(screen.queryByRole('navigation')).not.toBeInTheDocument();
  });

  it('signed in, sends a retired search path to /meetings and shows unknown paths inside the frame', async () => {
    signIn(profile('2026-01-02T10:00:00+00:00'));
    const view = renderAt('/global-search');
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(/^\/meetings$/));
    expect(screen.getByTestId('how')).toHaveTextContent('REPLACE');
    view.unmount();
    renderAt('/nowhere');
    expect(screen.getByRole('heading', { name: 'הדף לא נמצא' })).toBeInTheDocument();
    expect(screen.getByRole('navigation', { name: 'ניווט ראשי' })).toBeInTheDocument();
  });

  it('signed in, opens the page the shell loads (/index.html) at home', async () => {
    signIn(profile('2026-01-02T10:00:00+00:00'));
    renderAt('/index.html');
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(/^\/$/));
    expect(screen.getByTestId('how')).toHaveTextContent('REPLACE');
  });

  it('keeps the reset screen reachable after a reset link has signed the user in', () => {
    signIn(profile('2026-01-02T10:00:00+00:00'));
    renderAt('/reset-password');
    expect(screen.queryByRole('heading', { name: 'הדף לא נמצא' })).not.toBeInTheDocument();
    expect(screen.getByRole('navigation', { name: 'ניווט ראשי' })).toBeInTheDocument();
  });

  it('switches to the sign-in table at once when the session goes', async () => {
    signIn(profile('2026-01-02T10:00:00+00:00'));
    renderAt('/meetings');
    act(() => useSession.setState({ session: null, me: null }));
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent('/signin'));
  });
});

describe('Layout', () => {
  const setWidth = (w: number) => {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: w });
    window.dispatchEvent(new Event('resize'));
  };

  it('is a rail below 1,180 px and expanded from 1,180 px; the toggle flips it until the next resize', async () => {
    signIn(profile('2026-01-02T10:00:00+00:00'));
    setWidth(1179);
    renderAt('/');
    const nav = screen.getByRole('navigation', { name: 'ניווט ראשי' });
    const frame = nav.parentElement!;
    expect(frame.style.getPropertyValue('--app-sidebar-width')).toBe('68px');
    expect(screen.getByRole('button', { name: 'הרחבת התפריט' })).toBeInTheDocument();
    act(() => setWidth(1180));
    expect(frame.style.getPropertyValue('--app-sidebar-width')).toBe('252px');
    expect(screen.getByText('Tovelin')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'כיווץ התפריט' }));
    expect(frame.style.getPropertyValue('--app-sidebar-width')).toBe('68px');
    act(() => setWidth(1300));
    expect(frame.style.getPropertyValue('--app-sidebar-width')).toBe('252px');
  });

  it('puts the skip link first, marks the active item and sends the profile button to the account section', async () => {
    signIn(profile('2026-01-02T10:00:00+00:00'));
    setWidth(1280);
    renderAt('/meetings/42');
    const links = screen.getAllByRole('link');
    expect(links[0]).toHaveTextContent('דילוג לתוכן');
    expect(screen.getByRole('link', { name: 'פגישות' })).toHaveAttribute('aria-current', 'page');
    expect(screen.getByRole('link', { name: 'בית' })).not.toHaveAttribute('aria-current');
    expect(document.getElementById('main')).toHaveAttribute('tabindex', '-1');
    await userEvent.click(screen.getByRole('button', { name: 'פרופיל' }));
    expect(screen.getByTestId('where')).toHaveTextContent('/settings?section=account');
  });

  it('shows the offline banner while the profile load failed', () => {
    signIn(null);
    useSession.setState({ offline: true });
    renderAt('/');
    expect(screen.getByText('מציגים את המידע השמור במחשב. פעולות שדורשות חיבור ימתינו.')).toBeInTheDocument();
  });
});
