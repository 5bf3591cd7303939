import { afterEach, describe, expect, it, vi } from 'vitest';
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { api } from '../src/api';
import { ApiError } from '../src/lib/apiError';
import { SettingsScreen } from '../src/screens/settings/SettingsScreen';
import { DeleteAccountScreen } from '../src/screens/settings/DeleteAccountScreen';
import { useSession } from '../src/stores/session';
import { installStandInShell, type StandIn } from './support/standInShell';
import { renderScreen } from './meetings/render';

afterEach(() => {
  delete window.__TOVELIN__;
  vi.restoreAllMocks();
});

const renderSettings = (section?: string) =>
  renderScreen(
    [
      { path: '/settings', element: <SettingsScreen /> },
      { path: '/delete-account', element: <DeleteAccountScreen /> },
    ],
    section === undefined ? '/settings' : `/settings?section=${section}`,
  );

const switchNamed = (name: string) => screen.getByRole('switch', { name: new RegExp(name) });

describe('the general section', () => {
  it('shows the defaults while nothing is stored, then follows the real login item', async () => {
    let answerLoginItem: (enabled: boolean) => void = () => {};
    const stand = installStandInShell('main', { get_setting: () => null });
    stand.shell.autostart.isEnabled = () => new Promise((resolve) => (answerLoginItem = resolve));
    renderSettings();

    expect(switchNamed('הפעלת Tovelin')).toHaveAttribute('aria-checked', 'true');
    expect(switchNamed('פתיחה ממוזערת')).toHaveAttribute('aria-checked', 'false');
    expect(switchNamed('סגירת החלון')).toHaveAttribute('aria-checked', 'true');
    expect(switchNamed('התראות מערכת')).toHaveAttribute('aria-checked', 'true');
    expect(switchNamed('הסתרת שמות')).toHaveAttribute('aria-checked', 'true');

    answerLoginItem(false);
    await waitFor(() => expect(switchNamed('הפעלת Tovelin')).toHaveAttribute('aria-checked', 'false'));
    await waitFor(() =>
      expect(stand.commands('set_setting').map((c) => c.args)).toContainEqual({ key: 'general.autostart', value: 'false' }),
    );
  });

  it('shows a stored value, stores a change before saying it is saved, and stays quiet when the store fails', async () => {
    let failStore = false;
    const stand = installStandInShell('main', {
      get_setting: (args) => (args?.key === 'general.closeToTray' ? 'false' : null),
      set_setting: () => {
        if (failStore) throw { code: 'storage', hint: null };
        return null;
      },
    });
    const user = userEvent.setup();
    renderSettings('general');
    await waitFor(() => expect(switchNamed('סגירת החלון')).toHaveAttribute('aria-checked', 'false'));

    await user.click(switchNamed('סגירת החלון'));
    expect(await screen.findByRole('status')).toHaveTextContent('נשמר');
    expect(stand.commands('set_setting').map((c) => c.args)).toContainEqual({ key: 'general.closeToTray', value: 'true' });

    await user.click(screen.getByRole('button', { name: 'סגירה' }));
    failStore = true;
    await user.click(switchNamed('פתיחה ממוזערת'));
    expect(switchNamed('פתיחה ממוזערת')).toHaveAttribute('aria-checked', 'true');
    await waitFor(() =>
      expect(stand.commands('set_setting').map((c) => c.args)).toContainEqual({ key: 'general.startMinimized', value: 'true' }),
    );
    expect(screen.queryByText('נשמר')).toBeNull();
  });

  it('says something went wrong when the login item cannot be changed, and does not store the setting', async () => {
    const stand = installStandInShell('main', { get_setting: () => null });
    stand.shell.autostart.isEnabled = () => new Promise(() => {});
    stand.shell.autostart.disable = () => Promise.reject(new Error('no autostart folder'));
    const user = userEvent.setup();
    renderSettings();
    await user.click(switchNamed('הפעלת Tovelin'));
    expect(await screen.findByRole('alert')).toHaveTextContent('משהו השתבש.');
    expect(stand.commands('set_setting')).toHaveLength(0);
  });

  it('does not name Windows for the system theme on other systems', () => {
    renderSettings('general');
    const system = screen.getByRole('radio', { name: /לפי הגדרות/ });
    expect(system.getAttribute('title')).toBe('ערכת נושא לפי הגדרות המערכת');
  });
});

describe('the section list', () => {
  it('shows only the list for a section that does not exist', () => {
    renderSettings('nothing');
    expect(screen.getAllByRole('button', { name: /^(כללי|הקלטה|זיהוי פגישות|אודיו|שמירה ופרטיות|חשבון|אודות)$/ })).toHaveLength(7);
    expect(screen.queryByRole('heading', { level: 2 })).toBeNull();
  });
});

describe('the audio test', () => {
  it.each([
    ['microphone', 'מיקרופון · בדיקת שמע', () => 0.5, 'המיקרופון זמין.'],
    ['microphone', 'מיקרופון · בדיקת שמע', () => 0.008, 'לא נקלט שמע מהמיקרופון.'],
    ['system', 'אודיו מחשב · בדיקת שמע', () => 0.02, 'אודיו המחשב נקלט.'],
    ['system', 'אודיו מחשב · בדיקת שמע', () => 0.01, 'לא נקלט אודיו מהמחשב.'],
    [
      'system',
      'אודיו מחשב · בדיקת שמע',
      () => {
        throw { code: 'device_unavailable', hint: null };
      },
      'לא נקלט אודיו מהמחשב.',
    ],
  ])('reports the %s channel alone (%#)', async (channel, button, answer, text) => {
    const stand = installStandInShell('main', {
      get_setting: (args) => (args?.key === 'audio.microphone' ? 'mic-2' : null),
      list_audio_devices: (args) =>
        args?.capture ? [{ id: 'mic-2', name: 'USB Mic', is_default: false }] : [{ id: 'spk-1', name: 'Speakers', is_default: true }],
      test_audio_channel: () => answer(),
    });
    const user = userEvent.setup();
    renderSettings('audio');
    await waitFor(() => expect(screen.getByRole('combobox', { name: 'מיקרופון' })).toHaveValue('mic-2'));
    await user.click(screen.getByRole('button', { name: button }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryByText('שני הערוצים נקלטים.')).toBeNull();
    const call = stand.commands('test_audio_channel')[0]!;
    expect(call.args).toEqual(channel === 'microphone' ? { channel, deviceId: 'mic-2', seconds: 3 } : { channel, seconds: 3 });
  });
});

describe('deleting all local audio', () => {
  const chunk = (meeting: string, sequence: number) => ({ queue_id: `q${meeting}${sequence}`, chunk_id: 'c', meeting_id: meeting, channel: 'microphone', sha256: '', sequence, size_bytes: 1, duration_ms: 8000, start_ms: 0, attempt_count: 0 });
  const registration = (id: string) => ({ session: { id }, attempt_count: 1 });

  interface QueuedItem {
    /** The recording the item belongs to. */
    recording: string;
    kind: 'upload' | 'registration';
    /** Its retry time has come, so the due lists offer it. */
    due: boolean;
  }

  // The native queue as the screen sees it: the due lists offer only what is due, the count
  // covers every recording still to send.
  const queue = (items: QueuedItem[]) => ({
    pending_uploads: () => items.filter((i) => i.kind === 'upload' && i.due).map((i, n) => chunk(i.recording, n)),
    pending_meeting_registrations: () => items.filter((i) => i.kind === 'registration' && i.due).map((i) => registration(i.recording)),
    count_undelivered_recordings: () => ({ recordings: new Set(items.map((i) => i.recording)).size, discards: 0 }),
  });

  const confirmOnce = async (user: ReturnType<typeof userEvent.setup>) => {
    await user.click(screen.getByRole('button', { name: 'מחיקת כל האודיו המקומי' }));
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'מחיקה' }));
  };

  it('asks again, naming the recordings that would be lost, while uploads are pending', async () => {
    const stand = installStandInShell('main', {
      local_storage_usage: () => 5 * 1024 * 1024,
      ...queue([
        { recording: 'm1', kind: 'upload', due: true },
        { recording: 'm1', kind: 'upload', due: true },
        { recording: 'm2', kind: 'upload', due: true },
      ]),
      delete_all_local_audio: () => 12,
    });
    const user = userEvent.setup();
    renderSettings('privacy');
    expect(await screen.findByText('5.0 MB')).toHaveAttribute('dir', 'ltr');

    await confirmOnce(user);
    const second = await screen.findByRole('dialog', { name: 'יש הקלטות שעוד לא הועלו' });
    expect(second).toHaveTextContent('האודיו של 2 הקלטות עוד לא הועלה');
    expect(stand.commands('delete_all_local_audio')).toHaveLength(0);

    await user.click(within(second).getByRole('button', { name: 'מחיקה' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(stand.commands('delete_all_local_audio')).toHaveLength(1);
    expect(screen.getByText(/נפח בשימוש:/)).toHaveTextContent('נפח בשימוש: 0 B');
    // The size is its own left-to-right span, so that its unit stays after the number.
    expect(screen.getByText('0 B')).toHaveAttribute('dir', 'ltr');
    expect(screen.getByRole('status')).toHaveTextContent('נשמר');
  });

  const unreadable = () => {
    throw { code: 'database_failure', hint: null };
  };

  it.each([
    [
      'recordings whose next try is not due yet',
      queue([
        { recording: 'm1', kind: 'upload', due: false },
        { recording: 's2', kind: 'registration', due: false },
        { recording: 's3', kind: 'registration', due: true },
      ]),
      'האודיו של 3 הקלטות עוד לא הועלה',
    ],
    [
      'a count that cannot be read',
      { ...queue([]), count_undelivered_recordings: unreadable, pending_uploads: unreadable, pending_meeting_registrations: unreadable },
      'ייתכן שהאודיו של חלק מההקלטות עוד לא הועלה',
    ],
  ])('asks again for %s, and cancelling deletes nothing', async (_name, handlers, text) => {
    const stand = installStandInShell('main', { ...handlers, delete_all_local_audio: () => 1 });
    const user = userEvent.setup();
    renderSettings('privacy');
    await confirmOnce(user);
    const second = await screen.findByRole('dialog', { name: 'יש הקלטות שעוד לא הועלו' });
    expect(second).toHaveTextContent(text);
    await user.click(within(second).getByRole('button', { name: 'ביטול' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(stand.commands('delete_all_local_audio')).toHaveLength(0);
  });

  it('deletes at the first confirmation when nothing waits, and keeps the dialog open on failure', async () => {
    const stand = installStandInShell('main', {
      ...queue([]),
      delete_all_local_audio: () => {
        throw { code: 'io', hint: null };
      },
    });
    const user = userEvent.setup();
    renderSettings('privacy');
    await confirmOnce(user);
    await waitFor(() => expect(stand.commands('delete_all_local_audio')).toHaveLength(1));
    expect(screen.getByRole('dialog', { name: 'מחיקת כל האודיו המקומי' })).toBeInTheDocument();
  });
});

describe('account deletion', () => {
  it.each([
    ['a wrong password', new ApiError({ code: 'forbidden', status: 403, retryable: false }), 'הדוא"ל או הסיסמה אינם נכונים.'],
    ['no connection', new ApiError({ code: 'offline', status: 0, retryable: true }), 'אין חיבור לאינטרנט. בדקו את החיבור ונסו שוב.'],
    ['a server failure', new ApiError({ code: 'internal_error', status: 500, retryable: true }), 'משהו השתבש. נסו שוב.'],
  ])('names %s under the password and leaves the local data alone', async (_name, error, text) => {
    const stand: StandIn = installStandInShell('main');
    const remove = vi.spyOn(api, 'deleteAccount').mockRejectedValue(error);
    const user = userEvent.setup();
    renderScreen([{ path: '/delete-account', element: <DeleteAccountScreen /> }], '/delete-account');
    await user.click(screen.getByRole('button', { name: 'הבנתי, להמשך' }));
    const final = screen.getByRole('button', { name: 'מחיקת החשבון לצמיתות' });
    await user.type(screen.getByRole('textbox', { name: 'מחיקה' }), 'מחיקה ');
    await user.type(screen.getByLabelText('הסיסמה שלכם'), 'secret 1');
    expect(screen.getByText('הטקסט אינו תואם.')).toBeInTheDocument();
    expect(final).toBeDisabled();
    await user.type(screen.getByRole('textbox', { name: 'מחיקה' }), '{Backspace}');
    expect(final).toBeEnabled();
    await user.click(final);
    expect(remove).toHaveBeenCalledWith({ confirmation: 'מחיקה', password: 'secret 1' });
    await waitFor(() => expect(screen.getByLabelText('הסיסמה שלכם')).toHaveAccessibleDescription(expect.stringContaining(text)));
    expect(stand.commands('wipe_local_data')).toHaveLength(0);
  });
});

describe('detection and retention choices', () => {
  it('shows ask for a platform without a stored mode, and hands a choice to the native side', async () => {
    const stand = installStandInShell('main', {
      get_setting: (args) => (args?.key === 'detection.teams' ? 'off' : null),
    });
    const user = userEvent.setup();
    renderSettings('detection');
    const group = (name: string) => screen.getByRole('radiogroup', { name });
    await waitFor(() => expect(within(group('Microsoft Teams')).getByRole('radio', { name: /אל תזהה/ })).toBeChecked());
    expect(within(group('Zoom')).getByRole('radio', { name: /שאל אותי/ })).toBeChecked();
    await user.click(within(group('Google Meet')).getByRole('radio', { name: /התחל אוטומטית/ }));
    expect(within(group('Google Meet')).getByRole('radio', { name: /התחל אוטומטית/ })).toBeChecked();
    expect(stand.commands('set_detection_mode').map((c) => c.args)).toEqual([{ platform: 'google_meet', mode: 'automatic' }]);
  });

  it('stores "0" for never deleting local audio', async () => {
    const stand = installStandInShell('main');
    const user = userEvent.setup();
    renderSettings('privacy');
    await user.selectOptions(screen.getByRole('combobox', { name: 'מחיקת אודיו מקומי אחרי' }), 'לא למחוק אוטומטית');
    await waitFor(() =>
      expect(stand.commands('set_setting').map((c) => c.args)).toContainEqual({ key: 'privacy.retentionDays', value: '0' }),
    );
  });
});

describe('a completed account deletion', () => {
  it('wipes the local data before signing out, then goes to the sign-in screen', async () => {
    const order: string[] = [];
    installStandInShell('main', { wipe_local_data: () => void order.push('wipe') });
    vi.spyOn(api, 'deleteAccount').mockResolvedValue({ status: 'ok' } as never);
    const signOut = useSession.getState().signOut;
    useSession.setState({ signOut: async () => void order.push('signOut') });
    try {
      const user = userEvent.setup();
      renderScreen([{ path: '/delete-account', element: <DeleteAccountScreen /> }], '/delete-account');
      await user.click(screen.getByRole('button', { name: 'הבנתי, להמשך' }));
      await user.type(screen.getByRole('textbox', { name: 'מחיקה' }), 'מחיקה');
      await user.type(screen.getByLabelText('הסיסמה שלכם'), 'secret 1');
      await user.click(screen.getByRole('button', { name: 'מחיקת החשבון לצמיתות' }));
      await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent('/signin'));
      expect(order).toEqual(['wipe', 'signOut']);
    } finally {
      useSession.setState({ signOut });
    }
  });
});
