import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { he } from '@tovelin/shared-config';
import { installStandInShell, type StandIn } from './support/standInShell';

type Modules = {
  session: typeof import('../src/stores/syncSession');
  makers: typeof import('../src/stores/recordingMakers');
  uploader: typeof import('../src/stores/uploader');
  frame: typeof import('../src/roles/routes/syncFrame');
  useSession: typeof import('../src/stores/session').useSession;
};

interface Item {
  id: string;
  maker: string | null;
  /** Still to reach the service (an open queue row, or not registered yet). */
  undelivered: boolean;
}

let m: Modules;
let stand: StandIn;
let settings: Map<string, string>;
let recordings: Item[];
let tombstones: Item[];

// The native side as these stores use it: makers are stored per recording and per tombstone, and
// the count of what other accounts left follows the native definition.
async function setup(queue: { owner?: string; recordings?: Item[]; tombstones?: Item[] } = {}) {
  settings = new Map(queue.owner !== undefined ? [['sync.queueOwner', queue.owner]] : []);
  recordings = queue.recordings ?? [];
  tombstones = queue.tombstones ?? [];
  const foreign = (items: Item[], userId: string) =>
    items.filter((i) => i.undelivered && i.maker !== null && i.maker !== userId).length;
  stand = installStandInShell('main', {
    get_setting: (a) => settings.get(a!.key as string) ?? null,
    set_setting: (a) => void settings.set(a!.key as string, a!.value as string),
    claim_recordings: (a) => {
      for (const i of [...recordings, ...tombstones]) if (i.maker === null) i.maker = a!.maker as string;
      return null;
    },
    count_undelivered_recordings: (a) => ({
      recordings: foreign(recordings, a!.otherThan as string),
      discards: foreign(tombstones, a!.otherThan as string),
    }),
    pending_meeting_registrations: () => [],
    pending_discard_tombstones: () => [],
    pending_uploads: () => [],
    pending_finalizations: () => [],
  });
  vi.resetModules();
  m = {
    session: await import('../src/stores/syncSession'),
    makers: await import('../src/stores/recordingMakers'),
    uploader: await import('../src/stores/uploader'),
    frame: await import('../src/roles/routes/syncFrame'),
    useSession: (await import('../src/stores/session')).useSession,
  };
}

const item = (id: string, maker: string | null, undelivered = true): Item => ({ id, maker, undelivered });
const makers = (items: Item[]) => Object.fromEntries(items.map((i) => [i.id, i.maker]));

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  await m?.session.bindSyncToUser(null);
  vi.useRealTimers();
});

describe('the makers of recordings and tombstones', () => {
  it.each([
    ['nobody owned the queue: the first account to sign in', undefined, 'user-a'],
    ['the former queue owner had them', 'user-b', 'user-b'],
    ['a cleared queue owner: the first account to sign in', '', 'user-a'],
  ])('those without a maker go to %s, and a later account inherits none', async (_name, owner, expected) => {
    await setup({
      owner,
      recordings: [item('old', null), item('done', null, false), item('own', 'user-c')],
      tombstones: [item('t-old', null), item('t-own', 'user-c')],
    });
    await m.session.bindSyncToUser('user-a');
    expect(makers(recordings)).toEqual({ old: expected, done: expected, own: 'user-c' });
    expect(makers(tombstones)).toEqual({ 't-old': expected, 't-own': 'user-c' });
    expect(settings.get('sync.queueOwner') ?? '').toBe('');

    await m.session.bindSyncToUser(null);
    await m.session.bindSyncToUser('user-d');
    expect(makers(recordings)).toEqual({ old: expected, done: expected, own: 'user-c' });
    expect(makers(tombstones)).toEqual({ 't-old': expected, 't-own': 'user-c' });
  });

  it('what is made while nobody is signed in goes to the next account that signs in; sign-out changes no maker', async () => {
    await setup({ recordings: [item('a1', 'user-a')] });
    await m.session.bindSyncToUser('user-a');
    await m.session.bindSyncToUser(null);
    recordings.push(item('nobody', null));
    tombstones.push(item('t-nobody', null));
    expect(makers(recordings)).toEqual({ a1: 'user-a', nobody: null });
    await m.session.bindSyncToUser('user-b');
    expect(makers(recordings)).toEqual({ a1: 'user-a', nobody: 'user-b' });
    expect(makers(tombstones)).toEqual({ 't-nobody': 'user-b' });
  });

  it('a recording that the main window never saw while the user was signed in is theirs by the pass after its detection was taken up', async () => {
    await setup({ recordings: [item('a1', 'user-a')] });
    let pending: unknown = null;
    stand.handlers.set('pending_detection', () => pending);
    const claims = () => stand.commands('claim_recordings').length;
    await m.session.bindSyncToUser('user-a');
    await m.uploader.uploaderPass();
    // With nothing detected a pass claims nothing.
    const claimed = claims();
    await vi.advanceTimersByTimeAsync(10_000);
    await m.uploader.uploaderPass();
    expect(claims()).toBe(claimed);

    // A meeting is detected; while its prompt waits, nothing has started and nothing is claimed.
    pending = { candidate: { platform: 'zoom' }, mode: 'ask', countdownSeconds: 5 };
    stand.deliver('tovelin://meeting-detected', pending);
    await vi.advanceTimersByTimeAsync(10_000);
    await m.uploader.uploaderPass();
    expect(claims()).toBe(claimed);
    // The detection window starts it while the main one is hidden and does not poll; showing the
    // widget drops the detection.
    recordings.push(item('unseen', null));
    tombstones.push(item('t-unseen', null));
    pending = null;
    await vi.advanceTimersByTimeAsync(5_000);
    await m.uploader.uploaderPass();
    expect(makers(recordings)).toEqual({ a1: 'user-a', unseen: 'user-a' });
    expect(makers(tombstones)).toEqual({ 't-unseen': 'user-a' });
    expect(claims()).toBe(claimed + 1);
    await vi.advanceTimersByTimeAsync(10_000);
    await m.uploader.uploaderPass();
    expect(claims()).toBe(claimed + 1);
  });

  it('a claim that fails at a pass is made again at the next', async () => {
    await setup({ recordings: [item('a1', 'user-a')] });
    await m.session.bindSyncToUser('user-a');
    await m.uploader.uploaderPass();
    let fail = true;
    stand.handlers.set('claim_recordings', (a) => {
      if (fail) throw { code: 'database_failure', hint: null };
      for (const i of recordings) if (i.maker === null) i.maker = a!.maker as string;
      return null;
    });
    stand.handlers.set('pending_detection', () => null);
    stand.deliver('tovelin://meeting-detected', { candidate: { platform: 'zoom' }, mode: 'ask', countdownSeconds: 5 });
    recordings.push(item('unseen', null));
    await vi.advanceTimersByTimeAsync(5_000);
    await m.uploader.uploaderPass();
    expect(makers(recordings)).toEqual({ a1: 'user-a', unseen: null });
    fail = false;
    await vi.advanceTimersByTimeAsync(5_000);
    await m.uploader.uploaderPass();
    expect(makers(recordings)).toEqual({ a1: 'user-a', unseen: 'user-a' });
  });

  it('a failed claim leaves the former owner in place for the next one, and the loop runs all the same', async () => {
    await setup({ owner: 'user-b', recordings: [item('old', null)] });
    stand.handlers.set('claim_recordings', () => {
      throw { code: 'database_failure', hint: null };
    });
    await m.session.bindSyncToUser('user-a');
    expect(m.uploader.isUploaderRunning()).toBe(true);
    expect(settings.get('sync.queueOwner')).toBe('user-b');
    expect(makers(recordings)).toEqual({ old: null });
  });
});

describe('the loop and the notice', () => {
  it.each([
    ['nothing else is queued', [], [], false],
    ['only the user\'s own recordings wait', [item('r', 'user-a')], [item('t', 'user-a')], false],
    ['another account\'s recordings were all delivered', [item('r', 'user-b', false)], [], false],
    ['another account\'s recording waits', [item('r', 'user-b'), item('s', 'user-a')], [], true],
    ['another account\'s discard waits', [], [item('t', 'user-b')], true],
  ])('when %s the loop runs at once for the user and the notice is %s', async (_name, recs, tombs, notice) => {
    await setup({ recordings: recs, tombstones: tombs });
    await m.session.bindSyncToUser('user-a');
    expect(m.uploader.isUploaderRunning()).toBe(true);
    expect(m.session.foreignRecordingsWaiting()).toBe(notice);
    await m.uploader.uploaderPass();
    const listed = stand.calls.filter((c) => c.command.startsWith('pending_') && c.command !== 'pending_detection');
    expect(listed.map((c) => c.args?.maker)).toEqual(['user-a', 'user-a', 'user-a', 'user-a']);
    await m.session.bindSyncToUser(null);
    expect(m.uploader.isUploaderRunning()).toBe(false);
    expect(m.session.foreignRecordingsWaiting()).toBe(false);
  });

  it('the notice goes once the other account\'s recordings are gone, and is back when the count can be read again', async () => {
    await setup({ recordings: [item('r', 'user-b')] });
    await m.session.bindSyncToUser('user-a');
    expect(m.session.foreignRecordingsWaiting()).toBe(true);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(m.session.foreignRecordingsWaiting()).toBe(true);
    recordings[0]!.undelivered = false;
    await vi.advanceTimersByTimeAsync(m.uploader.IDLE_INTERVAL_MS);
    expect(m.session.foreignRecordingsWaiting()).toBe(false);
    expect(m.uploader.isUploaderRunning()).toBe(true);

    // A count that fails says nothing yet, and is read again.
    await m.session.bindSyncToUser(null);
    recordings[0]!.undelivered = true;
    let fail = true;
    stand.handlers.set('count_undelivered_recordings', () => {
      if (fail) throw { code: 'database_failure', hint: null };
      return { recordings: 1, discards: 0 };
    });
    await m.session.bindSyncToUser('user-a');
    expect(m.session.foreignRecordingsWaiting()).toBe(false);
    fail = false;
    await vi.advanceTimersByTimeAsync(m.uploader.IDLE_INTERVAL_MS);
    expect(m.session.foreignRecordingsWaiting()).toBe(true);
  });

  it('while a recording runs the count is read after every pass, and once more when the recording ends', async () => {
    // A signed out while A's recording ran; B signed in before any of its chunks was queued
    await setup({ recordings: [item('a-running', 'user-a', false)] });
    const recording = (await import('../src/stores/recording')).useRecording;
    recording.setState({ snapshot: { state: 'recording', session_id: 'a-running' } as never });
    await m.session.bindSyncToUser('user-b');
    expect(m.session.foreignRecordingsWaiting()).toBe(false);
    const counts = () => stand.commands('count_undelivered_recordings').length;
    const before = counts();

    // a chunk of A's closes while the recording runs: the next pass reads the count again
    recordings[0]!.undelivered = true;
    await vi.advanceTimersByTimeAsync(m.uploader.IDLE_INTERVAL_MS);
    await m.uploader.uploaderPass();
    await vi.advanceTimersByTimeAsync(0);
    expect(m.session.foreignRecordingsWaiting()).toBe(true);
    expect(counts()).toBeGreaterThan(before);

    // all of it delivered meanwhile: the notice goes; the recording ends with its last chunks
    // queued, and that is read at once, before any pass
    await m.session.bindSyncToUser(null);
    recordings[0]!.undelivered = false;
    await m.session.bindSyncToUser('user-b');
    expect(m.session.foreignRecordingsWaiting()).toBe(false);
    recordings[0]!.undelivered = true;
    recording.setState({ snapshot: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(m.session.foreignRecordingsWaiting()).toBe(true);

    // with no recording running and nothing waiting, idle passes do not read it
    await m.session.bindSyncToUser(null);
    recordings[0]!.undelivered = false;
    await m.session.bindSyncToUser('user-b');
    const idle = counts();
    await vi.advanceTimersByTimeAsync(3 * m.uploader.IDLE_INTERVAL_MS);
    expect(counts()).toBe(idle);
  });

  it('the frame runs the loop for the signed-in user, shows the notice while another account\'s recordings wait, and stops on unmount', async () => {
    await setup({ recordings: [item('b1', 'user-b')] });
    const signIn = (id: string | null) =>
      m.useSession.setState({ session: id === null ? null : ({ user: { id } } as never) });
    function Frame() {
      const present = m.useSession((s) => s.session !== null);
      m.frame.useSessionBoundSync(present);
      return <m.frame.ForeignQueueNotice />;
    }
    signIn('user-a');
    const { unmount } = render(<Frame />);
    await act(async () => {});
    expect(screen.getByText(he.recording.foreignQueueWaiting)).toBeInTheDocument();
    expect(m.uploader.isUploaderRunning()).toBe(true);
    await act(async () => signIn('user-b'));
    expect(screen.queryByText(he.recording.foreignQueueWaiting)).toBeNull();
    expect(m.uploader.isUploaderRunning()).toBe(true);
    await act(async () => signIn(null));
    expect(m.uploader.isUploaderRunning()).toBe(false);
    await act(async () => signIn('user-b'));
    expect(m.uploader.isUploaderRunning()).toBe(true);
    unmount();
    await act(async () => {});
    expect(m.uploader.isUploaderRunning()).toBe(false);
  });
});
