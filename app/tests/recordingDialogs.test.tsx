import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ReactNode } from 'react';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { RecordingSnapshot, RecoverableSession } from '../src/lib/bridge';
import { ApiError } from '../src/lib/apiError';
import { installStandInShell, type StandIn } from './support/standInShell';
import { recordingSnapshot } from './support/recordingSnapshot';

const apiMock = vi.hoisted(() => ({
  createMeeting: vi.fn(),
  discardMeeting: vi.fn(),
  trackEvent: vi.fn(),
  listEntities: vi.fn(),
  createEntity: vi.fn(),
}));
vi.mock('../src/api', () => ({ api: apiMock }));

import { bindMeetingQueryClient, queryKeys } from '../src/lib/meetingQueries';
import { useRecording } from '../src/stores/recording';
import { useSession } from '../src/stores/session';
import {
  RecordingOverlays,
  pickRecoverySession,
  prepareQuit,
  resetRecoveryOffers,
  useRecordingWindowEffects,
} from '../src/roles/routes/recordingFrame';
import { RecordingIndicator, silenceWarning } from '../src/screens/recording/RecordingIndicator';
import { RecoveryPrompt, recoveryChannelsText, recoveryDurationText } from '../src/screens/recording/RecoveryPrompt';
import { StartRecordingDialog, startErrorText } from '../src/screens/recording/StartRecordingDialog';

function snapshot(over: Partial<RecordingSnapshot> = {}): RecordingSnapshot {
  return recordingSnapshot({ session_id: 'running', started_at: new Date(Date.now() - 125_000).toISOString(), ...over });
}

function recoverable(id: string, over: Partial<RecoverableSession> = {}): RecoverableSession {
  return {
    session: { id, state: 'recording', title: '', source: 'manual', started_wall_time: '2026-03-01T08:30:00+00:00', server_meeting_id: null, recovered: false },
    chunks: [],
    valid_chunks: 3,
    corrupt_chunks: 0,
    duration_seconds: 24,
    channels: ['microphone', 'system'],
    ...over,
  };
}

const initial = useRecording.getState();
let stand: StandIn;
let native: RecordingSnapshot;

function Where() {
  return <output data-testid="path">{useLocation().pathname}</output>;
}

function wrap(children: ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return (
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={['/meetings']}>
        <Routes>
          <Route path="*" element={<>{children}<Where /></>} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>
  );
}

beforeEach(() => {
  for (const f of Object.values(apiMock)) f.mockReset();
  apiMock.createMeeting.mockResolvedValue({ id: 'm-1' });
  apiMock.discardMeeting.mockResolvedValue({});
  apiMock.trackEvent.mockResolvedValue(undefined);
  apiMock.listEntities.mockResolvedValue([{ id: 'e-1', name: 'Dana' }]);
  native = snapshot({ state: 'idle', session_id: null });
  stand = installStandInShell('main', {
    recording_snapshot: () => native,
    start_recording: () => {
      native = snapshot({ session_id: 'new' });
      return 'new';
    },
    find_recoverable_sessions: () => [],
    discard_recording: () => ({ session_id: 'running', meeting_id: null, duration_seconds: 3, chunk_count: 0 }),
    stop_recording: () => ({ session_id: 'running', meeting_id: null, duration_seconds: 3, chunk_count: 0 }),
  });
});

afterEach(() => {
  act(() => {
    useRecording.getState().stopPolling();
  });
  useRecording.setState(initial, true);
});

describe('texts chosen from codes and counts', () => {
  it.each([
    ['already_recording', 'כבר יש תיעוד פעיל.'],
    ['microphone_denied', 'המערכת חוסמת את הגישה למיקרופון. פתחו הגדרות פרטיות ואפשרו גישה.'],
    ['disk_full', 'אין מספיק מקום פנוי בדיסק כדי להתחיל תיעוד.'],
    ['audio_unavailable', 'המיקרופון אינו זמין.'],
    ['no_output_device', 'לא זוהה אודיו מהמחשב.'],
    ['offline', 'לא הצלחנו להתחיל את התיעוד.'],
  ])('a start refused with %s reads "%s"', (code, text) => {
    expect(startErrorText(code)).toBe(text);
  });

  it.each([
    [{ microphone_silent_seconds: 45, system_silent_seconds: 45 }, null],
    [{ microphone_silent_seconds: 46, system_silent_seconds: 90 }, 'לא נקלט שמע בערוץ מיקרופון כבר 90 שניות.'],
    [{ system_silent_seconds: 50 }, 'לא נקלט שמע בערוץ אודיו מחשב כבר 50 שניות.'],
  ])('silence %o gives %s', (over, text) => {
    expect(silenceWarning(snapshot(over))).toBe(text);
  });

  it.each([
    [['microphone', 'system'], 'מיקרופון ואודיו מהמחשב'],
    [['microphone'], 'מיקרופון'],
    [['system'], 'אודיו מהמחשב'],
    [[], '—'],
  ])('channels %o read %s', (channels, text) => {
    expect(recoveryChannelsText(channels)).toBe(text);
  });

  it('a saved duration under a minute reads as less than a minute', () => {
    expect([recoveryDurationText(59), recoveryDurationText(120)]).toStrictEqual(['פחות מדקה', '2 דקות']);
  });
});

describe('StartRecordingDialog', () => {
  it('starts a manual recording with the trimmed name and chosen entity, and closes as started', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(wrap(<StartRecordingDialog open onClose={onClose} />));
    const name = screen.getByRole('textbox', { name: /שם הפגישה/ });
    await waitFor(() => expect(name).toHaveFocus());
    await user.type(name, '  שיחת היכרות  ');
    const picker = screen.getByRole('combobox');
    await waitFor(() => expect(picker).toBeEnabled());
    await user.click(picker);
    await user.click(screen.getByRole('option', { name: 'Dana' }));
    await user.click(screen.getByRole('button', { name: 'התחל תיעוד' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(stand.commands('start_recording')[0]!.args).toStrictEqual({
      request: { title: 'שיחת היכרות', source: 'manual', entity_id: 'e-1' },
    });
  });

  it('closes as started when only the service registration failed', async () => {
    const user = userEvent.setup();
    apiMock.createMeeting.mockRejectedValue(new ApiError({ code: 'internal_error', status: 500, retryable: true }));
    const onClose = vi.fn();
    render(wrap(<StartRecordingDialog open onClose={onClose} />));
    await waitFor(() => expect(screen.getByRole('textbox', { name: /שם הפגישה/ })).toHaveFocus());
    await user.keyboard('{Enter}');
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('a refused start stays open with its message and shows no widget', async () => {
    const user = userEvent.setup();
    stand.handlers.set('start_recording', () => {
      throw { code: 'disk_full', hint: '100' };
    });
    const onClose = vi.fn();
    render(wrap(<StartRecordingDialog open onClose={onClose} />));
    await user.click(screen.getByRole('button', { name: 'התחל תיעוד' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('אין מספיק מקום פנוי בדיסק כדי להתחיל תיעוד.');
    expect(onClose).not.toHaveBeenCalled();
    expect(stand.commands('set_widget_visible')).toHaveLength(0);
  });
});

describe('RecordingIndicator and the discard confirmation', () => {
  it('stop navigates to the processing page of the meeting; without one it stays', async () => {
    const user = userEvent.setup();
    stand.handlers.set('stop_recording', () => ({ session_id: 's', meeting_id: 'm-9', duration_seconds: 5, chunk_count: 1 }));
    render(wrap(<RecordingIndicator snapshot={snapshot({ title: 'פגישת צוות' })} />));
    expect(screen.getByText('2:05')).toBeInTheDocument();
    expect(screen.getByText('פגישת צוות')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'סיום' }));
    await waitFor(() => expect(screen.getByTestId('path')).toHaveTextContent('/processing/m-9'));
  });

  it('deleting from the bar asks first, keeps recording on Escape, and deletes on confirm', async () => {
    const user = userEvent.setup();
    useRecording.setState({ snapshot: snapshot() });
    render(wrap(<RecordingIndicator snapshot={snapshot()} />));
    await user.click(screen.getByRole('button', { name: 'פעולות נוספות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מחיקת התיעוד' }));
    const dialog = screen.getByRole('dialog', { name: 'למחוק את התיעוד?' });
    expect(dialog).toHaveTextContent('הוקלטו עד עכשיו: 2 דקות');
    await waitFor(() => expect(within(dialog).getByRole('button', { name: 'המשך תיעוד' })).toHaveFocus());
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(stand.commands('discard_recording')).toHaveLength(0);
    const events = apiMock.trackEvent.mock.calls.map((c) => c[0]);
    expect(events).toStrictEqual(['recording_discard_menu_opened', 'recording_discard_confirmation_shown', 'recording_discard_canceled']);
    expect(apiMock.trackEvent.mock.calls[1]![1]).toStrictEqual({ source: 'indicator', was_paused: false, recording_duration_bucket: '1_5m' });

    await user.click(screen.getByRole('button', { name: 'פעולות נוספות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מחיקת התיעוד' }));
    await user.click(screen.getByRole('button', { name: 'מחיקת התיעוד' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(stand.commands('discard_recording')).toHaveLength(1);
    expect(useRecording.getState().lastToast).toBe('discarded');
  });

  it('hidden, the bar\'s clock does not change; shown again, it reads the time at once and ticks on', async () => {
    let visibility: DocumentVisibilityState = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    const turn = (to: DocumentVisibilityState) => {
      visibility = to;
      act(() => document.dispatchEvent(new Event('visibilitychange')));
    };
    try {
      vi.useFakeTimers();
      const { container } = render(wrap(<RecordingIndicator snapshot={snapshot()} />));
      const clock = container.querySelector('.recording-bar-clock')!;
      expect(clock).toHaveTextContent('2:05');
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(clock).toHaveTextContent('2:06');

      turn('hidden');
      const changes: string[] = [];
      const note = (records: MutationRecord[]) => changes.push(...records.map((r) => r.type));
      const watch = new MutationObserver(note);
      watch.observe(clock, { subtree: true, childList: true, characterData: true, attributes: true });
      await act(() => vi.advanceTimersByTimeAsync(10_000));
      note(watch.takeRecords());
      watch.disconnect();
      expect(changes).toStrictEqual([]);
      expect(vi.getTimerCount()).toBe(0);

      // 10.5 s after 2:06: shown again, it reads 2:16 by the end of the visibility change, before
      // anything else runs.
      vi.setSystemTime(Date.now() + 500);
      visibility = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
      expect(clock).toHaveTextContent('2:16');
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(clock).toHaveTextContent('2:17');
    } finally {
      vi.useRealTimers();
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('a failed local discard stays open with its message', async () => {
    const user = userEvent.setup();
    stand.handlers.set('discard_recording', () => {
      throw { code: 'storage_failure', hint: null };
    });
    useRecording.setState({ snapshot: snapshot() });
    render(wrap(<RecordingIndicator snapshot={snapshot()} />));
    await user.click(screen.getByRole('button', { name: 'פעולות נוספות' }));
    await user.click(screen.getByRole('menuitem', { name: 'מחיקת התיעוד' }));
    await user.click(screen.getByRole('button', { name: 'מחיקת התיעוד' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('לא הצלחנו למחוק את כל קובצי התיעוד. נסו שוב.');
    expect(screen.getByRole('dialog', { name: 'למחוק את התיעוד?' })).toBeInTheDocument();
  });
});

describe('the main window frame', () => {
  const signIn = (id: string) => useSession.setState({ session: { access_token: `t-${Math.random()}`, user: { id } } as never });
  let owner: string | null;
  let claims: string[];

  function Frame({ widgetDiscard = null }: { widgetDiscard?: { elapsedSeconds: number; wasPaused: boolean } | null }) {
    useRecordingWindowEffects(useSession((s) => s.session !== null));
    return <RecordingOverlays startRequested={false} onStartClosed={() => {}} widgetDiscard={widgetDiscard} onWidgetDiscardClosed={() => {}} />;
  }

  beforeEach(() => {
    resetRecoveryOffers();
    owner = null;
    claims = [];
    stand.handlers.set('get_setting', (args) => (args?.key === 'sync.queueOwner' ? owner : null));
    stand.handlers.set('set_setting', (args) => {
      if (args?.key === 'sync.queueOwner') owner = String(args.value);
      return null;
    });
    stand.handlers.set('claim_recordings', (args) => void claims.push(String(args?.maker)));
  });
  afterEach(() => useSession.setState({ session: null }));

  it.each([
    ['the first session has no valid chunk: the second is offered', [recoverable('a', { valid_chunks: 0 }), recoverable('b')], null, [], 'b'],
    ['the running recording is never offered', [recoverable('running'), recoverable('b')], 'running', [], 'b'],
    ['an answered session is not offered again', [recoverable('a'), recoverable('b')], null, ['a'], 'b'],
    ['nothing worth offering', [recoverable('a', { valid_chunks: 0 })], null, [], null],
  ])('%s', (_name, sessions, running, dismissed, expected) => {
    expect(pickRecoverySession({ sessions, runningSessionId: running, dismissed: new Set(dismissed) })?.session.id ?? null).toBe(expected);
  });

  it('offers the interrupted recording once per user, not again after a token refresh, and never the running one', async () => {
    const user = userEvent.setup();
    native = snapshot();
    stand.handlers.set('find_recoverable_sessions', () => [
      recoverable('running'),
      recoverable('old', { valid_chunks: 3, corrupt_chunks: 2 }),
    ]);
    signIn('user-1');
    render(wrap(<Frame />));
    const dialog = await screen.findByRole('dialog', { name: 'נמצאה הקלטה שלא הושלמה' });
    expect(dialog).toHaveTextContent('מספר מקטעים3');
    expect(dialog).toHaveTextContent('חלק מהמקטעים פגומים — נשחזר רק את החלק התקין.');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();

    act(() => signIn('user-1'));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(stand.commands('find_recoverable_sessions')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('offers only the user\'s own interrupted recordings, once those without a maker have one', async () => {
    owner = 'user-1';
    const makers: Record<string, string | null> = { mine: 'user-2', theirs: 'user-1', unmade: null };
    stand.handlers.set('claim_recordings', (args) => {
      for (const [id, maker] of Object.entries(makers)) if (maker === null) makers[id] = String(args?.maker);
      return null;
    });
    stand.handlers.set('find_recoverable_sessions', (args) =>
      [recoverable('theirs'), recoverable('unmade'), recoverable('mine')].filter((r) => makers[r.session.id] === args?.maker),
    );
    signIn('user-2');
    render(wrap(<Frame />));
    const dialog = await screen.findByRole('dialog', { name: 'נמצאה הקלטה שלא הושלמה' });
    expect(makers).toEqual({ mine: 'user-2', theirs: 'user-1', unmade: 'user-1' });
    expect(stand.commands('find_recoverable_sessions').map((c) => c.args)).toEqual([{ maker: 'user-2' }]);
    expect(dialog).toBeInTheDocument();
    expect(owner).toBe('');
  });

  it('a failed claim does not keep the user\'s own interrupted recording from being offered', async () => {
    native = snapshot();
    stand.handlers.set('claim_recordings', () => {
      throw { code: 'database_failure', hint: null };
    });
    stand.handlers.set('find_recoverable_sessions', (args) => (args?.maker === 'user-4' ? [recoverable('mine')] : []));
    signIn('user-4');
    render(wrap(<Frame />));
    expect(await screen.findByRole('dialog', { name: 'נמצאה הקלטה שלא הושלמה' })).toBeInTheDocument();
    expect(stand.commands('find_recoverable_sessions').map((c) => c.args)).toEqual([{ maker: 'user-4' }]);
  });

  it('polls while signed in, and the first sight of a recording gives it the user as maker', async () => {
    native = snapshot({ session_id: 'rec-1' });
    signIn('user-3');
    render(wrap(<Frame />));
    await waitFor(() => expect(claims).toContain('user-3'));
    act(() => useSession.setState({ session: null }));
    const polls = stand.commands('recording_snapshot').length;
    await act(() => new Promise((r) => setTimeout(r, 700)));
    expect(stand.commands('recording_snapshot')).toHaveLength(polls);
  });

  it('a recording started in another window marks the lists stale at its first sight and once its meeting is made, and only then', async () => {
    const client = new QueryClient();
    bindMeetingQueryClient(client);
    const lists = [queryKeys.recentMeetings(), queryKeys.meetingList({ search: '', source: '', entityId: '', days: null, sort: 'newest' })];
    const fresh = () => {
      for (const key of lists) client.setQueryData(key, { items: [] });
      client.setQueryData(queryKeys.meeting('m-9'), {});
    };
    const stale = (key: readonly unknown[]) => client.getQueryState(key)?.isInvalidated ?? false;
    const polled = async (n = 2) => {
      const seen = stand.commands('recording_snapshot').length;
      await waitFor(() => expect(stand.commands('recording_snapshot').length).toBeGreaterThanOrEqual(seen + n), { timeout: 3000 });
    };
    fresh();
    signIn('user-5');
    render(wrap(<Frame />));
    await polled();
    expect(lists.map(stale)).toEqual([false, false]); // nothing recorded yet

    // Started from the detection window: this window's poll is the first to show it here.
    native = snapshot({ session_id: 'detected-1', meeting_id: null });
    await waitFor(() => expect(lists.map(stale)).toEqual([true, true]));
    fresh();
    await polled();
    expect(lists.map(stale)).toEqual([false, false]);

    native = snapshot({ session_id: 'detected-1', meeting_id: 'm-9' });
    await waitFor(() => expect([...lists, queryKeys.meeting('m-9')].map(stale)).toEqual([true, true, true]));
    fresh();
    await polled();
    expect(lists.map(stale)).toEqual([false, false]);
  });

  it('the tray pauses and stops; the widget\'s request opens the discard confirmation', async () => {
    native = snapshot();
    signIn('user-1');
    const { rerender } = render(wrap(<Frame />));
    await waitFor(() => expect(stand.listenerCount('tovelin://tray-stop-recording')).toBe(1));
    act(() => stand.deliver('tovelin://tray-pause-recording'));
    act(() => stand.deliver('tovelin://tray-stop-recording'));
    await waitFor(() => expect(stand.commands('stop_recording')).toHaveLength(1));
    expect(stand.commands('pause_recording')).toHaveLength(1);

    rerender(wrap(<Frame widgetDiscard={{ elapsedSeconds: 600, wasPaused: true }} />));
    const confirm = await screen.findByRole('dialog', { name: 'למחוק את התיעוד?' });
    expect(confirm).toHaveTextContent('הוקלטו עד עכשיו: 10 דקות');
    expect(apiMock.trackEvent).toHaveBeenCalledWith('recording_discard_confirmation_shown', {
      source: 'widget',
      was_paused: true,
      recording_duration_bucket: '5_15m',
    });
  });

  it('hidden to the tray the window asks nothing, and a tray event asks for the snapshot before it acts', async () => {
    let visibility: DocumentVisibilityState = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    try {
      native = snapshot();
      signIn('user-1');
      render(wrap(<Frame />));
      await waitFor(() => expect(stand.listenerCount('tovelin://tray-pause-recording')).toBe(1));
      await waitFor(() => expect(stand.commands('recording_snapshot').length).toBeGreaterThan(0));
      visibility = 'hidden';
      act(() => document.dispatchEvent(new Event('visibilitychange')));
      await act(() => new Promise((r) => setTimeout(r, 50)));
      const polls = stand.commands('recording_snapshot').length;
      await act(() => new Promise((r) => setTimeout(r, 1_200)));
      expect(stand.commands('recording_snapshot')).toHaveLength(polls);

      act(() => stand.deliver('tovelin://tray-pause-recording'));
      await waitFor(() => expect(stand.commands('pause_recording')).toHaveLength(1));
      const names = stand.calls.map((c) => c.command);
      const pauseAt = names.indexOf('pause_recording');
      expect(names.slice(0, pauseAt).filter((n) => n === 'recording_snapshot')).toHaveLength(polls + 1);

      visibility = 'visible';
      act(() => document.dispatchEvent(new Event('visibilitychange')));
      await waitFor(() => expect(stand.commands('recording_snapshot').length).toBeGreaterThan(polls + 2));
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('a confirmed quit stops the poll and forgets the recording without stopping it', async () => {
    useRecording.setState({ snapshot: snapshot(), candidate: { platform: 'zoom' } as never, countdown: 3 });
    useRecording.getState().startPolling();
    prepareQuit();
    const s = useRecording.getState();
    expect([s.snapshot, s.candidate, s.countdown]).toStrictEqual([null, null, null]);
    const polls = stand.commands('recording_snapshot').length;
    await act(() => new Promise((r) => setTimeout(r, 700)));
    expect(stand.commands('recording_snapshot')).toHaveLength(polls);
    expect(stand.commands('stop_recording')).toHaveLength(0);
  });
});

describe('RecoveryPrompt', () => {
  it('recovers and closes', async () => {
    const user = userEvent.setup();
    const done = vi.fn();
    render(wrap(<RecoveryPrompt session={recoverable('old')} onDone={done} />));
    await user.click(screen.getByRole('button', { name: 'שחזור ועיבוד' }));
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(stand.commands('recover_session')[0]!.args).toStrictEqual({ sessionId: 'old' });
  });

  it('deleting a session with a server meeting discards the server copy, or leaves a tombstone with the same key', async () => {
    const user = userEvent.setup();
    apiMock.discardMeeting.mockRejectedValue(new ApiError({ code: 'offline', status: 0, retryable: true }));
    const done = vi.fn();
    const session = recoverable('old');
    session.session.server_meeting_id = 'm-old';
    render(wrap(<RecoveryPrompt session={session} onDone={done} />));
    await user.click(screen.getByRole('button', { name: 'מחיקה' }));
    const confirm = screen.getByRole('dialog', { name: 'למחוק את ההקלטה?' });
    await user.click(within(confirm).getByRole('button', { name: 'מחיקה' }));
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(stand.commands('discard_session')[0]!.args).toStrictEqual({ sessionId: 'old' });
    const key = apiMock.discardMeeting.mock.calls[0]![1].idempotency_key;
    expect(stand.commands('upsert_discard_tombstone')[0]!.args).toStrictEqual({ meetingId: 'm-old', idempotencyKey: key });
  });

  it('a failed recovery leaves the prompt open with its buttons enabled', async () => {
    const user = userEvent.setup();
    stand.handlers.set('recover_session', () => {
      throw { code: 'storage_failure', hint: null };
    });
    const done = vi.fn();
    render(wrap(<RecoveryPrompt session={recoverable('old')} onDone={done} />));
    await user.click(screen.getByRole('button', { name: 'שחזור ועיבוד' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'שחזור ועיבוד' })).toBeEnabled());
    expect(done).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'מחיקה' })).toBeEnabled();
  });
});
