// The background sync loop and the local player in the real program: the program under Xvfb with
// the test sound server and the stand-in of the service. A recording made through the recording
// commands and recordings written straight into the data folder by the native chunk writer (as if
// made while the service was unreachable) go to the stand-in through the loop, with faults forced
// on the stand-in on the way; the page's status and native calls are read through the test build's
// page hooks (window.__tovelinTest).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launch, PASSWORD, step, uniqueEmail, useStandin } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const run = promisify(execFile);
const FRAME = 0.02; // one Opus frame, in seconds
const LONG = { timeoutMs: 60_000 };

// The loop's native calls; everything else the page asks (the recording poll, the meeting lists)
// is not the loop's.
const LOOP_CALLS = new Set([
  'claimRecordings', 'pendingMeetingRegistrations', 'attachMeeting', 'markRegistrationRetry',
  'pendingDiscardTombstones', 'clearDiscardTombstone', 'bumpDiscardTombstone',
  'pendingUploads', 'readChunk', 'abandonUpload', 'markUploadResult',
  'beginHttpUploadBuffer', 'appendHttpUploadBuffer', 'httpPutUploadBuffer', 'discardHttpUploadBuffer',
  'pendingFinalizations', 'markFinalizationResult',
]);
const LISTINGS = ['pendingMeetingRegistrations', 'pendingDiscardTombstones', 'pendingUploads', 'pendingFinalizations'];
// An idle pass: the four listings. Nothing is claimed while no start can have gone unseen.
const IDLE_PASS = LISTINGS;

async function standinObject(key) {
  const r = await fetch(`${standin.authUrl}/_test/objects?key=${encodeURIComponent(key)}`);
  assert.equal(r.status, 200, `the stored object ${key}: ${r.status}`);
  return Buffer.from(await r.arrayBuffer());
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

async function waitUntil(what, probe, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

let standin;
let app;
let userId;

async function sql(query) {
  const { stdout } = await run('sqlite3', ['-readonly', '-json', app.paths.database, query]);
  return stdout.trim() ? JSON.parse(stdout) : [];
}

const page = (script) => app.eval('main', script);
const invoke = (command, args) => page(`return await window.__TOVELIN__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})});`);
const hooks = (expr) => page(`return window.__tovelinTest.${expr};`);

const requests = (since) => standin.requests(since);
const lastSeq = async () => (await requests()).at(-1)?.seq ?? 0;

async function standinMeeting(sessionId) {
  const { meetings } = await standin.get('meetings');
  return meetings.find((m) => m.client_meeting_id === sessionId);
}

const finalizedMeeting = (sessionId) =>
  waitUntil(`the meeting of ${sessionId} to be finalized`, async () => {
    const m = await standinMeeting(sessionId);
    return m?.finalization_key ? m : null;
  });

async function queueRows(sessionId) {
  return sql(
    `SELECT c.id, c.channel, c.sequence, c.sha256, c.size_bytes, q.status, q.attempt_count, q.last_error
       FROM local_audio_chunks c JOIN upload_queue q ON q.chunk_id = c.id
      WHERE c.session_id = '${sessionId}' ORDER BY c.channel, c.sequence`,
  );
}

// Every chunk the service stored is byte for byte the chunk's plaintext: its SHA-256 is the row's,
// and the program's own decryption of the sealed file gives the same bytes.
async function assertStoredAsRecorded(meetingId, rows) {
  assert.ok(rows.length > 0);
  for (const row of rows) {
    const key = `meetings/${meetingId}/${row.channel}/${String(row.sequence).padStart(6, '0')}.ogg`;
    const stored = await standinObject(key);
    const plain = Buffer.from(await invoke('read_chunk', { chunkId: row.id }), 'base64');
    assert.equal(sha256(stored), row.sha256, `${row.channel} ${row.sequence}`);
    assert.ok(stored.equals(plain), `${row.channel} ${row.sequence}: stored bytes differ from the chunk`);
    assert.equal(row.size_bytes, stored.length);
  }
}

// A finished recording that was never sent, written into the program's data folder by the native
// chunk writer, as one the signed-in user recorded while the service was unreachable (the page
// gives it its maker as it would on seeing the recording).
async function writeOfflineRecording(seconds) {
  const tool = join(root, 'build-shell', 'bench', 'sync', 'tovelin_backlog_fixture');
  const { stdout } = await run(tool, [app.paths.data, String(seconds)], { env: app.env });
  await invoke('claim_recordings', { maker: userId });
  return JSON.parse(stdout).session_id;
}

async function probeBundle() {
  const out = await build({
    configFile: false,
    logLevel: 'warn',
    build: {
      write: false,
      lib: { entry: join(here, 'audio-probe.ts'), formats: ['iife'], name: 'tovelinAudioProbeBundle', fileName: 'probe' },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

// A tone into the test microphone for as long as the recording runs.
function playTone(seconds) {
  const dir = mkdtempSync(join(tmpdir(), 'tovelin-sync-tone-'));
  const wav = join(dir, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', String(seconds), 'sine', '440', 'vol', '0.5']);
  const player = spawn('paplay', ['--device=micfeed', wav], { stdio: 'ignore' });
  return () => {
    if (player.exitCode === null) player.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  };
}

// A fresh program with a fresh signed-in user whose loop has begun.
async function startSignedIn() {
  standin = await useStandin();
  const email = uniqueEmail('sync');
  await standin.seedUser(email);
  userId = (await standin.mintToken(email, PASSWORD)).user.id;
  app = await launch();
  await app.waitFor('main', 'return typeof window.__tovelinTest === "object";', {
    what: 'the page test hooks (a page built with VITE_TOVELIN_TEST_HOOKS=on)',
  });
  await app.signIn(email);
  await app.waitFor('main', 'return window.__tovelinTest.bridgeCalls().some((c) => c.name === "pendingUploads");', {
    what: 'the first pass of the sync loop',
  });
}

test('a recording registers, uploads past a refused PUT, confirms, finalizes with the service holding its exact bytes, and plays back in the web view', async () => {
  const [probeScript] = await Promise.all([probeBundle(), startSignedIn()]);
  let recorded;

  await step('a recording through the loop with one PUT refused', async () => {
    const mark = await lastSeq();
    await standin.control('force', { route: 'PUT /o/**', count: 1, status: 403 });
    const stopTone = playTone(40);
    let sessionId;
    try {
      sessionId = await invoke('start_recording', { request: { source: 'manual', title: 'סנכרון בדיקה' } });
      // two whole chunks of each channel and a few seconds of a third
      await waitUntil('two stored chunks per channel', async () => {
        const counts = await sql(`SELECT count(*) AS k FROM local_audio_chunks WHERE session_id = '${sessionId}' GROUP BY channel`);
        return counts.length === 2 && counts.every((c) => c.k >= 2);
      });
      await app.snapshot('main', 'loop-while-recording');
      const started = Date.now();
      await waitUntil('three seconds more', async () => Date.now() - started > 3000);
      await invoke('stop_recording');
    } finally {
      stopTone();
    }

    const meeting = await finalizedMeeting(sessionId);
    recorded = { sessionId, meetingId: meeting.id };
    assert.equal(meeting.recording_mode, 'manual');
    assert.equal(meeting.finalization_key, `finalize:${sessionId}`);
    const [session] = await sql(`SELECT server_meeting_id FROM local_recording_sessions WHERE id = '${sessionId}'`);
    assert.equal(session.server_meeting_id, meeting.id);

    const rows = await queueRows(sessionId);
    assert.equal(rows.length, 6);
    assert.ok(rows.every((r) => r.status === 'verified'), JSON.stringify(rows));
    const refused = rows.filter((r) => r.attempt_count > 0);
    assert.equal(refused.length, 1, JSON.stringify(rows));
    assert.equal(refused[0].last_error, 'upload_failed');

    // The other chunk of the refused one's batch was confirmed before the refused one was sent again.
    const log = await requests(mark);
    const refusedPut = log.find((r) => r.method === 'PUT' && r.status === 403);
    assert.ok(refusedPut, 'the stand-in refused a PUT');
    const again = log.find((r) => r.seq > refusedPut.seq && r.method === 'PUT' && r.path === refusedPut.path);
    assert.equal(again?.status, 200);
    assert.ok(
      log.some((r) => r.seq > refusedPut.seq && r.seq < again.seq && r.method === 'POST' && /\/chunks\/confirm$/.test(r.path) && r.status === 200),
      'a confirmation went out between the refused PUT and its retry',
    );
    await assertStoredAsRecorded(meeting.id, rows);
  });

  await step('the recorded chunks assembled by the page in the web view', async () => {
    await page(`${probeScript}\nreturn typeof window.tovelinAudioProbe;`);
    const whole = await page(`return await window.tovelinAudioProbe.assembleLocal(${JSON.stringify(recorded.meetingId)});`);
    assert.equal(whole.chunks.length, 3);
    assert.ok(Math.abs(whole.duration - whole.recorded) <= FRAME, `${whole.duration} s against ${whole.recorded} s recorded`);
    assert.ok(Math.abs(whole.frames / whole.rate - whole.recorded) <= FRAME);
    // the tone is there after the sound server's start-up
    assert.ok(whole.peaks.slice(3, 15).every((p) => p > 0.05), JSON.stringify(whole.peaks));

    // without its middle chunk: as long, silent where that chunk was, the others in their places
    const gap = await page(`return await window.tovelinAudioProbe.assembleLocal(${JSON.stringify(recorded.meetingId)}, [1]);`);
    assert.ok(Math.abs(gap.duration - whole.recorded) <= FRAME, `${gap.duration} s`);
    const second = whole.chunks[1];
    const from = Math.ceil(second.start_monotonic_ns / 1e9);
    const to = Math.floor(second.start_monotonic_ns / 1e9 + second.sample_count / 16_000);
    assert.ok(gap.peaks.slice(from + 1, to - 1).every((p) => p < 0.001), JSON.stringify(gap.peaks));
    assert.ok(gap.peaks.slice(3, from - 1).every((p) => p > 0.05), JSON.stringify(gap.peaks));
    const third = Math.ceil(whole.chunks[2].start_monotonic_ns / 1e9);
    if (gap.peaks.length > third + 1) assert.ok(gap.peaks[third] > 0.05, JSON.stringify(gap.peaks));
  });
});

test('recordings made offline go through a POST signing, a rejected confirmation and a cut-off service; a discard reaches the service; an idle loop only lists', async () => {
  await startSignedIn();

  await step('an offline recording registers as manual; a POST signing is reported, not sent; a rejected confirmation is sent again', async () => {
    const mark = await lastSeq();
    await standin.control('sign-method', { method: 'POST', count: 1 });
    // the storage answers one PUT without keeping it, so the service's check of that chunk fails
    await standin.control('force', { route: 'PUT /o/**', count: 1, status: 200, body: {} });
    const sessionId = await writeOfflineRecording(20);

    const meeting = await finalizedMeeting(sessionId);
    assert.equal(meeting.recording_mode, 'manual');
    assert.equal(meeting.finalization_key, `finalize:${sessionId}`);
    const log = await requests(mark);
    assert.ok(!log.some((r) => r.method === 'POST' && r.path.startsWith('/o/')), 'nothing was sent with POST');

    const rows = await queueRows(sessionId);
    assert.equal(rows.length, 6);
    assert.ok(rows.every((r) => r.status === 'verified'), JSON.stringify(rows));
    const rejected = rows.filter((r) => r.last_error === 'confirm_rejected');
    assert.equal(rejected.length, 1, JSON.stringify(rows));
    assert.equal(rejected[0].attempt_count, 2);
    for (const r of rows.filter((x) => x !== rejected[0])) {
      assert.deepEqual([r.attempt_count, r.last_error], [1, 'unsupported_upload_method']);
    }
    await assertStoredAsRecorded(meeting.id, rows);
  });

  await step('with the service cut off the loop reports offline and resumes by itself', async () => {
    await standin.control('cut', { route: '* /v1/**', count: 100_000 });
    let sessionId;
    try {
      sessionId = await writeOfflineRecording(5);
      await app.waitFor('main', 'return window.__tovelinTest.uploaderHistory().some((s) => !s.online);', {
        ...LONG,
        what: 'the loop to publish offline',
      });
      assert.equal((await hooks('uploaderStatus()')).lastError, 'offline');
      await app.snapshot('main', 'loop-offline');
    } finally {
      await standin.clearFaults();
    }
    const meeting = await finalizedMeeting(sessionId);
    assert.equal(meeting.finalization_key, `finalize:${sessionId}`);
    await app.waitFor('main', 'return window.__tovelinTest.uploaderStatus().online;', { ...LONG, what: 'the loop back online' });
  });

  await step("a discarded recording's tombstone reaches the service with its key", async () => {
    const sessionId = await invoke('start_recording', { request: { source: 'manual' } });
    const [{ server_meeting_id: meetingId }] = await waitUntil('the loop to register the recording', async () => {
      const rows = await sql(`SELECT server_meeting_id FROM local_recording_sessions WHERE id = '${sessionId}' AND server_meeting_id IS NOT NULL`);
      return rows.length ? rows : null;
    });
    await invoke('discard_recording');
    // what the recording store leaves when its own discard does not reach the service
    const key = randomUUID();
    await invoke('upsert_discard_tombstone', { meetingId, idempotencyKey: key, maker: userId });
    const meeting = await waitUntil('the discard to reach the service', async () => {
      const m = await standinMeeting(sessionId);
      return m?.discard ? m : null;
    });
    assert.deepEqual(meeting.discard, { idempotency_key: key, reason: 'user_discarded_active_recording' });
    assert.equal(meeting.status, 'discarded');
    await waitUntil('the tombstone to be cleared', async () => (await sql('SELECT meeting_id FROM discard_tombstones')).length === 0);
  });

  await step('an idle loop lists the four queues once every 5 seconds, and calls nothing else', async () => {
    await app.waitFor('main', 'const s = window.__tovelinTest.uploaderStatus(); return s.online && s.inFlight === 0;', LONG);
    const since = await hooks('now()');
    const mark = await lastSeq();
    const loopCalls = () => page(`return window.__tovelinTest.bridgeCalls(${since}).filter((c) => ${JSON.stringify([...LOOP_CALLS])}.includes(c.name));`);
    await waitUntil('three passes', async () => (await loopCalls()).filter((c) => c.name === IDLE_PASS[0]).length >= 3, 40_000);
    const calls = await loopCalls();
    const starts = calls.map((c, i) => (c.name === IDLE_PASS[0] ? i : -1)).filter((i) => i >= 0);
    // the first pass may still follow a busy one; the one after it is idle, and so is the next
    assert.deepEqual(calls.slice(starts[1], starts[2]).map((c) => c.name), IDLE_PASS);
    assert.deepEqual(calls.slice(starts[2]).map((c) => c.name), IDLE_PASS.slice(0, calls.length - starts[2]));
    const gap = calls[starts[2]].at - calls[starts[1]].at;
    assert.ok(gap >= 4_900 && gap < 7_500, `passes ${gap} ms apart`);
    const sync = (await requests(mark)).filter((r) => /\/(chunks|finalize|discard)/.test(r.path) || (r.method === 'POST' && r.path === '/v1/meetings'));
    assert.deepEqual(sync, []);
    assert.equal((await hooks('uploaderStatus()')).inFlight, 0);
  });
});
