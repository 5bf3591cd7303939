import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PendingChunk, PendingFinalization, PendingRegistration, DiscardTombstone } from '../src/lib/bridge';
import { installStandInShell, type StandIn } from './support/standInShell';

type Uploader = typeof import('../src/stores/uploader');

// The service as the loop sees it through `http_request`: a handler per "METHOD /path", answering
// with a status and a JSON body, or throwing to stand for a lost connection.
type Route = (body: any) => { status: number; body?: unknown };
interface Service {
  routes: Record<string, Route>;
  calls: { key: string; body: any }[];
}

const meetingA = 'aaaaaaaa-0000-4000-8000-000000000001';
const meetingB = 'bbbbbbbb-0000-4000-8000-000000000002';
const sha = (n: number) => n.toString(16).padStart(64, '0');
const MAKER = 'user-a';
const bytesOf = (n: number, fill = 7) => new Uint8Array(n).fill(fill);
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

function chunk(meeting: string, sequence: number, extra: Partial<PendingChunk> = {}): PendingChunk {
  return {
    queue_id: `q-${meeting.slice(0, 1)}-${sequence}`,
    chunk_id: `c-${meeting.slice(0, 1)}-${sequence}`,
    meeting_id: meeting,
    channel: 'microphone',
    sha256: sha(sequence + (meeting === meetingA ? 0 : 100)),
    sequence,
    size_bytes: 999_999,
    duration_ms: 8000,
    start_ms: sequence * 8000,
    attempt_count: 2,
    ...extra,
  };
}

interface Queue {
  registrations?: PendingRegistration[];
  tombstones?: DiscardTombstone[];
  uploads?: PendingChunk[];
  finalizations?: PendingFinalization[];
  /** Chunk id to its plaintext, or a native error value. */
  files?: Record<string, Uint8Array | { code: string } | Error>;
}

let up: Uploader;
let stand: StandIn;
let service: Service;

// Each listing answers its rows once, then nothing, like a queue the loop drains.
async function setup(queue: Queue = {}, routes: Record<string, Route> = {}) {
  const once = <T,>(rows: T[] | undefined) => {
    let left = rows ?? [];
    return () => {
      const out = left;
      left = [];
      return out;
    };
  };
  service = { routes, calls: [] };
  stand = installStandInShell('main', {
    pending_meeting_registrations: once(queue.registrations),
    pending_discard_tombstones: once(queue.tombstones),
    pending_uploads: once(queue.uploads),
    pending_finalizations: once(queue.finalizations),
    read_chunk: (args) => {
      const file = queue.files?.[args!.chunkId as string];
      if (file === undefined) throw { code: 'not_found', hint: null };
      if (file instanceof Uint8Array) return b64(file);
      throw file;
    },
    begin_http_upload_buffer: () => `buf-${stand.commands('begin_http_upload_buffer').length}`,
    http_put_upload_buffer: (args) => {
      const req = args!.request as { url: string };
      const route = service.routes[`PUT ${new URL(req.url).pathname}`];
      return { status: route ? route({}).status : 200, headers: {}, body: '' };
    },
    http_request: (args) => {
      const req = args!.request as { method: string; url: string; body?: string };
      const key = `${req.method} ${new URL(req.url).pathname}`;
      const body = req.body ? JSON.parse(req.body) : undefined;
      service.calls.push({ key, body });
      const route = service.routes[key];
      if (!route) return { status: 200, headers: {}, body: '{}' };
      const answer = route(body);
      return { status: answer.status, headers: {}, body: answer.body === undefined ? '' : JSON.stringify(answer.body) };
    },
  });
  vi.resetModules();
  const api = await import('../src/api');
  api.setAccessTokenProvider(() => 'token');
  up = await import('../src/stores/uploader');
}

/** Runs one pass and leaves the loop stopped, so nothing else is scheduled. */
async function onePass() {
  up.startUploader(MAKER);
  await up.uploaderPass();
  up.stopUploader();
}

// Sign answers with an entry per requested chunk, a PUT URL named after it.
const signAll: Route = (body) => ({
  status: 200,
  body: {
    chunks: body.chunks.map((c: any) => ({
      upload_id: `u-${c.channel}-${c.sequence}-${c.sha256.slice(-3)}`,
      channel: c.channel,
      sequence: c.sequence,
      object_key: 'k',
      upload_url: `https://storage.test/put/${c.sequence}-${c.sha256.slice(-3)}`,
      method: 'PUT',
      headers: { 'x-amz-test': '1' },
      expires_at: '2026-01-01T00:00:00Z',
    })),
  },
});
const confirmAll: Route = (body) => ({
  status: 200,
  body: { confirmed: body.chunks.map((c: any) => ({ upload_id: c.upload_id, status: 'verified' })) },
});

const marks = () =>
  stand.commands('mark_upload_result').map((c) => [c.args!.queueId, c.args!.success, c.args!.attempt, c.args!.error]);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  up?.stopUploader();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('scheduling', () => {
  it('an idle loop makes the four listings every 5 seconds and nothing else; only its first pass claims what has no maker', async () => {
    await setup();
    const seen: number[] = [];
    up.subscribeToUploader((s) => seen.push(s.inFlight));
    up.startUploader(MAKER);
    await up.uploaderPass();
    await vi.advanceTimersByTimeAsync(4_999);
    const pass = ['pending_meeting_registrations', 'pending_discard_tombstones', 'pending_uploads', 'pending_finalizations'];
    // the first pass looks for a detection the page may have missed, then claims, reading the
    // former queue owner once
    expect(stand.calls.map((c) => c.command)).toEqual(['pending_detection', 'get_setting', 'claim_recordings', ...pass]);
    const listings = stand.calls.filter((c) => pass.includes(c.command));
    expect(listings.map((c) => c.args?.limit)).toEqual([6, 6, 6, 6]);
    expect(stand.calls.slice(2).map((c) => c.args?.maker)).toEqual([MAKER, MAKER, MAKER, MAKER, MAKER]);
    await vi.advanceTimersByTimeAsync(1);
    await up.uploaderPass();
    expect(stand.calls.slice(7).map((c) => c.command)).toEqual(pass);
    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(stand.calls.slice(11).map((c) => c.command)).toEqual(pass);
    expect(seen.every((n) => n === 0)).toBe(true);
  });

  it('work found brings the next pass after 400 ms; stop cancels it; a restart mid-pass adds no second pass', async () => {
    await setup({ uploads: [chunk(meetingA, 0)], files: { 'c-a-0': bytesOf(10) } }, {
      [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
      [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
    });
    up.startUploader(MAKER);
    up.stopUploader();
    up.startUploader(MAKER); // the pass is still running: no second one
    await up.uploaderPass();
    expect(stand.commands('pending_uploads')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(399);
    expect(stand.commands('pending_uploads')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await up.uploaderPass();
    expect(stand.commands('pending_uploads')).toHaveLength(2);
    up.stopUploader();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(stand.commands('pending_uploads')).toHaveLength(2);
  });

  it('does nothing outside the desktop shell', async () => {
    await setup();
    delete window.__TOVELIN__;
    up.startUploader(MAKER);
    expect(up.isUploaderRunning()).toBe(false);
  });
});

describe('upload batch', () => {
  it('signs per meeting in the order first listed, with the decrypted length, then PUTs and confirms', async () => {
    await setup(
      {
        uploads: [chunk(meetingA, 5), chunk(meetingB, 0), chunk(meetingA, 6, { channel: 'system' })],
        files: { 'c-a-5': bytesOf(100), 'c-b-0': bytesOf(30), 'c-a-6': bytesOf(50) },
      },
      {
        [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
        [`POST /v1/meetings/${meetingB}/chunks/sign`]: signAll,
        [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
        [`POST /v1/meetings/${meetingB}/chunks/confirm`]: confirmAll,
      },
    );
    const seen: number[] = [];
    up.subscribeToUploader((s) => seen.push(s.inFlight));
    await onePass();
    const signs = service.calls.filter((c) => c.key.endsWith('/sign'));
    expect(signs.map((c) => c.key)).toEqual([`POST /v1/meetings/${meetingA}/chunks/sign`, `POST /v1/meetings/${meetingB}/chunks/sign`]);
    expect(signs[0]!.body.chunks).toEqual([
      { channel: 'microphone', sequence: 5, start_ms: 40000, duration_ms: 8000, sample_rate: 16000, codec: 'opus', sha256: sha(5), size_bytes: 100 },
      { channel: 'system', sequence: 6, start_ms: 48000, duration_ms: 8000, sample_rate: 16000, codec: 'opus', sha256: sha(6), size_bytes: 50 },
    ]);
    const put = stand.commands('http_put_upload_buffer')[0]!.args!.request as { headers: unknown };
    expect(put.headers).toEqual({ 'x-amz-test': '1' });
    expect(marks()).toEqual([
      ['q-a-5', true, 2, undefined],
      ['q-a-6', true, 2, undefined],
      ['q-b-0', true, 2, undefined],
    ]);
    expect(seen).toEqual([0, 3, 0]);
    expect(up.uploaderStatus()).toEqual({ online: true, inFlight: 0, lastError: null });
  });

  it('sends a large chunk in 512 KiB slices that add up to its bytes', async () => {
    const big = new Uint8Array(1_200_000).map((_, i) => i % 251);
    await setup({ uploads: [chunk(meetingA, 0)], files: { 'c-a-0': big } }, {
      [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
      [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
    });
    await onePass();
    const appends = stand.commands('append_http_upload_buffer').map((c) => Buffer.from(c.args!.dataBase64 as string, 'base64'));
    expect(appends.map((a) => a.length)).toEqual([524_288, 524_288, 151_424]);
    expect(Buffer.concat(appends).equals(Buffer.from(big))).toBe(true);
  });

  it('a chunk of up to one slice goes to its buffer as the very text it was read in, with its length told right', async () => {
    const work = { decoded: 0, encoded: 0 };
    vi.doMock('../src/audio/audioAssemble', async (importOriginal) => {
      const actual = await importOriginal<typeof import('../src/audio/audioAssemble')>();
      return {
        ...actual,
        base64ToBytes: (text: string) => (work.decoded++, actual.base64ToBytes(text)),
        bytesToBase64: (bytes: Uint8Array) => (work.encoded++, actual.bytesToBase64(bytes)),
      };
    });
    try {
      const sizes = [1, 2, 3, 100, 524_288];
      const files = Object.fromEntries(sizes.map((n, i) => [`c-a-${i}`, new Uint8Array(n).map((_, k) => (k * 7 + i) % 256)]));
      await setup({ uploads: sizes.map((_, i) => chunk(meetingA, i)), files }, {
        [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
        [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
      });
      await onePass();
      const sign = service.calls.find((c) => c.key.endsWith('/sign'))!;
      expect(sign.body.chunks.map((c: any) => c.size_bytes)).toEqual(sizes);
      const appended = stand.commands('append_http_upload_buffer').map((c) => c.args!.dataBase64);
      expect(appended).toEqual(sizes.map((_, i) => b64(files[`c-a-${i}`]!)));
      expect(work).toEqual({ decoded: 0, encoded: 0 });
      expect(marks().every(([, ok]) => ok === true)).toBe(true);
    } finally {
      vi.doUnmock('../src/audio/audioAssemble');
    }
  });

  it('an empty chunk is sent as an empty body, and an answer that is not Base64 is a read failure', async () => {
    await setup(
      { uploads: [chunk(meetingA, 0), chunk(meetingA, 1)], files: { 'c-a-0': new Uint8Array(0) } },
      { [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll, [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll },
    );
    stand.handlers.set('read_chunk', (args) => {
      if (args!.chunkId === 'c-a-0') return '';
      return 'not base64!';
    });
    await onePass();
    expect(stand.commands('append_http_upload_buffer')).toHaveLength(0);
    expect(stand.commands('http_put_upload_buffer')).toHaveLength(1);
    expect(service.calls.find((c) => c.key.endsWith('/sign'))!.body.chunks.map((c: any) => c.size_bytes)).toEqual([0]);
    expect(marks()).toEqual([
      ['q-a-1', false, 2, 'read_failed'],
      ['q-a-0', true, 2, undefined],
    ]);
  });

  it('abandons a chunk whose row is gone and reports other read failures with their code', async () => {
    await setup({
      uploads: [chunk(meetingA, 0), chunk(meetingA, 1), chunk(meetingA, 2)],
      files: { 'c-a-1': { code: 'encryption_failure' }, 'c-a-2': new Error('boom') },
    });
    await onePass();
    expect(stand.commands('abandon_upload').map((c) => c.args!.queueId)).toEqual(['q-a-0']);
    expect(marks()).toEqual([
      ['q-a-1', false, 2, 'encryption_failure'],
      ['q-a-2', false, 2, 'read_failed'],
    ]);
    expect(service.calls).toHaveLength(0);
  });

  it('skips an entry nobody asked for, reports a chunk that got no entry, and never PUTs a POST-signed URL', async () => {
    await setup(
      { uploads: [chunk(meetingA, 5), chunk(meetingA, 6), chunk(meetingA, 8)], files: { 'c-a-5': bytesOf(5), 'c-a-6': bytesOf(6), 'c-a-8': bytesOf(8) } },
      {
        [`POST /v1/meetings/${meetingA}/chunks/sign`]: (body) => {
          const signed = signAll(body).body as { chunks: any[] };
          const [five, , eight] = signed.chunks;
          return { status: 200, body: { chunks: [{ ...five, sequence: 7 }, five, { ...eight, method: 'POST' }] } };
        },
        [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
      },
    );
    await onePass();
    expect(stand.commands('http_put_upload_buffer')).toHaveLength(1);
    expect(marks()).toEqual([
      ['q-a-6', false, 2, 'sign_missing'],
      ['q-a-8', false, 2, 'unsupported_upload_method'],
      ['q-a-5', true, 2, undefined],
    ]);
  });

  it('a 403 on one PUT fails that chunk only, and its buffer is discarded', async () => {
    await setup(
      { uploads: [chunk(meetingA, 0), chunk(meetingA, 1), chunk(meetingA, 2)], files: { 'c-a-0': bytesOf(1), 'c-a-1': bytesOf(2), 'c-a-2': bytesOf(3) } },
      {
        [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
        [`PUT /put/1-${sha(1).slice(-3)}`]: () => ({ status: 403 }),
        [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
      },
    );
    await onePass();
    expect(marks()).toEqual([
      ['q-a-1', false, 2, 'upload_failed'],
      ['q-a-0', true, 2, undefined],
      ['q-a-2', true, 2, undefined],
    ]);
    expect(stand.commands('discard_http_upload_buffer').map((c) => c.args!.bufferId)).toEqual(['buf-2']);
    const confirm = service.calls.find((c) => c.key.endsWith('/confirm'))!;
    expect(confirm.body.chunks.map((c: any) => c.sha256)).toEqual([sha(0), sha(2)]);
  });

  it('marks verified only what the confirmation verified; rejected and unanswered entries are sent again later', async () => {
    await setup(
      { uploads: [chunk(meetingA, 0), chunk(meetingA, 1), chunk(meetingA, 2)], files: { 'c-a-0': bytesOf(1), 'c-a-1': bytesOf(2), 'c-a-2': bytesOf(3) } },
      {
        [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
        [`POST /v1/meetings/${meetingA}/chunks/confirm`]: (body) => ({
          status: 200,
          body: {
            confirmed: [
              { upload_id: body.chunks[0].upload_id, status: 'verified' },
              { upload_id: body.chunks[1].upload_id, status: 'failed' },
            ],
          },
        }),
      },
    );
    await onePass();
    expect(marks()).toEqual([
      ['q-a-0', true, 2, undefined],
      ['q-a-1', false, 2, 'confirm_rejected'],
      ['q-a-2', false, 2, 'confirm_rejected'],
    ]);
  });

  it.each([
    ['signing', 'sign', 'sign_failed'],
    ['confirmation', 'confirm', 'confirm_failed'],
  ])('a failed %s marks the chunks with the code and ends the pass', async (_what, step) => {
    const routes: Record<string, Route> = {
      [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
      [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
    };
    routes[`POST /v1/meetings/${meetingA}/chunks/${step}`] = () => ({
      status: 409,
      body: { error: { code: 'conflict', message: 'x', request_id: 'r', retryable: false } },
    });
    await setup(
      { uploads: [chunk(meetingA, 0), chunk(meetingA, 1)], files: { 'c-a-0': bytesOf(1), 'c-a-1': bytesOf(2) } },
      routes,
    );
    await onePass();
    expect(marks()).toEqual([
      ['q-a-0', false, 2, 'conflict'],
      ['q-a-1', false, 2, 'conflict'],
    ]);
    expect(stand.commands('pending_finalizations')).toHaveLength(0);
    expect(up.uploaderStatus()).toEqual({ online: true, inFlight: 0, lastError: 'conflict' });
  });
});

const session = (id: string, extra: Partial<PendingRegistration['session']> = {}): PendingRegistration => ({
  session: {
    id,
    state: 'finalized',
    title: '',
    source: 'zoom',
    started_wall_time: '2026-03-01T10:00:00+00:00',
    server_meeting_id: null,
    entity_id: null,
    ended_wall_time: null,
    recovered: false,
    ...extra,
  },
  attempt_count: 1,
});

describe('registrations, discards and finalizations', () => {
  it('registers an offline-recorded session as manual under its own id and finalizes it with its key', async () => {
    const sid = '11111111-2222-4333-8444-555555555555';
    await setup(
      {
        registrations: [session(sid)],
        finalizations: [
          {
            session_id: sid,
            meeting_id: meetingA,
            ended_at: '2026-03-01T11:00:00+00:00',
            duration_seconds: 3600,
            attempt_count: 0,
            recovered: true,
            expected_chunks: [{ channel: 'microphone', sequence: 0, sha256: sha(0) }],
          },
        ],
      },
      { 'POST /v1/meetings': () => ({ status: 201, body: { id: meetingA } }) },
    );
    await onePass();
    expect(service.calls[0]).toEqual({
      key: 'POST /v1/meetings',
      body: { client_meeting_id: sid, source: 'zoom', recording_mode: 'manual', entity_id: null, started_at: '2026-03-01T10:00:00+00:00' },
    });
    expect(stand.commands('attach_meeting')[0]!.args).toEqual({ sessionId: sid, meetingId: meetingA });
    expect(service.calls[1]).toEqual({
      key: `POST /v1/meetings/${meetingA}/finalize`,
      body: {
        idempotency_key: `finalize:${sid}`,
        ended_at: '2026-03-01T11:00:00+00:00',
        duration_seconds: 3600,
        is_recovered: true,
        expected_chunks: [{ channel: 'microphone', sequence: 0, sha256: sha(0) }],
      },
    });
    expect(stand.commands('mark_finalization_result')[0]!.args).toEqual({ sessionId: sid, success: true, attempt: 0 });
  });

  it('a refused registration is reported and the next one follows; an offline one ends the pass', async () => {
    await setup(
      { registrations: [session('s1'), session('s2'), session('s3')] },
      {
        'POST /v1/meetings': (body) => {
          if (body.client_meeting_id === 's1') return { status: 422, body: { error: { code: 'validation_error', message: '', request_id: '', retryable: false } } };
          throw new TypeError('network down');
        },
      },
    );
    await onePass();
    expect(stand.commands('mark_registration_retry').map((c) => c.args)).toEqual([
      { sessionId: 's1', attempt: 1, error: 'validation_error' },
      { sessionId: 's2', attempt: 1, error: 'offline' },
    ]);
    expect(stand.commands('pending_discard_tombstones')).toHaveLength(0);
    expect(up.uploaderStatus()).toMatchObject({ online: false, lastError: 'offline' });
  });

  it('a tombstone is sent with its own key, and a failure backs off by its own attempts', async () => {
    await setup(
      {
        tombstones: [
          { meeting_id: meetingA, idempotency_key: 'discard-key-a', retry_count: 2 },
          { meeting_id: meetingB, idempotency_key: 'discard-key-b', retry_count: 0 },
        ],
      },
      {
        [`POST /v1/meetings/${meetingA}/discard`]: () => ({ status: 500 }),
        [`POST /v1/meetings/${meetingB}/discard`]: () => ({ status: 200, body: { meeting_id: meetingB, status: 'discarded', remote_cleanup_complete: true } }),
      },
    );
    await onePass();
    expect(service.calls.map((c) => c.body)).toEqual([
      { idempotency_key: 'discard-key-a', reason: 'user_discarded_active_recording' },
      { idempotency_key: 'discard-key-b', reason: 'user_discarded_active_recording' },
    ]);
    expect(stand.commands('bump_discard_tombstone').map((c) => c.args)).toEqual([{ meetingId: meetingA, delaySeconds: 240 }]);
    expect(stand.commands('clear_discard_tombstone').map((c) => c.args)).toEqual([{ meetingId: meetingB }]);
    expect([0, 1, 2, 5, 6, 40].map(up.tombstoneDelaySeconds)).toEqual([60, 120, 240, 1920, 1920, 1920]);
  });

  it('with the service unreachable, the first tombstone is bumped and the others wait', async () => {
    await setup(
      { tombstones: [0, 1, 2].map((i) => ({ meeting_id: `m${i}`, idempotency_key: `key-${i}`, retry_count: 0 })) },
      { 'POST /v1/meetings/m0/discard': () => { throw new TypeError('down'); } },
    );
    await onePass();
    expect(stand.commands('bump_discard_tombstone').map((c) => c.args)).toEqual([{ meetingId: 'm0', delaySeconds: 60 }]);
    expect(service.calls).toHaveLength(1);
  });

  it('a failing native listing ends the pass as internal', async () => {
    await setup();
    stand.handlers.set('pending_uploads', () => {
      throw { code: 'database_failure', hint: null };
    });
    await onePass();
    expect(stand.commands('pending_finalizations')).toHaveLength(0);
    expect(up.uploaderStatus()).toEqual({ online: true, inFlight: 0, lastError: 'internal' });
  });
});

describe('a sign-out during a pass', () => {
  const A = MAKER;
  const B = 'user-b';
  const sidA1 = 'a1a1a1a1-0000-4000-8000-000000000001';
  const sidA2 = 'a2a2a2a2-0000-4000-8000-000000000002';
  const fin = (sid: string, meeting: string): PendingFinalization => ({
    session_id: sid,
    meeting_id: meeting,
    ended_at: '2026-03-01T11:00:00+00:00',
    duration_seconds: 60,
    attempt_count: 0,
    recovered: false,
    expected_chunks: [],
  });
  // A's queue: two registrations, two groups of chunks, two finalizations. Every listing offers
  // A's rows to A and nothing to anyone else, for as long as they are not reported.
  const queue = {
    registrations: [session(sidA1), session(sidA2)],
    uploads: [chunk(meetingA, 0), chunk(meetingB, 0)],
    finalizations: [fin(sidA1, meetingA), fin(sidA2, meetingB)],
  };
  const ok201 = { status: 201, body: { id: meetingA } };
  const refused = (status: number, code: string) => ({ status, body: { error: { code, message: '', request_id: '', retryable: false } } });

  // Who the auth client says is signed in: the token provider gives only that user's token.
  let signedIn: string | null;
  let sent: { key: string; auth: string | undefined; at: number }[];
  let signedOutAt: number;

  async function holding(key: string) {
    await setup({ files: { 'c-a-0': bytesOf(4), 'c-b-0': bytesOf(5) } }, {
      'POST /v1/meetings': () => ok201,
      [`POST /v1/meetings/${meetingA}/chunks/sign`]: signAll,
      [`POST /v1/meetings/${meetingB}/chunks/sign`]: signAll,
      [`POST /v1/meetings/${meetingA}/chunks/confirm`]: confirmAll,
      [`POST /v1/meetings/${meetingB}/chunks/confirm`]: confirmAll,
      [`POST /v1/meetings/${meetingA}/finalize`]: () => ({ status: 200, body: {} }),
      [`POST /v1/meetings/${meetingB}/finalize`]: () => ({ status: 200, body: {} }),
    });
    const mine = <T,>(rows: T[]) => (args: Record<string, unknown> | undefined) => (args?.maker === A ? rows : []);
    stand.handlers.set('pending_meeting_registrations', mine(queue.registrations));
    stand.handlers.set('pending_discard_tombstones', () => []);
    stand.handlers.set('pending_uploads', mine(queue.uploads));
    stand.handlers.set('pending_finalizations', mine(queue.finalizations));
    signedIn = A;
    sent = [];
    signedOutAt = Infinity;
    const api = await import('../src/api');
    api.setAccessTokenProvider((user?: string) =>
      signedIn !== null && (user === undefined || user === signedIn) ? `token-${signedIn}` : null,
    );
    let release!: (answer: { status: number; body?: unknown }) => void;
    let arrived!: () => void;
    const came = new Promise<void>((r) => (arrived = r));
    const answer = new Promise<{ status: number; body?: unknown }>((r) => (release = r));
    let holdOne = true;
    stand.handlers.set('http_request', async (args) => {
      const req = args!.request as { method: string; url: string; body?: string; headers: Record<string, string> };
      const k = `${req.method} ${new URL(req.url).pathname}`;
      const body = req.body ? JSON.parse(req.body) : undefined;
      sent.push({ key: k, auth: req.headers.Authorization?.replace(/^Bearer /, ""), at: stand.calls.length });
      service.calls.push({ key: k, body });
      let out: { status: number; body?: unknown };
      if (k === key && holdOne) {
        holdOne = false;
        arrived();
        out = await answer;
      } else {
        out = service.routes[k]?.(body) ?? { status: 200, body: {} };
      }
      return { status: out.status, headers: {}, body: out.body === undefined ? '' : JSON.stringify(out.body) };
    });
    return { came, release };
  }

  /** The native calls that reported on an item or touched the upload buffers since the sign-out. */
  const touchedSince = (from: number) =>
    stand.calls
      .slice(from)
      .filter((c) => !c.command.startsWith('pending_') && c.command !== 'http_request' && c.command !== 'claim_recordings' && c.command !== 'get_setting')
      .map((c) => [c.command, c.args?.sessionId ?? c.args?.queueId ?? c.args?.meetingId ?? null]);

  it.each([
    ['a registration answered', 'POST /v1/meetings', ok201, [['attach_meeting', sidA1]]],
    ['a registration refused', 'POST /v1/meetings', refused(401, 'unauthorized'), [['mark_registration_retry', sidA1]]],
    ['a signing answered', `POST /v1/meetings/${meetingA}/chunks/sign`, null, []],
    ['a signing refused', `POST /v1/meetings/${meetingA}/chunks/sign`, refused(409, 'conflict'), [['mark_upload_result', 'q-a-0']]],
    ['a confirmation answered', `POST /v1/meetings/${meetingA}/chunks/confirm`, null, [['mark_upload_result', 'q-a-0']]],
    ['a finalization answered', `POST /v1/meetings/${meetingA}/finalize`, { status: 200, body: {} }, [['mark_finalization_result', sidA1]]],
  ] as const)(
    'with %s after A signed out and B signed in, the pass reports that answer, sends nothing more, and B\'s pass follows',
    async (_name, key, answer, reported) => {
      const held = await holding(key);
      up.startUploader(A);
      await held.came;
      const aPass = up.uploaderPass();

      // A signs out, and B signs in, while the call is under way
      signedIn = null;
      up.stopUploader();
      signedIn = B;
      up.startUploader(B);
      const from = stand.calls.length;
      signedOutAt = sent.length;
      const body = service.calls.at(-1)!.body;
      held.release(answer ?? (key.endsWith('/sign') ? signAll(body) : confirmAll(body)));
      await aPass;

      // the answer of the held call, and nothing else of A's queue
      expect(touchedSince(from)).toEqual(reported);
      expect(sent.slice(signedOutAt)).toEqual([]);
      expect(sent.every((r) => r.auth === `token-${A}`)).toBe(true);
      if (key.endsWith('/confirm')) {
        // the confirmed chunk is done; the other meeting's chunks were not touched
        expect(stand.commands('mark_upload_result').at(-1)!.args).toMatchObject({ queueId: 'q-a-0', success: true });
      }
      expect(up.uploaderStatus().inFlight).toBe(0);

      // B's first pass starts as the ended one returns, for B's own recordings only
      await vi.advanceTimersByTimeAsync(0);
      await up.uploaderPass();
      const listings = stand.calls.slice(from).filter((c) => c.command.startsWith('pending_'));
      expect(listings.map((c) => [c.command, c.args?.maker])).toEqual([
        ['pending_meeting_registrations', B],
        ['pending_discard_tombstones', B],
        ['pending_uploads', B],
        ['pending_finalizations', B],
      ]);
      expect(sent.slice(signedOutAt)).toEqual([]);
    },
  );

  it('a sign-out with nobody after it ends the pass and schedules nothing', async () => {
    const held = await holding('POST /v1/meetings');
    up.startUploader(A);
    await held.came;
    signedIn = null;
    up.stopUploader();
    const from = stand.calls.length;
    held.release(ok201);
    await up.uploaderPass();
    expect(touchedSince(from)).toEqual([['attach_meeting', sidA1]]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(stand.calls.slice(from).filter((c) => c.command.startsWith('pending_'))).toEqual([]);
    expect(sent).toHaveLength(1);
  });

  it('a request is never sent with another user\'s token, even before the loop hears of the change', async () => {
    const held = await holding('POST /v1/meetings');
    up.startUploader(A);
    await held.came;
    // the auth client already holds B's session; the loop is told a moment later
    signedIn = B;
    const from = stand.calls.length;
    held.release(ok201);
    await up.uploaderPass();
    expect(sent.map((r) => r.auth)).toEqual([`token-${A}`]);
    expect(touchedSince(from)).toEqual([['attach_meeting', sidA1]]);
  });

  it('a stop and start for the same user lets the pass go on', async () => {
    const held = await holding('POST /v1/meetings');
    up.startUploader(A);
    await held.came;
    up.stopUploader();
    up.startUploader(A);
    held.release(ok201);
    await up.uploaderPass();
    up.stopUploader();
    expect(stand.commands('attach_meeting')).toHaveLength(2);
    expect(stand.commands('mark_finalization_result')).toHaveLength(2);
    expect(new Set(sent.map((r) => r.auth))).toEqual(new Set([`token-${A}`]));
  });
});

describe('offline', () => {
  it('an idle pass while offline asks the service once, and the banner goes when it answers', async () => {
    let down = true;
    await setup(
      { registrations: [session('s1')] },
      {
        'POST /v1/meetings': () => {
          throw new TypeError('down');
        },
        'GET /v1/me': () => {
          if (down) throw new TypeError('down');
          return { status: 200, body: { profile: {} } };
        },
      },
    );
    up.startUploader(MAKER);
    await up.uploaderPass();
    expect(up.uploaderStatus().online).toBe(false);
    expect(service.calls.filter((c) => c.key === 'GET /v1/me')).toHaveLength(0); // that pass had work

    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(service.calls.filter((c) => c.key === 'GET /v1/me')).toHaveLength(1);
    expect(up.uploaderStatus().online).toBe(false);

    down = false;
    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(up.uploaderStatus()).toEqual({ online: true, inFlight: 0, lastError: null });

    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(service.calls.filter((c) => c.key === 'GET /v1/me')).toHaveLength(2); // online again: no more probes
  });

  it('a profile that failed to load at the start has the idle loop ask the service, and loads again once it answers', async () => {
    let down = true;
    await setup({}, {
      'GET /v1/me': () => {
        if (down) throw new TypeError('down');
        return { status: 200, body: { profile: { onboarding_completed_at: '2026-01-01T00:00:00Z' } } };
      },
    });
    const { useSession } = await import('../src/stores/session');
    useSession.setState({ session: { access_token: 'token', user: { id: MAKER } } as never, loading: false });
    await useSession.getState().refreshMe();
    expect(useSession.getState().offline).toBe(true);
    const probes = () => service.calls.filter((c) => c.key === 'GET /v1/me').length;

    // The loop itself had nothing to send and saw no failure, yet it asks while the profile is missing.
    up.startUploader(MAKER);
    await up.uploaderPass();
    expect(probes()).toBe(2);
    expect(up.uploaderStatus().online).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(probes()).toBe(3);

    down = false;
    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(up.uploaderStatus()).toEqual({ online: true, inFlight: 0, lastError: null });
    expect(useSession.getState()).toMatchObject({ offline: false, me: { profile: { onboarding_completed_at: '2026-01-01T00:00:00Z' } } });

    await vi.advanceTimersByTimeAsync(5_000);
    await up.uploaderPass();
    expect(probes()).toBe(5); // the probe and the profile load, then nothing more
  });
});
