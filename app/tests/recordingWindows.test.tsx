import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Profiler } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { DetectedMeetingEvent, RecordingSnapshot } from '../src/lib/bridge';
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

import { useRecording } from '../src/stores/recording';
import { RecordingWidget, WidgetErrorBoundary, widgetStatus } from '../src/roles/RecordingWidget';
import { DetectionOverlay } from '../src/roles/DetectionOverlay';

function snapshot(over: Partial<RecordingSnapshot> = {}): RecordingSnapshot {
  return recordingSnapshot({
    session_id: 'sess-1',
    started_at: new Date(Date.now() - 83_000).toISOString(),
    microphone_level: 0.5,
    system_level: 0.2,
    ...over,
  });
}

const initial = useRecording.getState();
let stand: StandIn;
let native: RecordingSnapshot;

beforeEach(() => {
  for (const f of Object.values(apiMock)) f.mockReset();
  apiMock.createMeeting.mockResolvedValue({ id: 'm-1' });
  apiMock.trackEvent.mockResolvedValue(undefined);
  native = snapshot();
  stand = installStandInShell('widget', {
    recording_snapshot: () => native,
    start_recording: () => 'sess-1',
    stop_recording: () => ({ session_id: 'sess-1', meeting_id: null, duration_seconds: 83, chunk_count: 2 }),
  });
});

afterEach(() => {
  act(() => {
    useRecording.getState().stopPolling();
    useRecording.getState().cancelCountdown();
  });
  useRecording.setState(initial, true);
  vi.useRealTimers();
});

describe('widget status', () => {
  it.each([
    ['stopping wins', snapshot({ state: 'paused', microphone_silent_seconds: 99 }), true, ['מסיים...', 'muted']],
    ['paused', snapshot({ state: 'paused', microphone_silent_seconds: 99 }), false, ['התיעוד מושהה', 'warning']],
    ['a silent microphone above 45 s, even with the computer silent too', snapshot({ microphone_silent_seconds: 46, system_silent_seconds: 60 }), false, ['אין שמע מהמיקרופון', 'warning']],
    ['a silent computer above 45 s', snapshot({ system_silent_seconds: 46 }), false, ['אין שמע מהמחשב', 'warning']],
    ['exactly 45 s is no warning', snapshot({ microphone_silent_seconds: 45, system_silent_seconds: 45 }), false, ['תיעוד פעיל', 'recording']],
  ] as const)('%s', (_name, s, stopping, [label, tone]) => {
    expect(widgetStatus(s, stopping)).toStrictEqual({ label, tone });
  });
});

describe('RecordingWidget', () => {
  it('shows a spinner until a snapshot is known, then the clock, and stops polling on unmount', async () => {
    let answer = false;
    stand.handlers.set('recording_snapshot', () => (answer ? native : snapshot({ state: 'idle' })));
    const { unmount } = render(<RecordingWidget />);
    expect(screen.getByText('טוען...')).toBeInTheDocument();
    answer = true;
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(await screen.findByRole('group', { name: 'תיעוד פעיל' }, { timeout: 10_000 })).toBeInTheDocument();
    expect(screen.getByRole('timer', { name: /^1:[2-5]\d$/ })).toBeInTheDocument();
    unmount();
    const polls = stand.commands('recording_snapshot').length;
    await new Promise((r) => setTimeout(r, 700));
    expect(stand.commands('recording_snapshot')).toHaveLength(polls);
  });

  it('holds, in order, the minimize button, the dot, the label, the clock, pause, stop and more actions, and no level meter; compact, the dot, the clock, open full and stop', async () => {
    const user = userEvent.setup();
    render(<RecordingWidget />);
    const card = await screen.findByRole('group', { name: 'תיעוד פעיל' }, { timeout: 10_000 });
    const parts = () =>
      [...card.querySelectorAll('button, [role=meter], [role=progressbar], .rec-dot, .widget-status-label, .widget-clock')].map((e) =>
        e.matches('button') ? e.getAttribute('aria-label') : e.matches('.rec-dot') ? 'dot' : e.matches('.widget-clock') ? 'clock' : e.matches('.widget-status-label') ? e.textContent : 'meter',
      );
    expect(parts()).toStrictEqual(['מזעור הווידג׳ט', 'dot', 'תיעוד פעיל', 'clock', 'השהיה', 'סיום התיעוד', 'פעולות נוספות']);
    expect(screen.queryAllByRole('meter')).toHaveLength(0);
    await user.click(screen.getByRole('button', { name: 'מזעור הווידג׳ט' }));
    expect(parts()).toStrictEqual(['dot', 'clock', 'פתיחת החלון המלא', 'סיום התיעוד']);
  });

  it('renders again only when what it shows changes: not for levels and counters, and each second only for the clock', async () => {
    vi.useFakeTimers();
    let poll = 0;
    let paused = true;
    stand.handlers.set('recording_snapshot', () => {
      poll += 1;
      return snapshot({
        started_at: '2026-01-01T10:00:00.000Z',
        state: paused ? 'paused' : 'recording',
        paused_at: paused ? '2026-01-01T10:01:00.000Z' : null,
        microphone_level: (poll % 7) / 10,
        system_level: (poll % 5) / 10,
        chunks_written: poll,
        uploads_done: poll,
        uploads_total: poll + 1,
      });
    });
    const commits: string[] = [];
    const { container } = render(
      <Profiler id="widget" onRender={(_id, phase) => commits.push(phase)}>
        <RecordingWidget />
      </Profiler>,
    );
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByRole('group', { name: 'התיעוד מושהה' })).toBeInTheDocument();
    const card = container.querySelector('.widget-card')!;
    const changed: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : (r.target as Element);
        changed.push(el?.closest('.widget-clock') ? 'clock' : el?.matches('.rec-dot') && r.attributeName === 'style' ? 'pulse' : 'other');
      }
    });
    watch.observe(card, { subtree: true, childList: true, characterData: true, attributes: true });

    // Paused: ten polls with moving levels and counters render nothing.
    commits.length = 0;
    const polled = poll;
    for (let i = 0; i < 10; i++) await act(() => vi.advanceTimersByTimeAsync(500));
    expect(poll - polled).toBeGreaterThanOrEqual(10);
    expect(commits).toStrictEqual([]);

    // Recording: one render a second, and only the clock's text changes.
    paused = false;
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByRole('group', { name: 'תיעוד פעיל' })).toBeInTheDocument();
    commits.length = 0;
    changed.length = 0;
    for (let i = 0; i < 10; i++) await act(() => vi.advanceTimersByTimeAsync(500));
    expect(commits).toHaveLength(5);
    expect(new Set(changed)).toStrictEqual(new Set(['clock', 'pulse']));
    watch.disconnect();
  });

  it('the clock shows its time as the timer\'s name, never as text, and is not announced', async () => {
    vi.useFakeTimers();
    native = snapshot({ started_at: new Date(Date.now() - 83_400).toISOString() });
    const { container } = render(<RecordingWidget />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const timer = screen.getByRole('timer', { name: '1:23' });
    expect(timer.closest('.widget-clock')).not.toBeNull();
    expect(timer).toHaveAttribute('dir', 'ltr');
    expect(timer.closest('[aria-live]')).toBeNull();
    const clock = container.querySelector('.widget-clock')!;
    const textNodes = () => {
      const walk = document.createTreeWalker(clock, NodeFilter.SHOW_TEXT);
      let n = 0;
      while (walk.nextNode()) n += 1;
      return n;
    };
    const seen: [string | null, number][] = [];
    for (let i = 0; i < 3; i++) {
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      seen.push([screen.getByRole('timer').getAttribute('aria-label'), textNodes()]);
    }
    expect(screen.getByRole('timer')).toBe(timer);
    expect(seen).toStrictEqual([['1:24', 0], ['1:25', 0], ['1:26', 0]]);
  });

  it('while hidden it does not poll and lets go of its card; shown, it asks at once and shows the recording', async () => {
    let visibility: DocumentVisibilityState = 'hidden';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    const turn = async (to: DocumentVisibilityState) => {
      visibility = to;
      await act(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
        await vi.advanceTimersByTimeAsync(0);
      });
    };
    try {
      vi.useFakeTimers();
      render(<RecordingWidget />);
      await act(() => vi.advanceTimersByTimeAsync(5_000));
      await act(async () => {
        window.dispatchEvent(new Event('focus'));
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(stand.commands('recording_snapshot')).toHaveLength(0);
      expect(screen.getByText('טוען...')).toBeInTheDocument();

      await turn('visible');
      expect(screen.getByRole('group', { name: 'תיעוד פעיל' })).toBeInTheDocument();
      const asked = stand.commands('recording_snapshot').length;
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(stand.commands('recording_snapshot').length).toBeGreaterThanOrEqual(asked + 2);

      // Hidden again (the recording was stopped elsewhere meanwhile): the old card is gone.
      await turn('hidden');
      native = snapshot({ state: 'idle' });
      expect(screen.queryByRole('group', { name: 'תיעוד פעיל' })).toBeNull();
      const before = stand.commands('recording_snapshot').length;
      await act(() => vi.advanceTimersByTimeAsync(5_000));
      expect(stand.commands('recording_snapshot')).toHaveLength(before);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('at a scale of 2 the menu grows the window by 72 and moves it up by 72 logical pixels, and closing puts it back', async () => {
    const user = userEvent.setup();
    stand.shell.window.scaleFactor = () => Promise.resolve(2);
    stand.shell.window.outerPosition = () => Promise.resolve({ x: 1800, y: 1400 });
    stand.shell.window.outerSize = () => Promise.resolve({ width: 888, height: 280 });
    render(<RecordingWidget />);
    await screen.findByRole('group', { name: 'תיעוד פעיל' }, { timeout: 10_000 });
    stand.windowCalls.length = 0;

    await user.click(screen.getByRole('button', { name: 'פעולות נוספות' }));
    expect(await screen.findByRole('menuitem', { name: 'מחיקת התיעוד' })).toBeInTheDocument();
    expect(stand.windowCalls).toStrictEqual([
      { method: 'setSize', args: [{ width: 444, height: 212 }] },
      { method: 'setPosition', args: [{ x: 900, y: 628 }] },
    ]);
    expect(apiMock.trackEvent).toHaveBeenCalledWith('recording_discard_menu_opened', { source: 'widget' });

    stand.windowCalls.length = 0;
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('menu')).not.toBeInTheDocument());
    await waitFor(() =>
      expect(stand.windowCalls).toContainEqual({ method: 'setPosition', args: [{ x: 900, y: 700 }] }),
    );
    expect(stand.windowCalls.at(-1)).toStrictEqual({ method: 'setSize', args: [{ width: 444, height: 140 }] });
    expect(screen.getByRole('button', { name: 'פעולות נוספות' })).toHaveFocus();
  });

  it('minimizing with the menu open closes the menu first, then shrinks to 196 x 84; opening full restores 444 x 140', async () => {
    const user = userEvent.setup();
    render(<RecordingWidget />);
    await screen.findByRole('group', { name: 'תיעוד פעיל' }, { timeout: 10_000 });
    await user.click(screen.getByRole('button', { name: 'פעולות נוספות' }));
    await screen.findByRole('menu');
    stand.windowCalls.length = 0;
    await user.click(screen.getByRole('button', { name: 'מזעור הווידג׳ט' }));
    await waitFor(() => expect(stand.windowCalls.at(-1)).toStrictEqual({ method: 'setSize', args: [{ width: 196, height: 84 }] }));
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    expect(stand.windowCalls.map((c) => c.method)).toContain('setPosition');
    expect(screen.queryByRole('button', { name: 'השהיה' })).not.toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'פתיחת החלון המלא' }));
    await waitFor(() => expect(stand.windowCalls.at(-1)).toStrictEqual({ method: 'setSize', args: [{ width: 444, height: 140 }] }));
    expect(screen.getByRole('button', { name: 'השהיה' })).toBeInTheDocument();
  });

  it('asks the main window to confirm a discard with its clock and pause state, and shows the main window', async () => {
    const user = userEvent.setup();
    native = snapshot({ state: 'paused', paused_at: new Date(Date.now() - 10_000).toISOString() });
    render(<RecordingWidget />);
    await screen.findByRole('group', { name: 'התיעוד מושהה' }, { timeout: 10_000 });
    await user.click(screen.getByRole('button', { name: 'פעולות נוספות' }));
    await user.click(await screen.findByRole('menuitem', { name: 'מחיקת התיעוד' }));
    await waitFor(() => expect(stand.commands('show_main_window')).toHaveLength(1));
    expect(stand.emitted).toStrictEqual([
      { event: 'tovelin://widget-discard-requested', payload: { elapsedSeconds: 73, wasPaused: true } },
    ]);
    expect(stand.commands('discard_recording')).toHaveLength(0);
  });

  it('pause and stop go to the store; the stop hides the widget itself', async () => {
    const user = userEvent.setup();
    render(<RecordingWidget />);
    await screen.findByRole('group', { name: 'תיעוד פעיל' }, { timeout: 10_000 });
    await user.click(screen.getByRole('button', { name: 'השהיה' }));
    expect(stand.commands('pause_recording')).toHaveLength(1);
    await user.click(screen.getByRole('button', { name: 'סיום התיעוד' }));
    await waitFor(() => expect(stand.commands('set_widget_visible').at(-1)!.args).toStrictEqual({ visible: false }));
    expect(stand.commands('stop_recording')).toHaveLength(1);
  });

  it('a press on the card drags the window; a press on a button does not', async () => {
    render(<RecordingWidget />);
    const card = await screen.findByRole('group', { name: 'תיעוד פעיל' }, { timeout: 10_000 });
    stand.windowCalls.length = 0;
    fireEvent.mouseDown(screen.getByRole('button', { name: 'השהיה' }), { button: 0 });
    fireEvent.mouseDown(card, { button: 2 });
    expect(stand.windowCalls.filter((c) => c.method === 'startDragging')).toHaveLength(0);
    fireEvent.mouseDown(card.querySelector('.widget-clock')!, { button: 0 });
    expect(stand.windowCalls.filter((c) => c.method === 'startDragging')).toHaveLength(1);
  });

  it('a render failure hides the widget, tells the main window and leaves the recording alone', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    function Broken(): never {
      throw new TypeError('levels missing');
    }
    render(
      <WidgetErrorBoundary>
        <Broken />
      </WidgetErrorBoundary>,
    );
    expect(screen.getByRole('status', { name: 'משהו השתבש.' })).toBeEmptyDOMElement();
    await waitFor(() => expect(stand.commands('set_widget_visible')[0]!.args).toStrictEqual({ visible: false }));
    expect(stand.emitted).toStrictEqual([{ event: 'tovelin://widget-error', payload: { message: 'levels missing' } }]);
    expect(spy).toHaveBeenCalledWith('widget_render_error', 'TypeError', 'levels missing');
    expect(stand.calls.map((c) => c.command)).not.toContain('stop_recording');
    spy.mockRestore();
  });
});

describe('DetectionOverlay', () => {
  const detection = (over: Partial<DetectedMeetingEvent> = {}, title: string | null = 'סקירה שבועית'): DetectedMeetingEvent => ({
    candidate: {
      platform: 'zoom',
      display_name: 'Zoom',
      source: 'zoom',
      suggested_title: title,
      confidence: 0.9,
      supports_process_loopback: true,
    },
    mode: 'ask',
    countdownSeconds: 5,
    ...over,
  });

  beforeEach(() => {
    stand = installStandInShell('detection', {
      recording_snapshot: () => native,
      start_recording: () => 'sess-1',
      pending_detection: () => null,
    });
  });

  it('shows a detection stored before the page listened, at the expanded size', async () => {
    stand.handlers.set('pending_detection', () => detection());
    render(<DetectionOverlay />);
    expect(await screen.findByRole('dialog', { name: 'זוהתה פגישת Zoom' })).toBeInTheDocument();
    expect(screen.getByText('נראה שהתחילה פגישה בשם "סקירה שבועית". להתחיל תיעוד?')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'לא הפעם' })).toBeInTheDocument();
    expect(stand.windowCalls).toContainEqual({ method: 'setSize', args: [{ width: 440, height: 460 }] });
  });

  it('in automatic mode counts down and starts 5 seconds after the event, then hides', async () => {
    vi.useFakeTimers();
    render(<DetectionOverlay />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
      stand.deliver('tovelin://meeting-detected', detection({ mode: 'automatic' }));
    });
    expect(screen.getByText('5', { exact: false }).closest('p')).toHaveTextContent('התיעוד יתחיל בעוד 5 שניות');
    expect(screen.getByRole('button', { name: 'ביטול' })).toBeInTheDocument();
    const shown: (string | null | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      shown.push(screen.queryByRole('status')?.textContent);
    }
    expect(shown).toStrictEqual([4, 3, 2, 1].map((n) => `התיעוד יתחיל בעוד ${n} שניות`));
    await act(() => vi.advanceTimersByTimeAsync(900));
    expect(stand.commands('start_recording')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(100));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(stand.commands('start_recording')[0]!.args).toStrictEqual({
      request: { title: 'סקירה שבועית', source: 'zoom', detected_platform: 'zoom' },
    });
    expect(stand.commands('set_detection_visible').at(-1)!.args).toStrictEqual({ visible: false });
  });

  it('cancelling the countdown starts nothing, silences the platform and hides', async () => {
    vi.useFakeTimers();
    render(<DetectionOverlay />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
      stand.deliver('tovelin://meeting-detected', detection({ mode: 'automatic' }));
    });
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    fireEvent.click(screen.getByRole('button', { name: 'ביטול' }));
    for (let i = 0; i < 8; i++) await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(stand.commands('start_recording')).toHaveLength(0);
    expect(stand.commands('dismiss_candidate')[0]!.args).toStrictEqual({ platform: 'zoom' });
    expect(stand.commands('set_detection_visible').at(-1)!.args).toStrictEqual({ visible: false });
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('a newer event replaces the older one and restarts its countdown', async () => {
    vi.useFakeTimers();
    render(<DetectionOverlay />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
      stand.deliver('tovelin://meeting-detected', detection({ mode: 'automatic' }));
    });
    for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(1_000));
    await act(async () => {
      stand.deliver('tovelin://meeting-detected', {
        ...detection({ mode: 'automatic' }, null),
        candidate: { ...detection().candidate, platform: 'teams', display_name: 'Microsoft Teams', source: 'teams', suggested_title: null },
      });
    });
    for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(screen.getByRole('dialog', { name: 'זוהתה פגישת Microsoft Teams' })).toHaveTextContent('התיעוד יתחיל בעוד 2 שניות');
    expect(screen.getByText('נראה שהתחילה פגישה. להתחיל תיעוד?')).toBeInTheDocument();
    expect(stand.commands('start_recording')).toHaveLength(0);
  });

  it('"start automatically in similar meetings" stores automatic for the platform and starts at once', async () => {
    const user = userEvent.setup();
    stand.handlers.set('pending_detection', () => detection());
    render(<DetectionOverlay />);
    await user.click(await screen.findByRole('button', { name: 'התחל אוטומטית בפגישות דומות' }));
    await waitFor(() => expect(stand.commands('start_recording')).toHaveLength(1));
    expect(stand.commands('set_detection_mode')[0]!.args).toStrictEqual({ platform: 'zoom', mode: 'automatic' });
    expect(stand.calls.map((c) => c.command).indexOf('set_detection_mode')).toBeLessThan(
      stand.calls.map((c) => c.command).indexOf('start_recording'),
    );
  });

  it('after its start the window hides and asks for no snapshot until it is shown again', async () => {
    let visibility: DocumentVisibilityState = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    stand.handlers.set('set_detection_visible', (args) => {
      visibility = args?.visible ? 'visible' : 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
      return null;
    });
    try {
      const user = userEvent.setup();
      stand.handlers.set('pending_detection', () => detection());
      render(<DetectionOverlay />);
      await user.click(await screen.findByRole('button', { name: 'התחל תיעוד' }));
      await waitFor(() => expect(stand.commands('set_detection_visible').at(-1)?.args).toStrictEqual({ visible: false }));
      const polls = stand.commands('recording_snapshot').length;
      await act(() => new Promise((r) => setTimeout(r, 1_200)));
      expect(stand.commands('recording_snapshot')).toHaveLength(polls);
      act(() => {
        visibility = 'visible';
        document.dispatchEvent(new Event('visibilitychange'));
      });
      expect(stand.commands('recording_snapshot')).toHaveLength(polls + 1);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('the expanded header holds the title, minimize and close and nothing else', async () => {
    stand.handlers.set('pending_detection', () => detection());
    render(<DetectionOverlay />);
    const dialog = await screen.findByRole('dialog', { name: 'זוהתה פגישת Zoom' });
    const header = dialog.querySelector('header')!;
    expect([...header.children].map((e) => (e.matches('button') ? e.getAttribute('aria-label') : e.tagName))).toStrictEqual(['H2', 'מזעור', 'סגירה']);
    expect(header.querySelectorAll('svg:not(button svg)')).toHaveLength(0);
  });

  it('the compact toggle sets 220 x 56 with the seconds left, and back to 440 x 460', async () => {
    const user = userEvent.setup();
    stand.handlers.set('pending_detection', () => detection({ mode: 'automatic', countdownSeconds: 30 }));
    render(<DetectionOverlay />);
    await user.click(await screen.findByRole('button', { name: 'מזעור' }));
    expect(stand.windowCalls.at(-1)).toStrictEqual({ method: 'setSize', args: [{ width: 220, height: 56 }] });
    expect(screen.getByRole('dialog', { name: 'זוהתה פגישת Zoom' })).toHaveTextContent(/Zoom · \d+s/);
    await user.click(screen.getByRole('button', { name: 'פתיחת החלון המלא' }));
    expect(stand.windowCalls.at(-1)).toStrictEqual({ method: 'setSize', args: [{ width: 440, height: 460 }] });
  });
});
