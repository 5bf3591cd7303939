import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import type { Session } from '@supabase/supabase-js';

const auth = vi.hoisted(() => ({
  signUp: vi.fn(),
  signInWithPassword: vi.fn(),
  resend: vi.fn(),
  resetPasswordForEmail: vi.fn(),
  updateUser: vi.fn(),
}));
const api = vi.hoisted(() => ({ acceptLegal: vi.fn(), updateProfile: vi.fn(), me: vi.fn() }));

vi.mock('../src/api/authClient', () => ({
  supabase: { auth },
  secureSessionStorage: { removeItem: vi.fn() },
  sessionStorageKey: () => 'sb-127-auth-token',
}));
vi.mock('../src/api', () => ({ api }));

import { AuthScreen } from '../src/screens/auth/AuthScreen';
import { VerifyEmailScreen } from '../src/screens/auth/VerifyEmailScreen';
import { ResetPasswordScreen } from '../src/screens/auth/ResetPasswordScreen';
import { OnboardingScreen } from '../src/screens/onboarding/OnboardingScreen';
import { useSession } from '../src/stores/session';
import { installStandInShell } from './support/standInShell';

const session = { access_token: 'a', refresh_token: 'r', user: { email: 'dana@example.com' } } as unknown as Session;

function Where() {
  const l = useLocation();
  return <div data-testid="where">{l.pathname}</div>;
}

function renderAt(path: string, element: React.ReactNode, state?: unknown) {
  return render(
    <MemoryRouter initialEntries={[{ pathname: path, state }]}>
      <Routes>
        <Route path="*" element={element} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
}

const initial = useSession.getState();
beforeEach(() => {
  for (const f of [...Object.values(auth), ...Object.values(api)]) f.mockReset();
  useSession.setState(initial, true);
});
afterEach(() => vi.useRealTimers());

describe('AuthScreen', () => {
  it('shows every field message at once with their count, and sends nothing', async () => {
    const user = userEvent.setup();
    renderAt('/signup', <AuthScreen mode="signUp" />);
    await user.type(screen.getByLabelText('דוא"ל'), 'dana@example.c');
    await user.type(screen.getByLabelText('סיסמה'), 'abcdefghij');
    await user.type(screen.getByLabelText('אימות סיסמה'), 'abcdefghik');
    await user.click(screen.getByRole('button', { name: 'יצירת חשבון' }));
    expect(screen.getByText('כתובת הדוא"ל אינה תקינה.')).toBeInTheDocument();
    expect(screen.getByText('הסיסמה קצרה או פשוטה מדי. בחרו לפחות 10 תווים עם אות ומספר.')).toBeInTheDocument();
    expect(screen.getByText('הסיסמאות אינן זהות.')).toBeInTheDocument();
    expect(screen.getByText('יש לאשר את תנאי השימוש ומדיניות הפרטיות.')).toBeInTheDocument();
    expect(document.querySelector('.auth-summary')).toHaveTextContent('יש 4 שגיאות בטופס');
    expect(auth.signUp).not.toHaveBeenCalled();
  });

  it('signs up with the trimmed address and the verify redirect, records the legal versions and goes to verification', async () => {
    auth.signUp.mockResolvedValue({ data: {}, error: null });
    api.acceptLegal.mockRejectedValue(new Error('unauthorized'));
    const user = userEvent.setup();
    renderAt('/signup', <AuthScreen mode="signUp" />);
    await user.type(screen.getByLabelText('דוא"ל'), '  dana@example.com ');
    await user.type(screen.getByLabelText('סיסמה'), 'abcdefghi1');
    await user.type(screen.getByLabelText('אימות סיסמה'), 'abcdefghi1');
    await user.click(screen.getByRole('checkbox'));
    await user.click(screen.getByRole('button', { name: 'יצירת חשבון' }));
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent('/verify-email'));
    expect(auth.signUp).toHaveBeenCalledWith({
      email: 'dana@example.com',
      password: 'abcdefghi1',
      options: { emailRedirectTo: 'tovelin://auth/verify' },
    });
    expect(api.acceptLegal).toHaveBeenCalledWith({
      terms_version: '2026-01-01',
      privacy_version: '2026-01-01',
      recording_notice_version: '2026-01-01',
    });
  });

  it.each<[string, string]>([
    ['Email not confirmed', 'צריך לאמת את כתובת הדוא"ל לפני הכניסה.'],
    ['Invalid login credentials', 'הדוא"ל או הסיסמה אינם נכונים.'],
  ])('a sign-in answered %j shows its own text', async (message, text) => {
    auth.signInWithPassword.mockResolvedValue({ data: { session: null, user: null }, error: { message } });
    const user = userEvent.setup();
    renderAt('/signin', <AuthScreen mode="signIn" />);
    await user.type(screen.getByLabelText('דוא"ל'), 'dana@example.com');
    await user.type(screen.getByLabelText('סיסמה'), 'x');
    await user.click(screen.getByRole('button', { name: 'התחברות' }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByTestId('where')).toHaveTextContent('/signin');
  });

  it.each<[Error, string]>([
    [new TypeError('FAILED TO FETCH'), 'אין חיבור לאינטרנט. בדקו את החיבור ונסו שוב.'],
    [new Error('boom'), 'משהו השתבש. נסו שוב. (boom)'],
  ])('a thrown %s shows %j', async (error, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    auth.signInWithPassword.mockRejectedValue(error);
    const user = userEvent.setup();
    renderAt('/signin', <AuthScreen mode="signIn" />);
    await user.type(screen.getByLabelText('דוא"ל'), 'dana@example.com');
    await user.type(screen.getByLabelText('סיסמה'), 'x');
    await user.click(screen.getByRole('button', { name: 'התחברות' }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(warn.mock.calls[0]?.[0]).toBe('auth_submit_failed');
    warn.mockRestore();
  });

  it('a sign-in sets the session at once and loads the profile without waiting for it', async () => {
    auth.signInWithPassword.mockResolvedValue({ data: { session, user: session.user }, error: null });
    const refreshMe = vi.fn(() => new Promise<void>(() => {}));
    useSession.setState({ refreshMe });
    const user = userEvent.setup();
    renderAt('/signin', <AuthScreen mode="signIn" />);
    await user.type(screen.getByLabelText('דוא"ל'), 'dana@example.com');
    await user.type(screen.getByLabelText('סיסמה'), 'secret');
    await user.click(screen.getByRole('button', { name: 'התחברות' }));
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(/^\/$/));
    expect(useSession.getState().session).toBe(session);
    expect(refreshMe).toHaveBeenCalledTimes(1);
  });
});

describe('the logo', () => {
  it('is on the sign-in card only, not on the verification and reset-request cards', () => {
    const logos = (path: string, element: React.ReactNode) => {
      const { container, unmount } = renderAt(path, element, { email: 'dana@example.com' });
      const n = container.querySelectorAll('img').length;
      unmount();
      return n;
    };
    expect(logos('/signin', <AuthScreen mode="signIn" />)).toBe(1);
    expect(logos('/verify-email', <VerifyEmailScreen />)).toBe(0);
    expect(logos('/reset-password', <ResetPasswordScreen />)).toBe(0);
  });
});

describe('VerifyEmailScreen', () => {
  it('resends once per 60 seconds, counting down, and not at all without an address', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    auth.resend.mockResolvedValue({ data: {}, error: null });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    renderAt('/verify-email', <VerifyEmailScreen />, { email: 'dana@example.com' });
    expect(screen.getByText('dana@example.com')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'שליחה מחדש' }));
    expect(screen.getByText('שלחנו קישור חדש.')).toBeInTheDocument();
    const waiting = screen.getByRole('button', { name: /אפשר לשלוח שוב בעוד/ });
    expect(waiting).toBeDisabled();
    expect(waiting).toHaveTextContent(/בעוד\s*60\s*שניות/);
    await user.click(waiting);
    const tick = () => act(() => void vi.advanceTimersByTime(1_000));
    for (let i = 0; i < 59; i++) tick();
    expect(screen.getByRole('button', { name: /אפשר לשלוח שוב בעוד/ })).toHaveTextContent(/בעוד\s*1\s*שניות/);
    tick();
    await user.click(screen.getByRole('button', { name: 'שליחה מחדש' }));
    expect(auth.resend).toHaveBeenCalledTimes(2);
    expect(auth.resend).toHaveBeenCalledWith({
      type: 'signup',
      email: 'dana@example.com',
      options: { emailRedirectTo: 'tovelin://auth/verify' },
    });
  });

  it('has nothing to resend when reached without an address', async () => {
    const user = userEvent.setup();
    renderAt('/verify-email', <VerifyEmailScreen />);
    await user.click(screen.getByRole('button', { name: 'שליחה מחדש' }));
    expect(auth.resend).not.toHaveBeenCalled();
  });
});

describe('ResetPasswordScreen', () => {
  it('signed out, answers the same whatever the service says', async () => {
    auth.resetPasswordForEmail.mockRejectedValue(new Error('Failed to fetch'));
    const user = userEvent.setup();
    renderAt('/reset-password', <ResetPasswordScreen />);
    await user.type(screen.getByLabelText('דוא"ל'), ' nobody@example.com ');
    await user.click(screen.getByRole('button', { name: 'שליחת קישור' }));
    expect(await screen.findByText('אם קיים חשבון עם הכתובת הזו, שלחנו אליו קישור לאיפוס.')).toBeInTheDocument();
    expect(auth.resetPasswordForEmail).toHaveBeenCalledWith('nobody@example.com', { redirectTo: 'tovelin://auth/reset' });
  });

  it('signed in, chooses a new password under the password rule', async () => {
    useSession.setState({ session });
    auth.updateUser.mockResolvedValue({ data: {}, error: null });
    const user = userEvent.setup();
    renderAt('/reset-password', <ResetPasswordScreen />);
    expect(screen.getByRole('heading', { name: 'בחירת סיסמה חדשה' })).toBeInTheDocument();
    await user.type(screen.getByLabelText('סיסמה חדשה'), 'short1');
    await user.type(screen.getByLabelText('אימות סיסמה'), 'short1');
    await user.click(screen.getByRole('button', { name: 'שמירת הסיסמה' }));
    expect(screen.getByText('הסיסמה קצרה או פשוטה מדי. בחרו לפחות 10 תווים עם אות ומספר.')).toBeInTheDocument();
    expect(auth.updateUser).not.toHaveBeenCalled();
    await user.clear(screen.getByLabelText('סיסמה חדשה'));
    await user.clear(screen.getByLabelText('אימות סיסמה'));
    await user.type(screen.getByLabelText('סיסמה חדשה'), 'longenough7');
    await user.type(screen.getByLabelText('אימות סיסמה'), 'longenough7');
    await user.click(screen.getByRole('button', { name: 'שמירת הסיסמה' }));
    expect(await screen.findByText('הסיסמה עודכנה.')).toBeInTheDocument();
    expect(auth.updateUser).toHaveBeenCalledWith({ password: 'longenough7' });
  });

  it('signed in, tells that the link expired when the session it made has ended', async () => {
    useSession.setState({ session });
    auth.updateUser.mockResolvedValue({ data: {}, error: { message: 'Auth session missing!', status: 401 } });
    const user = userEvent.setup();
    renderAt('/reset-password', <ResetPasswordScreen />);
    await user.type(screen.getByLabelText('סיסמה חדשה'), 'longenough7');
    await user.type(screen.getByLabelText('אימות סיסמה'), 'longenough7');
    await user.click(screen.getByRole('button', { name: 'שמירת הסיסמה' }));
    expect(await screen.findByText('תוקף הקישור פג. בקשו קישור חדש.')).toBeInTheDocument();
  });
});

function withUserAgent(platform: string, run: () => Promise<void>) {
  const original = Object.getOwnPropertyDescriptor(window.navigator, 'platform');
  Object.defineProperty(window.navigator, 'platform', { configurable: true, get: () => platform });
  return run().finally(() => {
    if (original) Object.defineProperty(window.navigator, 'platform', original);
    else delete (window.navigator as unknown as Record<string, unknown>).platform;
  });
}

describe('OnboardingScreen', () => {
  it('keeps the microphone step closed at a peak of exactly 0.005 and opens it above', async () => {
    const peaks = [0.005, 0.0051];
    const standIn = installStandInShell('main', {
      list_audio_devices: (a) => (a!.capture ? [{ id: 'in-1', name: 'Desk mic', is_default: true }] : []),
      test_audio_channel: () => peaks.shift(),
    });
    const user = userEvent.setup();
    renderAt('/', <OnboardingScreen />);
    expect(await screen.findByRole('option', { name: 'Desk mic' })).toBeInTheDocument();
    await user.selectOptions(screen.getByLabelText('בחירת מיקרופון'), 'in-1');
    await user.click(screen.getByRole('button', { name: 'בקשת הרשאה' }));
    expect(await screen.findByText('לא נקלט שמע מהמיקרופון.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'המשך' })).toBeDisabled();
    await user.click(screen.getByRole('button', { name: 'בקשת הרשאה' }));
    expect(await screen.findByText('המיקרופון זמין.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'המשך' })).toBeEnabled();
    expect(standIn.commands('test_audio_channel').map((c) => c.args)).toEqual([
      { channel: 'microphone', deviceId: 'in-1', seconds: 3 },
      { channel: 'microphone', deviceId: 'in-1', seconds: 3 },
    ]);
  });

  it.each<[string, boolean]>([
    ['Win32', true],
    ['MacIntel', true],
    ['Linux x86_64', false],
  ])('a denied microphone on %s offers the privacy settings: %s', (platform, offered) =>
    withUserAgent(platform, async () => {
      installStandInShell('main', {
        test_audio_channel: () => {
          throw { code: 'microphone_denied', hint: null };
        },
      });
      const user = userEvent.setup();
      renderAt('/', <OnboardingScreen />);
      await user.click(screen.getByRole('button', { name: 'בקשת הרשאה' }));
      expect(await screen.findByText('המערכת חוסמת את הגישה למיקרופון. פתחו הגדרות פרטיות ואפשרו גישה.')).toBeInTheDocument();
      expect(screen.getByText('אי אפשר לסיים את ההגדרה בלי גישה למיקרופון.')).toBeInTheDocument();
      expect(screen.queryByRole('button', { name: 'פתיחת הגדרות פרטיות' }) !== null).toBe(offered);
    }),
  );

  async function walkToTheEnd(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByRole('button', { name: 'בקשת הרשאה' }));
    await screen.findByText('המיקרופון זמין.');
    for (let i = 0; i < 6; i++) await user.click(screen.getByRole('button', { name: 'המשך' }));
    expect(screen.getByRole('heading', { name: 'אחריות ויידוע' })).toBeInTheDocument();
    expect(screen.getByText('צריך לאשר כדי להמשיך.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'המשך' })).toBeDisabled();
    await user.click(screen.getByRole('checkbox'));
    await user.click(screen.getByRole('button', { name: 'המשך' }));
    expect(screen.getByRole('heading', { name: 'שיפור המוצר' })).toBeInTheDocument();
  }

  it('finishes in order: the settings, the detection modes, the legal acceptance, the profile, the reload', async () => {
    const order: string[] = [];
    const standIn = installStandInShell('main', {
      test_audio_channel: () => 0.4,
      set_setting: (a) => void order.push(`set_setting ${a!.key}=${a!.value}`),
      set_detection_mode: (a) => void order.push(`set_detection_mode ${a!.platform}=${a!.mode}`),
    });
    api.acceptLegal.mockImplementation(async () => void order.push('acceptLegal'));
    api.updateProfile.mockImplementation(async (b: unknown) => void order.push(`updateProfile ${JSON.stringify(b)}`));
    useSession.setState({ refreshMe: vi.fn(async () => void order.push('refreshMe')) });
    const user = userEvent.setup();
    renderAt('/', <OnboardingScreen />);
    await user.click(screen.getByRole('button', { name: 'בקשת הרשאה' }));
    await screen.findByText('המיקרופון זמין.');
    for (let i = 0; i < 3; i++) await user.click(screen.getByRole('button', { name: 'המשך' }));
    await user.click(screen.getByRole('radio', { name: /אל תזהה פגישות/ }));
    await user.click(screen.getByRole('button', { name: 'המשך' }));
    await user.click(screen.getByRole('checkbox', { name: 'הפעלת Tovelin עם הפעלת המחשב' }));
    await user.click(screen.getByRole('button', { name: 'המשך' }));
    await user.click(screen.getByRole('button', { name: 'המשך' }));
    await user.click(screen.getByRole('checkbox'));
    await user.click(screen.getByRole('button', { name: 'המשך' }));
    await user.click(screen.getByRole('checkbox', { name: 'שליחת נתוני שימוש אנונימיים' }));
    await user.click(screen.getByRole('button', { name: 'סיום ההגדרה' }));
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(/^\/$/));
    expect(order).toEqual([
      'set_setting audio.microphone=',
      'set_setting audio.output=',
      'set_setting general.autostart=false',
      'set_detection_mode zoom=off',
      'set_detection_mode google_meet=off',
      'set_detection_mode teams=off',
      'acceptLegal',
      'updateProfile {"onboarding_completed":true,"analytics_enabled":true}',
      'refreshMe',
    ]);
    expect(standIn.commands('test_audio_channel')[0]!.args).toEqual({ channel: 'microphone', seconds: 3 });
  });

  it('stops at the legal acceptance while the service is unreachable, and repeats everything on the next press', async () => {
    const standIn = installStandInShell('main', { test_audio_channel: () => 0.4 });
    api.acceptLegal.mockRejectedValueOnce(new Error('offline')).mockResolvedValue(undefined);
    api.updateProfile.mockResolvedValue(undefined);
    useSession.setState({ refreshMe: vi.fn(async () => {}) });
    const user = userEvent.setup();
    renderAt('/onboarding-path', <OnboardingScreen />);
    await walkToTheEnd(user);
    await user.click(screen.getByRole('button', { name: 'סיום ההגדרה' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'סיום ההגדרה' })).toBeEnabled());
    expect(api.updateProfile).not.toHaveBeenCalled();
    expect(screen.getByTestId('where')).toHaveTextContent('/onboarding-path');
    expect(standIn.commands('set_setting')).toHaveLength(3);
    await user.click(screen.getByRole('button', { name: 'סיום ההגדרה' }));
    await waitFor(() => expect(screen.getByTestId('where')).toHaveTextContent(/^\/$/));
    expect(standIn.commands('set_setting')).toHaveLength(6);
    expect(api.acceptLegal).toHaveBeenCalledTimes(2);
  });
});
