// Two accounts on one computer, as the recording store and the sync loop meet them: a recording's
// service calls go with its maker's token only, whoever is signed in when they are made, and what
// could not be sent waits for the maker's own loop.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installStandInShell, type StandIn } from './support/standInShell';
import { recordingSnapshot } from './support/recordingSnapshot';

const A = 'user-a';
const B = 'user-b';
const SESSION = '5e55a000-0000-4000-8000-00000000000a';

interface Row {
  id: string;
  maker: string | null;
  meeting: string | null;
  title: string;
}
interface Tombstone {
  meeting: string;
  key: string;
  maker: string | null;
}
interface Sent {
  method: string;
  path: string;
  body: any;
  auth: string | null;
}

/** A held call's outcome: an answer of the service, 'lost' for a lost connection, none to go on as usual. */
type Outcome = { status: number; body?: unknown } | 'lost' | undefined;
type Held = { arrived: Promise<void>; release: (outcome?: Outcome) => void };

let stand: StandIn;
let signedIn: string | null;
let rows: Map<string, Row>;
let tombstones: Map<string, Tombstone>;
let sent: Sent[];
let serviceMeetings: Map<string, { id: string; user: string; status: string }>;
let native: ReturnType<typeof recordingSnapshot>;
let holds: Map<string, { arrived: () => void; outcome: Promise<Outcome> }>;
let m: {
  store: typeof import('../src/stores/recording');
  uploader: typeof import('../src/stores/uploader');
  sync: typeof import('../src/stores/syncSession');
  makers: typeof import('../src/stores/recordingMakers');
  session: typeof import('../src/stores/session');
};

/** Holds the next native call or service request of this key ("set_widget_visible", "POST /v1/..."). */
function hold(key: string): Held {
  let arrived!: () => void;
  let release!: Held['release'];
  const came = new Promise<void>((r) => (arrived = r));
  const outcome = new Promise<Outcome>((r) => (release = r));
  holds.set(key, { arrived, outcome });
  return { arrived: came, release };
}

async function holding(key: string): Promise<Outcome> {
  const h = holds.get(key);
  if (!h) return undefined;
  holds.delete(key);
  h.arrived();
  return h.outcome;
}

const json = (status: number, body?: unknown) => ({ status, headers: {}, body: body === undefined ? '' : JSON.stringify(body) });

// The service: meetings live in the account whose token created them; another account's meeting is
// not found.
async function serve(req: { method: string; url: string; body?: string; headers: Record<string, string> }) {
  const path = new URL(req.url).pathname;
  const body = req.body ? JSON.parse(req.body) : undefined;
  const auth = req.headers.Authorization?.replace(/^Bearer token-/, '') ?? null;
  sent.push({ method: req.method, path, body, auth });
  const held = await holding(`${req.method} ${path}`);
  if (held === 'lost') throw new Error('connection reset');
  if (held) return json(held.status, held.body);
  if (req.method === 'POST' && path === '/v1/meetings') {
    const id = `meeting-of-${body.client_meeting_id}`;
    serviceMeetings.set(id, serviceMeetings.get(id) ?? { id, user: auth!, status: 'recording' });
    return json(201, { id });
  }
  const discard = /^\/v1\/meetings\/([^/]+)\/discard$/.exec(path);
  if (discard) {
    const meeting = serviceMeetings.get(discard[1]!);
    if (!meeting || meeting.user !== auth) return json(404, { error: { code: 'not_found', retryable: false } });
    meeting.status = 'discarded';
    return json(200, { meeting_id: meeting.id, status: 'discarded', remote_cleanup_complete: true });
  }
  return json(200, {});
}

async function setup() {
  signedIn = A;
  rows = new Map();
  tombstones = new Map();
  sent = [];
  serviceMeetings = new Map();
  holds = new Map();
  native = recordingSnapshot({ state: 'idle' });
  const claim = (maker: string) => {
    for (const r of [...rows.values(), ...tombstones.values()]) r.maker ??= maker;
  };
  // The native side as these stores use it: one recorder, session rows and tombstones that keep
  // their makers, and lists that offer a maker its own.
  stand = installStandInShell('main', {
    get_setting: () => null,
    recording_snapshot: () => native,
    start_recording: (args) => {
      const title = ((args!.request as { title?: string }).title ?? '') as string;
      rows.set(SESSION, { id: SESSION, maker: null, meeting: null, title });
      native = recordingSnapshot({ session_id: SESSION, title });
      return SESSION;
    },
    set_widget_visible: async () => {
      await holding('set_widget_visible');
      return null;
    },
    claim_recordings: (args) => {
      claim(args!.maker as string);
      return null;
    },
    attach_meeting: (args) => {
      const row = rows.get(args!.sessionId as string);
      if (!row) throw { code: 'not_found', hint: null };
      row.meeting = args!.meetingId as string;
      if (native.session_id === row.id) native = { ...native, meeting_id: row.meeting };
      return null;
    },
    discard_recording: () => {
      const row = rows.get(native.session_id!)!;
      rows.delete(row.id);
      native = recordingSnapshot({ state: 'idle' });
      return { session_id: row.id, meeting_id: row.meeting, duration_seconds: 30, chunk_count: 0, maker_user_id: row.maker };
    },
    upsert_discard_tombstone: (args) => {
      const meeting = args!.meetingId as string;
      const maker = (args!.maker as string | undefined) ?? tombstones.get(meeting)?.maker ?? null;
      tombstones.set(meeting, { meeting, key: args!.idempotencyKey as string, maker });
      return null;
    },
    pending_discard_tombstones: (args) =>
      [...tombstones.values()]
        .filter((t) => args?.maker === undefined || t.maker === args.maker)
        .map((t) => ({ meeting_id: t.meeting, idempotency_key: t.key, retry_count: 0 })),
    clear_discard_tombstone: (args) => void tombstones.delete(args!.meetingId as string),
    pending_meeting_registrations: (args) =>
      [...rows.values()]
        .filter((r) => r.meeting === null && (args?.maker === undefined || r.maker === args.maker))
        .map((r) => ({
          session: {
            id: r.id,
            state: 'recording',
            title: r.title,
            source: 'manual',
            started_wall_time: '2026-03-01T10:00:00+00:00',
            server_meeting_id: null,
            entity_id: null,
            ended_wall_time: null,
            recovered: false,
          },
          attempt_count: 0,
        })),
    pending_uploads: () => [],
    pending_finalizations: () => [],
    count_undelivered_recordings: (args) => ({
      recordings: [...rows.values()].filter((r) => r.maker !== args?.otherThan).length,
      discards: [...tombstones.values()].filter((t) => t.maker !== args?.otherThan).length,
    }),
    http_request: (args) => serve(args!.request as { method: string; url: string; body?: string; headers: Record<string, string> }),
  });
  vi.resetModules();
  const api = await import('../src/api');
  // The auth client: a token only for the user signed in now.
  api.setAccessTokenProvider((user?: string) =>
    signedIn !== null && (user === undefined || user === signedIn) ? `token-${signedIn}` : null,
  );
  api.setSignedInUserProvider(() => signedIn);
  m = {
    store: await import('../src/stores/recording'),
    uploader: await import('../src/stores/uploader'),
    sync: await import('../src/stores/syncSession'),
    makers: await import('../src/stores/recordingMakers'),
    session: await import('../src/stores/session'),
  };
}

/** The main window's frame following the auth client: the loop for the user signed in now. */
async function signInAs(user: string | null) {
  signedIn = user;
  m.session.useSession.setState({ session: user === null ? null : ({ user: { id: user } } as never) });
  await m.sync.bindSyncToUser(user);
  await m.uploader.uploaderPass();
}

/** Lets the loop run a pass of its own. */
async function nextPass() {
  await vi.advanceTimersByTimeAsync(5_000);
  await m.uploader.uploaderPass();
}

const meetingRequests = () => sent.filter((r) => r.path.startsWith('/v1/meetings'));
const byOther = (owner: string) => meetingRequests().filter((r) => r.auth !== owner);

beforeEach(async () => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  await setup();
});
afterEach(async () => {
  await m.sync.bindSyncToUser(null);
  m.store.useRecording.getState().stopPolling();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** A records: the meeting is created in A's account and the recording is A's. */
async function aRecords() {
  await signInAs(A);
  await m.store.useRecording.getState().start({ title: 'של א', source: 'manual' });
  // as the main window's first sight of the recording does
  await m.makers.claimUnmadeRecordings(A);
  expect(rows.get(SESSION)).toMatchObject({ maker: A, meeting: `meeting-of-${SESSION}` });
  expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.user).toBe(A);
}

describe("a discard of A's recording", () => {
  it("by B sends nothing with B's token; the tombstone is A's, and A's loop discards the meeting at A's next sign-in", async () => {
    await aRecords();
    await signInAs(null);
    await signInAs(B);
    const from = sent.length;
    await m.store.useRecording.getState().poll();
    expect(await m.store.useRecording.getState().discardActiveRecording()).toBe('ok');
    expect(meetingRequests().slice(from)).toEqual([]);
    expect([...tombstones.values()].map((t) => t.maker)).toEqual([A]);

    // B's loop leaves it alone, and B is told another account's discard waits
    await nextPass();
    expect(meetingRequests().slice(from)).toEqual([]);
    expect(m.sync.foreignRecordingsWaiting()).toBe(true);

    await signInAs(null);
    await signInAs(A);
    expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.status).toBe('discarded');
    expect(meetingRequests().slice(from).map((r) => [r.method, r.path, r.auth])).toEqual([
      ['POST', `/v1/meetings/meeting-of-${SESSION}/discard`, A],
    ]);
    expect(tombstones.size).toBe(0);
    expect(byOther(A)).toEqual([]);
  });

  it.each([
    ['the service fails it', { status: 503, body: { error: { code: 'unavailable', retryable: true } } }],
    ['the connection is lost', 'lost' as const],
  ])("by A, when %s after A signed out and B signed in, leaves A's tombstone for A's loop", async (_name, outcome) => {
    await aRecords();
    const held = hold(`POST /v1/meetings/meeting-of-${SESSION}/discard`);
    await m.store.useRecording.getState().poll();
    const discard = m.store.useRecording.getState().discardActiveRecording();
    await held.arrived;
    await signInAs(null);
    await signInAs(B);
    held.release(outcome);
    expect(await discard).toBe('ok');
    expect([...tombstones.values()].map((t) => t.maker)).toEqual([A]);
    await nextPass();
    expect(byOther(A)).toEqual([]);

    await signInAs(null);
    await signInAs(A);
    expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.status).toBe('discarded');
    expect(tombstones.size).toBe(0);
    expect(byOther(A)).toEqual([]);
  });
});

describe('a start held before its meeting is created', () => {
  it("across A's sign-out and B's sign-in creates nothing with B's token; A's loop registers it at A's next sign-in", async () => {
    await signInAs(A);
    const held = hold('set_widget_visible');
    const start = m.store.useRecording.getState().start({ title: 'של א', source: 'manual' });
    await held.arrived;
    await signInAs(null);
    await signInAs(B);
    held.release();
    await start;
    await flush(20);
    expect(rows.get(SESSION)).toMatchObject({ maker: A, meeting: null });
    expect(meetingRequests()).toEqual([]);
    expect(m.store.useRecording.getState().errorCode).toBeNull();

    // B's loop does not register A's recording; B is told it waits
    await nextPass();
    expect(meetingRequests()).toEqual([]);
    expect(m.sync.foreignRecordingsWaiting()).toBe(true);

    await signInAs(null);
    await signInAs(A);
    expect(meetingRequests().map((r) => [r.method, r.path, r.auth, r.body.title])).toEqual([['POST', '/v1/meetings', A, 'של א']]);
    expect(rows.get(SESSION)!.meeting).toBe(`meeting-of-${SESSION}`);
    expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.user).toBe(A);
  });

  it('a creation answered after the switch is attached, and its discard by B goes as A\'s tombstone', async () => {
    await signInAs(A);
    const held = hold('POST /v1/meetings');
    const start = m.store.useRecording.getState().start({ title: 'של א', source: 'manual' });
    await held.arrived;
    await signInAs(null);
    await signInAs(B);
    held.release();
    await start;
    expect(rows.get(SESSION)).toMatchObject({ maker: A, meeting: `meeting-of-${SESSION}` });
    expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.user).toBe(A);

    await m.store.useRecording.getState().poll();
    expect(await m.store.useRecording.getState().discardActiveRecording()).toBe('ok');
    expect([...tombstones.values()].map((t) => t.maker)).toEqual([A]);
    await signInAs(null);
    await signInAs(A);
    expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.status).toBe('discarded');
    expect(byOther(A)).toEqual([]);
  });

  it("a discard by B while A's creation is under way discards A's meeting with A's token only", async () => {
    await signInAs(A);
    const held = hold('POST /v1/meetings');
    const start = m.store.useRecording.getState().start({ title: 'של א', source: 'manual' });
    await held.arrived;
    await signInAs(null);
    await signInAs(B);
    await m.store.useRecording.getState().poll();
    expect(await m.store.useRecording.getState().discardActiveRecording()).toBe('ok');
    held.release();
    await start;
    expect([...tombstones.values()].map((t) => t.maker)).toEqual([A]);
    await signInAs(null);
    await signInAs(A);
    expect(serviceMeetings.get(`meeting-of-${SESSION}`)?.status).toBe('discarded');
    expect(byOther(A)).toEqual([]);
  });
});
