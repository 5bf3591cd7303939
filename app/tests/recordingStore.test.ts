import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createElement } from 'react';
import { act, render } from '@testing-library/react';
import type { RecordingSnapshot } from '../src/lib/bridge';
import { ApiError } from '../src/lib/apiError';
import { flush, installStandInShell, type StandIn } from './support/standInShell';
import { recordingSnapshot } from './support/recordingSnapshot';

const apiMock = vi.hoisted(() => ({
  createMeeting: vi.fn(),
  discardMeeting: vi.fn(),
  trackEvent: vi.fn(),
  listEntities: vi.fn(),
  createEntity: vi.fn(),
}));
vi.mock('../src/api', () => ({ api: apiMock }));

import {
  computeElapsedSeconds,
  createRecordingStore,
  durationBucket,
  type DetectedCandidate,
  type RecordingStore,
} from '../src/stores/recording';

const SESSION = '11111111-1111-4111-8111-111111111111';
const MEETING = '22222222-2222-4222-8222-222222222222';
const LATER_MEETING = '33333333-3333-4333-8333-333333333333';

function snapshot(over: Partial<RecordingSnapshot> = {}): RecordingSnapshot {
  return recordingSnapshot({
    session_id: SESSION,
    elapsed_seconds: 12,
    started_at: '2026-03-01T10:00:00.000Z',
    microphone_level: 0.2,
    system_level: 0.1,
    chunks_written: 1,
    uploads_total: 1,
    ...over,
  });
}

const offline = () => new ApiError({ code: 'offline', status: 0, retryable: true });
const stopped = (meetingId: string | null) => ({ session_id: SESSION, meeting_id: meetingId, duration_seconds: 75, chunk_count: 10 });

let stand: StandIn;
let store: RecordingStore;
let native: RecordingSnapshot;

beforeEach(() => {
  for (const f of Object.values(apiMock)) f.mockReset();
  apiMock.createMeeting.mockResolvedValue({ id: MEETING });
  apiMock.discardMeeting.mockResolvedValue({ meeting_id: MEETING, status: 'discarded', remote_cleanup_complete: true });
  apiMock.trackEvent.mockResolvedValue(undefined);
  native = snapshot({ state: 'idle', session_id: null });
  stand = installStandInShell('main', {
    recording_snapshot: () => native,
    get_setting: (args) => ({ 'audio.microphone': 'mic-1', 'audio.output': null })[String(args?.key)] ?? null,
    start_recording: () => {
      native = snapshot();
      return SESSION;
    },
    stop_recording: () => stopped(native.meeting_id),
    discard_recording: () => stopped(native.meeting_id),
  });
  store = createRecordingStore();
});

afterEach(() => {
  store.getState().stopPolling();
  store.getState().cancelCountdown();
  vi.useRealTimers();
});

const eventNames = () => apiMock.trackEvent.mock.calls.map((c) => c[0]);

describe('snapshot poll', () => {
  it.each([
    ['idle', false],
    ['preparing', false],
    ['recording', true],
    ['paused', true],
    ['finalizing', false],
    ['finalized', false],
    ['failed', false],
  ] as const)('a native snapshot in state %s is kept: %s', async (state, kept) => {
    store.setState({ snapshot: snapshot() });
    native = snapshot({ state });
    await store.getState().poll();
    expect(store.getState().snapshot?.state ?? null).toBe(kept ? state : null);
  });

  it('keeps the last snapshot when a poll fails, and polls every 500 ms once started, only once per window', async () => {
    vi.useFakeTimers();
    native = snapshot();
    store.getState().startPolling();
    store.getState().startPolling();
    await vi.advanceTimersByTimeAsync(0);
    expect(stand.commands('recording_snapshot')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(stand.commands('recording_snapshot')).toHaveLength(3);

    stand.handlers.set('recording_snapshot', () => {
      throw { code: 'internal', hint: null };
    });
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState().snapshot?.state).toBe('recording');
  });

  it('an answer that says what the held snapshot says changes nothing and wakes no subscriber', async () => {
    native = snapshot();
    await store.getState().poll();
    const held = store.getState().snapshot;
    let notified = 0;
    const off = store.subscribe(() => notified++);
    // A fresh object with the same contents each time, as the bridge gives.
    native = snapshot();
    await store.getState().poll();
    await store.getState().poll();
    expect(store.getState().snapshot).toBe(held);
    expect(notified).toBe(0);

    // Idle stays null without a notification; any changed field is taken.
    native = snapshot({ state: 'idle', session_id: null });
    await store.getState().poll();
    expect(notified).toBe(1);
    await store.getState().poll();
    expect(notified).toBe(1);
    for (const over of [{}, { elapsed_seconds: 13 }, { microphone_level: 0.3 }, { stop_error: { code: 'disk_full', hint: null } }]) {
      native = snapshot(over);
      await store.getState().poll();
    }
    expect(notified).toBe(5);
    native = snapshot({ stop_error: { code: 'disk_full', hint: null } });
    await store.getState().poll();
    expect(notified).toBe(5);
    off();
  });

  it('a component reading the snapshot renders once for a run of unchanged polls', async () => {
    vi.useFakeTimers();
    native = snapshot();
    // The bridge parses every answer into a new object.
    stand.handlers.set('recording_snapshot', () => ({ ...native }));
    let renders = 0;
    function Probe() {
      const held = store((s) => s.snapshot);
      renders++;
      return createElement('span', null, held?.state ?? 'none');
    }
    render(createElement(Probe));
    await act(async () => {
      store.getState().startPolling();
      await vi.advanceTimersByTimeAsync(0);
    });
    const afterFirst = renders;
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(stand.commands('recording_snapshot').length).toBeGreaterThanOrEqual(10);
    expect(renders).toBe(afterFirst);
    native = snapshot({ elapsed_seconds: 20 });
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(renders).toBe(afterFirst + 1);
  });

  it('while the page is hidden a started poll asks nothing; shown again it asks at once and every 500 ms', async () => {
    let visibility: DocumentVisibilityState = 'hidden';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    const turn = async (to: DocumentVisibilityState) => {
      visibility = to;
      document.dispatchEvent(new Event('visibilitychange'));
      await vi.advanceTimersByTimeAsync(0);
    };
    try {
      vi.useFakeTimers();
      native = snapshot();
      store.getState().startPolling();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(stand.commands('recording_snapshot')).toHaveLength(0);

      await turn('visible');
      expect(stand.commands('recording_snapshot')).toHaveLength(1);
      expect(store.getState().snapshot?.state).toBe('recording');
      await vi.advanceTimersByTimeAsync(1_000);
      expect(stand.commands('recording_snapshot')).toHaveLength(3);

      await turn('hidden');
      await vi.advanceTimersByTimeAsync(10_000);
      expect(stand.commands('recording_snapshot')).toHaveLength(3);
      // Before acting on an event a hidden page asks once.
      await store.getState().refresh();
      expect(stand.commands('recording_snapshot')).toHaveLength(4);

      // Stopped, a page shown again does not start asking.
      store.getState().stopPolling();
      await turn('visible');
      await vi.advanceTimersByTimeAsync(2_000);
      expect(stand.commands('recording_snapshot')).toHaveLength(4);
      // A shown page's snapshot is current: refresh asks nothing.
      store.getState().startPolling();
      await vi.advanceTimersByTimeAsync(0);
      const shown = stand.commands('recording_snapshot').length;
      await store.getState().refresh();
      expect(stand.commands('recording_snapshot')).toHaveLength(shown);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('does nothing outside the desktop shell', async () => {
    delete window.__TOVELIN__;
    store.getState().startPolling();
    await store.getState().poll();
    expect(stand.calls).toHaveLength(0);
  });
});

describe('actions allowed while another action runs', () => {
  type Flag = 'starting' | 'stopping' | 'discarding';
  type Action = 'start' | 'pause' | 'resume' | 'stop' | 'discard';
  const command: Record<Action, string> = {
    start: 'start_recording',
    pause: 'pause_recording',
    resume: 'resume_recording',
    stop: 'stop_recording',
    discard: 'discard_recording',
  };
  const allowed: Record<Flag, Action[]> = {
    starting: ['pause', 'resume', 'stop', 'discard'],
    stopping: [],
    discarding: [],
  };
  const run = (action: Action) => {
    const s = store.getState();
    switch (action) {
      case 'start':
        return s.start({ source: 'manual' });
      case 'pause':
        return s.pause();
      case 'resume':
        return s.resume();
      case 'stop':
        return s.stop();
      case 'discard':
        return s.discardActiveRecording();
    }
  };
  const cases = (Object.keys(allowed) as Flag[]).flatMap((flag) =>
    (Object.keys(command) as Action[]).map((action) => [flag, action, allowed[flag].includes(action)] as const),
  );

  it.each(cases)('while %s, %s reaches the native side: %s', async (flag, action, reaches) => {
    store.setState({ snapshot: snapshot(), [flag]: true });
    const result = await run(action);
    expect(stand.commands(command[action]).length > 0).toBe(reaches);
    if (!reaches && action === 'discard') expect(result).toBe('failed');
    if (!reaches && action === 'stop') expect(result).toBeUndefined();
  });
});

describe('start', () => {
  it('records first with the chosen devices, shows the widget, polls, then registers and attaches the meeting', async () => {
    store.setState({ candidate: { platform: 'zoom' } as DetectedCandidate, countdown: 3 });
    await store.getState().start({ title: 'שיחת מכירה', source: 'zoom', entityId: 'e-1', detectedPlatform: 'zoom' });
    expect(stand.commands('start_recording')[0]!.args).toStrictEqual({
      request: { title: 'שיחת מכירה', source: 'zoom', entity_id: 'e-1', microphone_device_id: 'mic-1', detected_platform: 'zoom' },
    });
    expect(stand.commands('set_widget_visible')[0]!.args).toStrictEqual({ visible: true });
    expect(stand.commands('recording_snapshot').length).toBeGreaterThan(0);
    expect(apiMock.createMeeting).toHaveBeenCalledWith({
      client_meeting_id: SESSION,
      title: 'שיחת מכירה',
      source: 'zoom',
      recording_mode: 'detected',
      entity_id: 'e-1',
      started_at: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/),
    });
    expect(stand.commands('attach_meeting')[0]!.args).toStrictEqual({ sessionId: SESSION, meetingId: MEETING });
    const s = store.getState();
    expect([s.starting, s.errorCode, s.candidate, s.countdown]).toStrictEqual([false, null, null, null]);
    // The request keys in the order the native side reads them, and nothing absent sent.
    const order = stand.calls.map((c) => c.command).filter((c) => c !== 'recording_snapshot' && c !== 'get_setting');
    expect(order).toStrictEqual(['start_recording', 'set_widget_visible', 'attach_meeting']);
  });

  it('a manual start leaves out an empty title and asks for a manual meeting without an entity', async () => {
    await store.getState().start({ title: '', source: 'manual', entityId: null });
    expect(stand.commands('start_recording')[0]!.args).toStrictEqual({ request: { source: 'manual', microphone_device_id: 'mic-1' } });
    expect(apiMock.createMeeting.mock.calls[0]![0]).toStrictEqual({
      client_meeting_id: SESSION,
      source: 'manual',
      recording_mode: 'manual',
      entity_id: null,
      started_at: expect.any(String),
    });
  });

  it.each([
    ['offline', offline()],
    ['a service error', new ApiError({ code: 'internal_error', status: 500, retryable: true })],
    ['a refused attach', null],
  ])('once the recording runs, %s while registering is no start failure', async (_name, failure) => {
    if (failure) apiMock.createMeeting.mockRejectedValue(failure);
    else
      stand.handlers.set('attach_meeting', () => {
        throw { code: 'database_failure', hint: null };
      });
    await store.getState().start({ source: 'manual' });
    const s = store.getState();
    expect([s.errorCode, s.starting]).toStrictEqual([null, false]);
    expect(stand.commands('set_widget_visible')).toHaveLength(1);
    if (failure) expect(stand.commands('attach_meeting')).toHaveLength(0);
  });

  it('a native refusal leaves no recording, shows no widget and keeps the code', async () => {
    stand.handlers.set('start_recording', () => {
      throw { code: 'disk_full', hint: '1024' };
    });
    await store.getState().start({ source: 'manual' });
    expect(store.getState().errorCode).toBe('disk_full');
    expect(stand.commands('set_widget_visible')).toHaveLength(0);
    expect(apiMock.createMeeting).not.toHaveBeenCalled();
  });
});

describe('pause, resume and stop', () => {
  it('pause and resume poll at once so the bar changes without waiting', async () => {
    native = snapshot();
    stand.handlers.set('pause_recording', () => {
      native = snapshot({ state: 'paused', paused_at: '2026-03-01T10:00:10.000Z' });
      return null;
    });
    await store.getState().pause();
    expect(store.getState().snapshot?.state).toBe('paused');
    stand.handlers.set('resume_recording', () => {
      throw { code: 'invalid_state', hint: 'recording->recording' };
    });
    await store.getState().resume();
    expect(store.getState().errorCode).toBe('invalid_state');
    expect(store.getState().snapshot?.state).toBe('paused');
  });

  it('stop hides the widget, drops the snapshot and gives the meeting and duration', async () => {
    native = snapshot({ meeting_id: MEETING });
    store.setState({ snapshot: native });
    expect(await store.getState().stop()).toStrictEqual({ meetingId: MEETING, durationSeconds: 75 });
    expect(store.getState().snapshot).toBeNull();
    expect(stand.commands('set_widget_visible')[0]!.args).toStrictEqual({ visible: false });
  });

  it('a failed stop keeps the snapshot and the widget and gives nothing', async () => {
    store.setState({ snapshot: snapshot() });
    stand.handlers.set('stop_recording', () => {
      throw { code: 'not_recording', hint: null };
    });
    expect(await store.getState().stop()).toBeUndefined();
    const s = store.getState();
    expect([s.errorCode, s.stopping, s.snapshot?.state]).toStrictEqual(['not_recording', false, 'recording']);
    expect(stand.commands('set_widget_visible')).toHaveLength(0);
  });
});

describe('discard', () => {
  it('discards on the service the meeting the native side names, even when the snapshot is older', async () => {
    store.setState({ snapshot: snapshot({ meeting_id: null, uploads_done: 2 }) });
    native = snapshot({ meeting_id: MEETING });
    expect(await store.getState().discardActiveRecording({ source: 'indicator', durationBucket: '1_5m' })).toBe('ok');
    expect(apiMock.discardMeeting).toHaveBeenCalledWith(MEETING, {
      idempotency_key: expect.stringMatching(/^[0-9a-f-]{36}$/),
      reason: 'user_discarded_active_recording',
    });
    expect(eventNames()).toStrictEqual(['recording_discard_completed']);
    expect(apiMock.trackEvent.mock.calls[0]![1]).toStrictEqual({
      source: 'indicator',
      was_paused: false,
      recording_duration_bucket: '1_5m',
      had_uploaded_chunks: true,
    });
    const s = store.getState();
    expect([s.snapshot, s.lastToast, s.discarding]).toStrictEqual([null, 'discarded', false]);
    expect(stand.commands('set_widget_visible')[0]!.args).toStrictEqual({ visible: false });
  });

  it('a service failure becomes a tombstone with the same key and is not shown', async () => {
    native = snapshot({ meeting_id: MEETING });
    store.setState({ snapshot: native });
    apiMock.discardMeeting.mockRejectedValue(offline());
    expect(await store.getState().discardActiveRecording()).toBe('ok');
    const key = apiMock.discardMeeting.mock.calls[0]![1].idempotency_key;
    expect(stand.commands('upsert_discard_tombstone')[0]!.args).toStrictEqual({ meetingId: MEETING, idempotencyKey: key });
    expect(eventNames()).toStrictEqual(['recording_discard_remote_cleanup_pending']);
    expect(store.getState().errorCode).toBeNull();
  });

  it('without a server meeting only the local discard happens', async () => {
    store.setState({ snapshot: snapshot({ state: 'paused' }) });
    native = snapshot({ state: 'paused' });
    expect(await store.getState().discardActiveRecording()).toBe('ok');
    expect(apiMock.discardMeeting).not.toHaveBeenCalled();
    expect(stand.commands('upsert_discard_tombstone')).toHaveLength(0);
    expect(eventNames()).toStrictEqual(['recording_discard_completed']);
    expect(apiMock.trackEvent.mock.calls[0]![1]).toMatchObject({ source: 'widget', was_paused: true });
  });

  it('a discard while the meeting is still being created discards the meeting that creation returns', async () => {
    let created!: (m: { id: string }) => void;
    apiMock.createMeeting.mockReturnValue(new Promise((r) => (created = r)));
    apiMock.discardMeeting.mockRejectedValue(new ApiError({ code: 'internal_error', status: 502, retryable: true }));
    const start = store.getState().start({ source: 'manual' });
    await flush(20);
    expect(await store.getState().discardActiveRecording()).toBe('ok');
    expect(apiMock.discardMeeting).not.toHaveBeenCalled();

    created({ id: LATER_MEETING });
    await start;
    expect(stand.commands('attach_meeting')).toHaveLength(0);
    const key = apiMock.discardMeeting.mock.calls[0]![1].idempotency_key;
    expect(apiMock.discardMeeting.mock.calls[0]![0]).toBe(LATER_MEETING);
    expect(stand.commands('upsert_discard_tombstone')[0]!.args).toStrictEqual({ meetingId: LATER_MEETING, idempotencyKey: key });
  });

  it('a local failure keeps the recording, reports the code and sends the failure event', async () => {
    store.setState({ snapshot: snapshot() });
    stand.handlers.set('discard_recording', () => {
      throw { code: '', hint: null };
    });
    expect(await store.getState().discardActiveRecording({ durationBucket: '0_1m' })).toBe('failed');
    expect(store.getState().errorCode).toBe('local_capture_stop_failed');
    expect(store.getState().snapshot?.state).toBe('recording');
    expect(apiMock.trackEvent).toHaveBeenCalledWith(
      'recording_discard_failed',
      expect.objectContaining({ failure_stage: 'local', error_code_safe: 'local_capture_stop_failed' }),
    );
    expect(stand.commands('set_widget_visible')).toHaveLength(0);
  });

  it('an analytics call that throws never fails the discard', async () => {
    apiMock.trackEvent.mockImplementation(() => {
      throw new Error('boom');
    });
    store.setState({ snapshot: snapshot() });
    expect(await store.getState().discardActiveRecording()).toBe('ok');
  });
});

describe('candidate and countdown', () => {
  const candidate = (over: Partial<DetectedCandidate> = {}): DetectedCandidate => ({
    platform: 'zoom',
    displayName: 'Zoom',
    source: 'zoom',
    suggestedTitle: 'סקירה שבועית',
    mode: 'automatic',
    countdownSeconds: 5,
    ...over,
  });

  it.each(['recording', 'paused'] as const)('a candidate is ignored while %s', (state) => {
    store.setState({ snapshot: snapshot({ state }) });
    store.getState().showCandidate(candidate());
    expect(store.getState().candidate).toBeNull();
    expect(store.getState().countdown).toBeNull();
  });

  it('an automatic candidate counts 5, 4, 3, 2, 1 and starts 5 seconds later with its title, source and platform', async () => {
    vi.useFakeTimers();
    store.getState().showCandidate(candidate());
    const seen = [store.getState().countdown];
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(1000);
      seen.push(store.getState().countdown);
    }
    expect(seen).toStrictEqual([5, 4, 3, 2, 1]);
    expect(stand.commands('start_recording')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(stand.commands('start_recording')[0]!.args).toStrictEqual({
      request: { title: 'סקירה שבועית', source: 'zoom', microphone_device_id: 'mic-1', detected_platform: 'zoom' },
    });
    expect(store.getState().countdown).toBeNull();
  });

  it('a second automatic candidate restarts the countdown from its full length; an ask candidate runs none', async () => {
    vi.useFakeTimers();
    store.getState().showCandidate(candidate());
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getState().countdown).toBe(2);
    store.getState().showCandidate(candidate({ platform: 'teams', source: 'teams' }));
    expect(store.getState().countdown).toBe(5);
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.getState().countdown).toBe(3);

    store.getState().cancelCountdown();
    store.getState().showCandidate(candidate({ mode: 'ask' }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getState().countdown).toBeNull();
    expect(stand.commands('start_recording')).toHaveLength(0);
  });

  it('dismissing stops the countdown, silences the platform and starts nothing', async () => {
    vi.useFakeTimers();
    stand.handlers.set('dismiss_candidate', () => {
      throw { code: 'internal', hint: null };
    });
    store.getState().showCandidate(candidate({ platform: 'google_meet' }));
    store.getState().dismissCandidate();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getState().candidate).toBeNull();
    expect(store.getState().countdown).toBeNull();
    expect(stand.commands('dismiss_candidate')[0]!.args).toStrictEqual({ platform: 'google_meet' });
    expect(stand.commands('start_recording')).toHaveLength(0);

    store.getState().dismissCandidate();
    expect(stand.commands('dismiss_candidate')).toHaveLength(1);
  });
});

describe('elapsed time and duration buckets', () => {
  const start = Date.parse('2026-03-01T10:00:00.000Z');
  it.each([
    ['no start time uses the snapshot counter', { state: 'recording', startedAt: null, pausedTotalMs: 0, pausedAt: null, elapsedSeconds: 42.9 }, start, 42],
    ['an unparseable start time too', { state: 'recording', startedAt: 'soon', pausedTotalMs: 0, pausedAt: null, elapsedSeconds: -3 }, start, 0],
    ['recording subtracts completed pauses', { state: 'recording', startedAt: '2026-03-01T10:00:00.000Z', pausedTotalMs: 5000, pausedAt: null, elapsedSeconds: 0 }, start + 65_900, 60],
    ['a pause in progress counts too', { state: 'paused', startedAt: '2026-03-01T10:00:00.000Z', pausedTotalMs: 5000, pausedAt: '2026-03-01T10:01:00.000Z', elapsedSeconds: 0 }, start + 70_000, 55],
    ['a paused-at while recording is ignored', { state: 'recording', startedAt: '2026-03-01T10:00:00.000Z', pausedTotalMs: 0, pausedAt: '2026-03-01T10:01:00.000Z', elapsedSeconds: 0 }, start + 70_000, 70],
    ['a clock behind the start gives 0', { state: 'recording', startedAt: '2026-03-01T10:00:00.000Z', pausedTotalMs: -9, pausedAt: null, elapsedSeconds: 0 }, start - 5000, 0],
  ])('%s', (_name, input, now, expected) => {
    expect(computeElapsedSeconds(input, now)).toBe(expected);
  });

  it('stays constant through a pause', () => {
    const input = { state: 'paused', startedAt: '2026-03-01T10:00:00.000Z', pausedTotalMs: 5000, pausedAt: '2026-03-01T10:00:50.000Z', elapsedSeconds: 0 };
    expect(computeElapsedSeconds(input, start + 60_000)).toBe(45);
    expect(computeElapsedSeconds(input, start + 600_000)).toBe(45);
  });

  it.each([
    [0, '0_1m'],
    [59, '0_1m'],
    [60, '1_5m'],
    [299, '1_5m'],
    [300, '5_15m'],
    [900, '15_30m'],
    [1799, '15_30m'],
    [1800, '30_60m'],
    [3599, '30_60m'],
    [3600, '60m_plus'],
  ] as const)('%i seconds fall in the bucket %s', (seconds, bucket) => {
    expect(durationBucket(seconds)).toBe(bucket);
  });
});
