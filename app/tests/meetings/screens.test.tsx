import { afterEach, describe, expect, it, vi } from 'vitest';
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { api } from '../../src/api';
import { ApiError } from '../../src/lib/apiError';
import { HomeScreen } from '../../src/screens/home/HomeScreen';
import { MeetingsScreen } from '../../src/screens/meetings/MeetingsScreen';
import { ProcessingScreen } from '../../src/screens/meetings/ProcessingScreen';
import { MEETING_CACHE_OWNER_KEY } from '../../src/screens/meetings/meetingCache';
import { installStandInShell } from '../support/standInShell';
import { entity, meeting } from './fixtures';
import { renderScreen } from './render';

afterEach(() => vi.restoreAllMocks());

const listOf = (...items: ReturnType<typeof meeting>[]) => ({ items, total: items.length, limit: 50, offset: 0 });
const location = () => screen.getByTestId('location').textContent;

describe('the open guard', () => {
  it.each([
    ['ready', '/meetings/'],
    ['failed', '/processing/'],
    ['recording', '/meetings/'],
  ])('opens a %s meeting at %s', async (status, path) => {
    const m = meeting({ status: status as never, title: 'פגישת צוות' });
    vi.spyOn(api, 'listMeetings').mockResolvedValue(listOf(m));
    const user = userEvent.setup();
    renderScreen([{ path: '/', element: <HomeScreen /> }], '/');
    await user.click(await screen.findByRole('button', { name: /פגישת צוות/ }));
    expect(location()).toBe(path + m.id);
  });

  it('keeps a meeting in processing closed and offers to follow it', async () => {
    const m = meeting({ status: 'transcribing', title: 'בעיבוד' });
    vi.spyOn(api, 'listMeetings').mockResolvedValue(listOf(m));
    const user = userEvent.setup();
    renderScreen([{ path: '/', element: <HomeScreen /> }], '/');
    await user.click(await screen.findByRole('button', { name: /בעיבוד/ }));
    const dialog = screen.getByRole('dialog', { name: 'העיבוד עדיין בעיצומו' });
    expect(location()).toBe('/');
    await user.click(within(dialog).getByRole('button', { name: 'מעקב אחרי העיבוד' }));
    expect(location()).toBe(`/processing/${m.id}`);
  });
});

describe('Home', () => {
  it('asks for six meetings and shows entity, day and untitled rows', async () => {
    const list = vi
      .spyOn(api, 'listMeetings')
      .mockResolvedValue(listOf(meeting({ title: '', entity: { id: 'e', name: 'אקמה', type: 'company' } })));
    renderScreen([{ path: '/', element: <HomeScreen /> }], '/');
    const row = await screen.findByRole('button', { name: /פגישה ללא שם/ });
    expect(row).toHaveTextContent('אקמה');
    expect(list).toHaveBeenCalledWith({ limit: 6 });
  });

  it('shows the empty state with a start button, and the error state with a retry', async () => {
    const list = vi.spyOn(api, 'listMeetings').mockRejectedValueOnce(new ApiError({ code: 'internal_error', status: 500, retryable: true }));
    list.mockResolvedValueOnce(listOf());
    const user = userEvent.setup();
    renderScreen([{ path: '/', element: <HomeScreen /> }], '/');
    await user.click(await screen.findByRole('button', { name: 'ניסיון נוסף' }));
    expect(await screen.findByText('עדיין אין כאן פגישות. התחילו תיעוד או ייבאו הקלטה קיימת.')).toBeInTheDocument();
    expect(screen.getAllByRole('button', { name: 'התחל תיעוד' }).length).toBeGreaterThan(0);
  });
});

describe('the meetings list', () => {
  it('sends every filter at once, resets all but the sort, and names the empty result by the filters', async () => {
    const list = vi.spyOn(api, 'listMeetings').mockResolvedValue(listOf());
    vi.spyOn(api, 'listEntities').mockResolvedValue([entity({ id: 'e-dana', name: 'דנה' })]);
    const user = userEvent.setup();
    renderScreen([{ path: '/meetings', element: <MeetingsScreen /> }], '/meetings');
    expect(await screen.findByText('עדיין אין כאן פגישות')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'איפוס' })).not.toBeInTheDocument();

    await user.selectOptions(screen.getByRole('combobox', { name: 'מיון' }), 'title');
    expect(screen.queryByRole('button', { name: 'איפוס' })).not.toBeInTheDocument();
    await user.type(screen.getByRole('searchbox', { name: 'חיפוש' }), 'תק');
    await user.selectOptions(screen.getByRole('combobox', { name: 'מקור' }), 'teams');
    await screen.findByRole('option', { name: 'דנה' });
    await user.selectOptions(screen.getByRole('combobox', { name: 'אדם או חברה' }), 'e-dana');
    await waitFor(() =>
      expect(list).toHaveBeenLastCalledWith({ limit: 50, sort: 'title', q: 'תק', source: 'teams', entity_id: 'e-dana' }),
    );
    expect(await screen.findByText('לא נמצאו פגישות')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'איפוס' }));
    expect(await screen.findByText('עדיין אין כאן פגישות')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'איפוס' })).not.toBeInTheDocument();
    expect(screen.getByRole('searchbox', { name: 'חיפוש' })).toHaveValue('');
    expect(screen.getByRole('combobox', { name: 'מיון' })).toHaveValue('title');
  });

  it('shows the rows with their cells and deletes a meeting after the confirmation', async () => {
    const m = meeting({ title: 'סקירה רבעונית', is_recovered: true, source: 'google_meet', status: 'ready' });
    const list = vi.spyOn(api, 'listMeetings').mockResolvedValue(listOf(m));
    vi.spyOn(api, 'listEntities').mockResolvedValue([]);
    const del = vi.spyOn(api, 'deleteMeeting').mockResolvedValue({ status: 'deleted' });
    const user = userEvent.setup();
    renderScreen([{ path: '/meetings', element: <MeetingsScreen /> }], '/meetings');
    const row = await screen.findByRole('button', { name: /סקירה רבעונית/ });
    expect(row).toHaveTextContent('שוחזרה');
    expect(row).toHaveTextContent('Google Meet');
    expect(row).toHaveTextContent('30 דקות');
    expect(screen.getByText('פגישות', { selector: '.meetings-count' })).toHaveTextContent('1 פגישות');

    await user.click(screen.getByRole('button', { name: 'פעולות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מחיקה' }));
    const dialog = screen.getByRole('dialog', { name: 'מחיקת הפגישה' });
    const calls = list.mock.calls.length;
    await user.click(within(dialog).getByRole('button', { name: 'מחיקה' }));
    expect(del).toHaveBeenCalledWith(m.id);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    await waitFor(() => expect(list.mock.calls.length).toBeGreaterThan(calls));
  });

  it('keeps the delete confirmation open when the delete fails', async () => {
    vi.spyOn(api, 'listMeetings').mockResolvedValue(listOf(meeting({ title: 'א' })));
    vi.spyOn(api, 'listEntities').mockResolvedValue([]);
    vi.spyOn(api, 'deleteMeeting').mockRejectedValue(new ApiError({ code: 'internal_error', status: 500, retryable: true }));
    const user = userEvent.setup();
    renderScreen([{ path: '/meetings', element: <MeetingsScreen /> }], '/meetings');
    await user.click(await screen.findByRole('button', { name: 'פעולות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מחיקה' }));
    const dialog = screen.getByRole('dialog');
    await user.click(within(dialog).getByRole('button', { name: 'מחיקה' }));
    await waitFor(() => expect(within(dialog).getByRole('button', { name: 'מחיקה' })).toBeEnabled());
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});

describe('the processing screen', () => {
  const status = (over: object) => ({
    status: 'queued',
    stage: null,
    error_code: null,
    error_message_user: null,
    uploads_verified: 0,
    uploads_total: 0,
    ...over,
  });

  it('shows the stages of diarizing and the uploads counted', async () => {
    vi.spyOn(api, 'meetingStatus').mockResolvedValue(status({ status: 'diarizing', uploads_verified: 3, uploads_total: 4 }));
    renderScreen([{ path: '/processing/:id', element: <ProcessingScreen meetingId="m-1" /> }], '/processing/m-1');
    expect(await screen.findByText('מזהה דוברים')).toBeInTheDocument();
    const states = screen.getAllByRole('listitem').map((li) => li.getAttribute('data-state'));
    expect(states).toStrictEqual(['done', 'done', 'active', 'waiting', 'waiting']);
    expect(screen.getByText(/העלאת ההקלטה:/)).toHaveTextContent('העלאת ההקלטה: 3/4');
    expect(screen.getByText('אפשר לסגור את המסך. נודיע כשהפגישה מוכנה.')).toBeInTheDocument();
  });

  it('offers the retry of a failed meeting with the default text, and follows the new status', async () => {
    let current = 'failed';
    vi.spyOn(api, 'meetingStatus').mockImplementation(() => Promise.resolve(status({ status: current })));
    const retry = vi.spyOn(api, 'retryMeeting').mockImplementation(() => {
      current = 'queued';
      return Promise.resolve({ status: 'queued' });
    });
    const user = userEvent.setup();
    renderScreen([{ path: '/processing/:id', element: <ProcessingScreen meetingId="m-1" /> }], '/processing/m-1');
    expect(await screen.findByRole('heading', { name: 'העיבוד נכשל' })).toBeInTheDocument();
    expect(screen.getByRole('alert')).toHaveTextContent('שגיאה בעיבוד. ההקלטה נשמרה ואפשר לנסות שוב.');
    await user.click(screen.getByRole('button', { name: 'ניסיון נוסף' }));
    expect(retry).toHaveBeenCalledWith('m-1');
    expect(await screen.findByRole('heading', { name: 'הפגישה נשמרה' })).toBeInTheDocument();
    expect(screen.getByText('ממתינה לעיבוד')).toBeInTheDocument();
  });

  it('opens a ready meeting from its notice', async () => {
    vi.spyOn(api, 'meetingStatus').mockResolvedValue(status({ status: 'ready' }));
    const user = userEvent.setup();
    renderScreen([{ path: '/processing/:id', element: <ProcessingScreen meetingId="m-1" /> }], '/processing/m-1');
    await user.click(await screen.findByRole('button', { name: 'פתיחת הפגישה' }));
    expect(location()).toBe('/meetings/m-1');
  });
});

describe('the meetings list offline inside the shell', () => {
  it('shows the signed-in owner’s cached meetings as manual recordings without an entity', async () => {
    const { useSession } = await import('../../src/stores/session');
    useSession.setState({ session: { user: { id: 'user-anna' } } as never });
    const cached = {
      meeting_id: 'c-1',
      title: 'פגישה שמורה',
      status: 'ready',
      entity_name: 'אקמה',
      started_at: null,
      cached_summary: null,
      local_session_id: null,
      duration_seconds: 600,
      audio_available: true,
    };
    const shell = installStandInShell('main', {
      get_setting: (args) => (args?.key === MEETING_CACHE_OWNER_KEY ? 'user-anna' : null),
      cached_meetings: () => [cached],
    });
    vi.spyOn(api, 'listMeetings').mockRejectedValue(new ApiError({ code: 'offline', status: 0, retryable: true }));
    vi.spyOn(api, 'listEntities').mockRejectedValue(new ApiError({ code: 'offline', status: 0, retryable: true }));
    try {
      renderScreen([{ path: '/meetings', element: <MeetingsScreen /> }], '/meetings');
      const row = await screen.findByRole('button', { name: /פגישה שמורה/ });
      expect(row).toHaveTextContent('הקלטה ידנית');
      expect(row).not.toHaveTextContent('אקמה');
      expect(row).toHaveTextContent('1 בינו׳ 1970');
      expect(shell.commands('cached_meetings')[0]!.args).toStrictEqual({ limit: 50 });
    } finally {
      useSession.setState({ session: null });
    }
  });
});
