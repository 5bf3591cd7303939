// Two accounts on one computer, in the real program against the stand-in: each recording reaches the
// account that made it, and nobody's waiting recordings hold back another account's. The program
// runs under Xvfb with the test sound server; the page's native calls are read through the test
// build's page hooks (window.__tovelinTest) and the service's side through the stand-in's log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { launch, PASSWORD, step, uniqueEmail, useStandin } from './harness.mjs';

const run = promisify(execFile);
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const LONG = { timeoutMs: 90_000 };
const NOTICE = 'הקלטות של חשבון אחר ממתינות להעלאה במחשב הזה. הן יועלו כשתתחברו לחשבון שהקליט אותן.';

let standin;
let app;

async function waitUntil(what, probe, timeoutMs = 90_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function sql(query) {
  const { stdout } = await run('sqlite3', ['-readonly', '-json', app.paths.database, query]);
  return stdout.trim() ? JSON.parse(stdout) : [];
}

const page = (script) => app.eval('main', script);
const invoke = (command, args) => page(`return await window.__TOVELIN__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})});`);
const noticeShown = () => page(`return document.body.innerText.includes(${JSON.stringify(NOTICE)});`);

async function account(label) {
  const email = uniqueEmail(label);
  await standin.seedUser(email);
  const session = await standin.mintToken(email, PASSWORD);
  return { email, id: session.user.id };
}

// A recording of a few seconds more than one chunk per channel, stopped through the page's bridge.
// The page learns of a stop made past it only at its next snapshot poll, and then takes its
// recording bar away, which moves everything under it up; so the recording is over only once the
// bar has gone, or a click meant for a button below it would land where the button was.
async function record(title) {
  const sessionId = await invoke('start_recording', { request: { source: 'manual', title } });
  await waitUntil('a stored chunk per channel', async () => {
    const counts = await sql(`SELECT count(*) AS k FROM local_audio_chunks WHERE session_id = '${sessionId}' GROUP BY channel`);
    return counts.length === 2;
  });
  await invoke('stop_recording');
  await app.waitFor('main', "return document.querySelector('.recording-bar') === null;", { what: 'the recording bar to go' });
  return sessionId;
}

const makerOf = async (sessionId) =>
  (await sql(`SELECT maker_user_id FROM local_recording_sessions WHERE id = '${sessionId}'`))[0]?.maker_user_id;

async function meetingOf(sessionId) {
  const { meetings } = await standin.get('meetings');
  return meetings.find((m) => m.client_meeting_id === sessionId) ?? null;
}

// The meeting of the session, ready in the given account (read with a token of that account's own;
// a sign-out in the program ends the account's earlier sessions).
async function readyIn(user, sessionId) {
  const meeting = await waitUntil(`the meeting of ${sessionId} to be finalized`, async () => {
    const m = await meetingOf(sessionId);
    return m?.finalization_key ? m : null;
  });
  assert.equal(meeting.user_id, user.id, `the meeting of ${sessionId} is in the account that recorded it`);
  await waitUntil(`the meeting of ${sessionId} to be ready`, async () => {
    const { access_token: token } = await standin.mintToken(user.email, PASSWORD);
    const answer = await standin.apiCall(token, 'GET', `/v1/meetings/${meeting.id}`);
    return (answer?.status ?? answer?.meeting?.status) === 'ready';
  });
  return meeting;
}

async function signOut() {
  await app.click('main', { text: 'פרופיל', selector: 'nav a, nav button' });
  await app.click('main', { text: 'התנתקות', selector: 'button' });
  await app.waitForPath('main', '/signin');
}

test("each account's recordings reach that account, and another account's waiting ones hold nothing back", async () => {
  standin = await useStandin();
  const [a, b] = [await account('maker-a'), await account('maker-b')];
  const firstSeq = (await standin.requests()).at(-1)?.seq ?? 0;
  app = await launch();
  await app.waitFor('main', 'return typeof window.__tovelinTest === "object";', { what: 'the page test hooks' });
  let aSession;
  let bSession;

  await step('A records while the service is cut, and signs out', async () => {
    await app.signIn(a.email);
    await standin.control('cut', { route: '* /v1/**', count: 100_000 });
    try {
      aSession = await record('ההקלטה של א');
      await waitUntil('the recording to be given its maker', async () => (await makerOf(aSession)) === a.id);
      await signOut();
    } finally {
      await standin.clearFaults();
    }
    const [row] = await sql(`SELECT server_meeting_id FROM local_recording_sessions WHERE id = '${aSession}'`);
    assert.equal(row.server_meeting_id, null, 'the recording waits unregistered');
  });

  await step("B signs in and sees the notice; B's recording reaches B's account while A's waits", async () => {
    const since = await page('return window.__tovelinTest.now();');
    await app.signIn(b.email);
    await app.waitFor('main', `return document.body.innerText.includes(${JSON.stringify(NOTICE)});`, { what: 'the notice' });
    await app.waitFor('main', `return window.__tovelinTest.bridgeCalls(${since}).some((c) => c.name === 'pendingUploads');`, {
      what: "B's loop",
    });
    await app.snapshot('main', 'notice-for-another-account');
    bSession = await record('ההקלטה של ב');
    assert.equal(await makerOf(bSession), b.id);
    await readyIn(b, bSession);
    assert.equal(await meetingOf(aSession), null, "A's recording is not created in B's account");
    const [row] = await sql(`SELECT server_meeting_id, maker_user_id FROM local_recording_sessions WHERE id = '${aSession}'`);
    assert.deepEqual(row, { server_meeting_id: null, maker_user_id: a.id });
    assert.ok(await noticeShown(), "the notice stays while A's recording waits");
  });

  await step("while A's recording waits for its next try, deleting all local audio asks a second time", async () => {
    await app.click('main', { text: 'הגדרות', selector: 'nav a, nav button' });
    await app.click('main', { text: 'שמירה ופרטיות', selector: '.settings-nav-item' });
    await app.click('main', { text: 'מחיקת כל האודיו המקומי', selector: 'button' });
    await app.click('main', { text: 'מחיקה', selector: '[role=dialog] button' });
    await app.waitForText('main', 'יש הקלטות שעוד לא הועלו');
    assert.ok(await page("return document.querySelector('[role=dialog]').innerText.includes('האודיו של 1 הקלטות עוד לא הועלה');"));
    await app.snapshot('main', 'delete-all-second-warning');
    await app.click('main', { text: 'ביטול', selector: '[role=dialog] button' });
    await app.waitFor('main', "return document.querySelector('[role=dialog]') === null;", { what: 'the dialog to close' });
    const calls = await page('return window.__tovelinTest.bridgeCalls().map((c) => c.name);');
    assert.ok(!calls.includes('deleteAllLocalAudio'), 'nothing was deleted');
    await signOut();
  });

  await step("A signs in again and A's recording reaches A's account", async () => {
    await app.signIn(a.email);
    await readyIn(a, aSession);
    await waitUntil('the notice to stay away', async () => !(await noticeShown()));
  });

  await step("no request went out for a recording under the other account's token, and the queue is empty", async () => {
    const { meetings } = await standin.get('meetings');
    const owners = new Map(meetings.map((m) => [m.id, m.user_id]));
    const log = (await standin.requests(firstSeq)).filter((r) => r.server === 'api' && r.path.startsWith('/v1/meetings'));
    assert.ok(log.length > 0);
    for (const r of log) {
      const id = r.path.split('/')[3];
      if (id && owners.has(id)) assert.equal(r.user_id, owners.get(id), `${r.method} ${r.path}`);
    }
    const created = meetings.filter((m) => m.client_meeting_id === aSession || m.client_meeting_id === bSession);
    assert.deepEqual(created.map((m) => [m.client_meeting_id, m.user_id]).sort(), [[aSession, a.id], [bSession, b.id]].sort());
    await waitUntil('the queue to empty', async () => {
      const counts = await invoke('count_undelivered_recordings');
      return counts.recordings === 0 && counts.discards === 0;
    });
    const open = await sql(`SELECT status FROM upload_queue WHERE status <> 'verified'`);
    assert.deepEqual(open, []);
  });

  await step("with A's recordings all delivered, B signs in to no notice and B's loop runs at once", async () => {
    await signOut();
    const since = await page('return window.__tovelinTest.now();');
    await app.signIn(b.email);
    await app.waitFor('main', `return window.__tovelinTest.bridgeCalls(${since}).some((c) => c.name === 'pendingUploads');`, {
      ...LONG,
      what: "B's loop",
    });
    const calls = await page(`return window.__tovelinTest.bridgeCalls(${since}).map((c) => c.name);`);
    assert.ok(calls.includes('countUndeliveredRecordings'), 'the notice asked');
    await page('return new Promise((r) => setTimeout(r, 1000));');
    assert.equal(await noticeShown(), false);
  });
});

// A finished recording that was never sent, written into the data folder by the native chunk
// writer while nobody is signed in: the next account to sign in is its maker.
async function writeOfflineRecording(seconds) {
  const tool = join(root, 'build-shell', 'bench', 'sync', 'tovelin_backlog_fixture');
  const { stdout } = await run(tool, [app.paths.data, String(seconds)], { env: app.env });
  return JSON.parse(stdout).session_id;
}

test("a pass of A's recordings still waiting on the service when A signs out and B signs in sends nothing of A's with B's token", async () => {
  standin = await useStandin();
  const [a, b] = [await account('held-a'), await account('held-b')];
  app = await launch();
  await app.waitFor('main', 'return typeof window.__tovelinTest === "object";', { what: 'the page test hooks' });
  const firstSeq = (await standin.requests()).at(-1)?.seq ?? 0;
  let sessions;
  let releasedAt;

  await step("A signs in to two recordings of A's, and the service holds the first registration", async () => {
    sessions = [await writeOfflineRecording(10), await writeOfflineRecording(10)];
    await standin.control('hold', { route: 'POST /v1/meetings', count: 1 });
    await app.signIn(a.email);
    await waitUntil('the first registration to be held', async () => (await standin.get('held')).held.length === 1);
    for (const id of sessions) assert.equal(await makerOf(id), a.id);
  });

  await step('A signs out and B signs in while it is held; then the service answers it', async () => {
    try {
      await signOut();
      await app.signIn(b.email);
    } finally {
      releasedAt = await page('return window.__tovelinTest.now();');
      await standin.control('release');
    }
    await app.waitFor('main', `return window.__tovelinTest.bridgeCalls(${releasedAt}).some((c) => c.name === 'pendingFinalizations');`, {
      ...LONG,
      what: "B's first pass",
    });
  });

  await step("nothing of A's went out with B's token, and A's second recording waits untouched", async () => {
    const log = await standin.requests(firstSeq);
    const byB = log.filter((r) => r.server === 'api' && r.user_id === b.id && r.path.startsWith('/v1/meetings') && r.method !== 'GET');
    assert.deepEqual(byB, [], "requests about recordings under B's token");
    const { meetings } = await standin.get('meetings');
    const mine = meetings.filter((m) => sessions.includes(m.client_meeting_id));
    assert.ok(mine.every((m) => m.user_id === a.id), JSON.stringify(mine));
    // only the held registration was answered; the second one was never tried
    const rows = await sql(
      `SELECT s.id, s.server_meeting_id, y.registration_attempt_count AS attempts FROM local_recording_sessions s
         JOIN local_session_sync y ON y.session_id = s.id WHERE s.id IN ('${sessions.join("','")}')`,
    );
    const second = rows.find((r) => r.id === sessions[1]);
    assert.deepEqual([second.server_meeting_id, second.attempts], [null, 0], JSON.stringify(rows));
  });

  await step("A signs in again and both of A's recordings reach A's account", async () => {
    await signOut();
    await app.signIn(a.email);
    for (const id of sessions) await readyIn(a, id);
    const log = await standin.requests(firstSeq);
    assert.deepEqual(log.filter((r) => r.server === 'api' && r.user_id === b.id && r.path.startsWith('/v1/meetings') && r.method !== 'GET'), []);
  });
});
