import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { he } from '@tovelin/shared-config';
import { installStandInShell, type StandIn } from './support/standInShell';

type Modules = {
  session: typeof import('../src/stores/syncSession');
  owner: typeof import('../src/stores/queueOwner');
  uploader: typeof import('../src/stores/uploader');
  frame: typeof import('../src/roles/routes/syncFrame');
  useSession: typeof import('../src/stores/session').useSession;
};

let m: Modules;
let stand: StandIn;
let settings: Map<string, string>;
let dueUploads: number;

async function setup(owner?: string) {
  settings = new Map(owner !== undefined ? [['sync.queueOwner', owner]] : []);
  dueUploads = 0;
  stand = installStandInShell('main', {
    get_setting: (a) => settings.get(a!.key as string) ?? null,
    set_setting: (a) => void settings.set(a!.key as string, a!.value as string),
    pending_meeting_registrations: () => [],
    pending_discard_tombstones: () => [],
    pending_finalizations: () => [],
    // Only the look at a foreign queue sees its due upload; the loop's own passes see nothing.
    pending_uploads: (a) => (a!.limit === 1 && dueUploads > 0 ? [{ queue_id: 'q' }] : []),
  });
  vi.resetModules();
  m = {
    session: await import('../src/stores/syncSession'),
    owner: await import('../src/stores/queueOwner'),
    uploader: await import('../src/stores/uploader'),
    frame: await import('../src/roles/routes/syncFrame'),
    useSession: (await import('../src/stores/session')).useSession,
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  await m?.session.bindSyncToUser(null);
  vi.useRealTimers();
});

describe('the loop and the queue owner', () => {
  it.each([
    ['nobody owns the queue', 'running', undefined],
    ['the user owns it', 'running', 'user-a'],
    ['another account owns it', 'foreign', 'user-b'],
  ] as const)('when %s the gate is %s', async (_name, expected, owner) => {
    await setup(owner);
    await m.session.bindSyncToUser('user-a');
    expect(m.session.syncGate()).toBe(expected);
    expect(m.uploader.isUploaderRunning()).toBe(expected === 'running');
    await m.session.bindSyncToUser(null);
    expect(m.session.syncGate()).toBe('off');
    expect(m.uploader.isUploaderRunning()).toBe(false);
  });

  it('the first recording makes the user the owner; another account cannot take a queue that is not free', async () => {
    await setup();
    expect(await m.owner.claimQueueOwner('user-a')).toBe(true);
    expect(settings.get('sync.queueOwner')).toBe('user-a');
    expect(await m.owner.claimQueueOwner('user-a')).toBe(true);
    expect(await m.owner.claimQueueOwner('user-b')).toBe(false);
    expect(settings.get('sync.queueOwner')).toBe('user-a');
  });

  it("frees another account's queue only after it stayed empty longer than the longest retry delay", async () => {
    await setup('user-b');
    dueUploads = 1;
    await m.session.bindSyncToUser('user-a');
    await vi.advanceTimersByTimeAsync(m.session.FOREIGN_QUEUE_RELEASE_MS + 10_000);
    expect(m.session.syncGate()).toBe('foreign'); // something is still due
    dueUploads = 0;
    await vi.advanceTimersByTimeAsync(m.session.FOREIGN_QUEUE_RELEASE_MS - 10_000);
    expect(m.session.syncGate()).toBe('foreign');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(m.session.syncGate()).toBe('running');
    expect(settings.get('sync.queueOwner')).toBe('');
    expect(m.uploader.isUploaderRunning()).toBe(true);
  });

  it('the frame runs the loop for the signed-in user, shows the notice while the queue is foreign, and stops on unmount', async () => {
    await setup('user-b');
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
    expect(m.uploader.isUploaderRunning()).toBe(false);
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
