// The whole program end to end, as a user meets it: a meeting application's window and speech
// bring up the detection prompt, the recording is started from it (and Home, shown meanwhile,
// lists it) and stopped from the program's own windows, and the sync loop hands the audio to the
// stand-in.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { PASSWORD, launch, uniqueEmail, useStandin } from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'tovelin-whole-system-'));
after(() => rmSync(work, { recursive: true, force: true }));

function speech(name, text) {
  const file = join(work, `${name}.wav`);
  execFileSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', file, text]);
  return file;
}

/**
 * A stand-in meeting application: a terminal program under the meeting application's file name,
 * its window titled like a meeting, whose child plays speech into its own stream, over and over.
 */
function meetingApp(title, wav) {
  const exe = join(work, 'zoom');
  copyFileSync('/usr/bin/xterm', exe);
  const child = spawn(exe, ['-T', title, '-geometry', '60x10+20+20', '-e', 'sh', '-c', `while :; do paplay --device=speakers '${wav}'; done`], {
    stdio: 'ignore',
  });
  return { child, stop: () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL') };
}

function playIntoMicrophone(wav) {
  const child = spawn('sh', ['-c', `while :; do paplay --device=micfeed '${wav}'; done`], { stdio: 'ignore', detached: true });
  return {
    stop: () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already stopped
      }
    },
  };
}

test('a detected meeting is recorded from the prompt, stopped from the widget and uploaded', async (t) => {
  const standin = await useStandin();
  const email = uniqueEmail('meeting');
  await standin.seedUser(email);
  const session = await standin.mintToken(email);
  const app = await launch();
  await app.signIn(email, PASSWORD);
  await app.waitForPath('main', '/');
  await app.snapshot('main', '01-signed-in');

  const other = speech('other-side', 'Good morning everyone. Let us go over the quarterly plan and the budget for the new office.');
  const mine = speech('my-side', 'Thank you. I think we should start with the budget and then talk about hiring.');
  const meeting = meetingApp('Zoom Meeting', other);
  t.after(() => meeting.stop());

  await app.waitForWindow('detection', { timeoutMs: 60_000 });
  await app.waitForText('detection', 'זוהתה פגישת Zoom');
  await app.snapshot('detection', '02-detection');

  const mic = playIntoMicrophone(mine);
  t.after(() => mic.stop());
  await app.click('detection', { text: 'התחל תיעוד', selector: 'button' });
  // Home, shown all along in the main window, lists the meeting while it is being recorded.
  const started = Date.now();
  await app.waitFor('main', "return [...document.querySelectorAll('.recent-list .recent-row-title')].some((e) => e.textContent.includes('Zoom Meeting'));", {
    what: 'the meeting being recorded on Home',
    timeoutMs: 10_000,
  });
  console.log(`# the recording started from the prompt is on Home after ${Date.now() - started} ms`);
  await app.snapshot('main', '03-home-while-recording');
  await app.waitFor('widget', `return document.body.innerText.includes('תיעוד פעיל');`, { what: 'the widget to show an active recording', timeoutMs: 60_000 });
  await app.snapshot('widget', '03-recording');

  // Twenty seconds of both sides, by the widget's own clock.
  await app.waitFor('widget', "return (document.querySelector('.widget-clock [role=timer]')?.getAttribute('aria-label') ?? '') >= '0:20';", {
    what: 'the widget clock to reach 0:20',
    timeoutMs: 90_000,
  });
  await app.click('widget', '[aria-label="סיום התיעוד"]');
  await app.waitForWindow('widget', { visible: false, timeoutMs: 60_000 });
  mic.stop();
  meeting.stop();
  await app.snapshot('main', '04-after-stop');

  const ready = await waitForMeeting(standin, session, (m) => m.status === 'ready', 120_000);
  await app.snapshot('main', '05-ready');

  // The meeting's detail, once the list shows it ready: the summary, then the transcript.
  await app.waitForText('main', 'מוכנה');
  await app.click('main', { text: 'Zoom Meeting' });
  await app.waitForPath('main', `/meetings/${ready.id}`);
  await app.waitForText('main', 'בפגישה עודכן סטטוס הפרויקט');
  await app.snapshot('main', '06-summary');
  await app.click('main', { text: 'תמלול', selector: '[role=tab], button' });
  await app.waitForText('main', 'בוקר טוב, תודה שהצטרפת');
  await app.snapshot('main', '07-transcript');

  // An export saved into a folder the user chose.
  const folder = mkdtempSync(join(work, 'exports-'));
  await app.answerSaveDialog(folder);
  await app.click('main', { text: 'ייצוא', selector: 'button' });
  await app.waitForText('main', 'ייצוא הפגישה');
  await app.snapshot('main', '08-export-dialog');
  await app.click('main', { text: 'ייצוא', selector: '[role=dialog] button' });
  await app.waitForText('main', 'הקובץ נשמר.');
  const saved = readdirSync(folder);
  assert.equal(saved.length, 1, `one file saved: ${saved}`);
  assert.match(saved[0], /\.docx$/);
  assert.equal(readFileSync(join(folder, saved[0])).subarray(0, 2).toString(), 'PK', 'a DOCX (zip) file');
  await app.snapshot('main', '09-exported');

  await checkUploaded(standin, app, ready.id);
  await app.quit();
  assertNoTemporaryFiles(app);
});

/**
 * Every chunk row of the program is stored at the stand-in byte for byte, and the two channels'
 * lengths roughly agree; the gap found is printed.
 */
test('a recording killed mid-chunk is offered for recovery at the next start and uploads', async (t) => {
  const standin = await useStandin();
  const email = uniqueEmail('killed');
  await standin.seedUser(email);
  const session = await standin.mintToken(email);
  let app = await launch();
  const home = app.paths.home;
  t.after(() => rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));
  await app.signIn(email, PASSWORD);
  await app.waitForPath('main', '/');

  const meeting = meetingApp('Zoom Meeting', speech('other-side-2', 'The second meeting starts now. We will review the contract and the delivery dates.'));
  t.after(() => meeting.stop());
  const mic = playIntoMicrophone(speech('my-side-2', 'I have read the contract and I have two questions about the dates.'));
  t.after(() => mic.stop());
  await app.waitForWindow('detection', { timeoutMs: 60_000 });
  await app.click('detection', { text: 'התחל תיעוד', selector: 'button' });
  // Past the first 8-second chunk, in the middle of the second.
  await app.waitFor('widget', "return (document.querySelector('.widget-clock [role=timer]')?.getAttribute('aria-label') ?? '') >= '0:12';", {
    what: 'the widget clock to reach 0:12',
    timeoutMs: 90_000,
  });
  await app.snapshot('widget', '11-before-kill');
  await app.kill('SIGKILL');
  meeting.stop();
  mic.stop();

  app = await launch({ home });
  // Still signed in: the home screen, with the recovery prompt over it.
  await app.waitForPath('main', '/');
  await app.waitForText('main', 'נמצאה הקלטה שלא הושלמה', { timeoutMs: 60_000 });
  await app.snapshot('main', '12-recovery-offered');
  await app.click('main', { text: 'שחזור ועיבוד', selector: 'button' });
  await app.waitFor('main', `return !document.body.innerText.includes('נמצאה הקלטה שלא הושלמה');`, { what: 'the recovery prompt to close' });
  await app.snapshot('main', '13-after-recover');
  const recovered = await waitForMeeting(standin, session, (m) => m.status === 'ready', 120_000);
  assert.equal(recovered.is_recovered, true, 'the meeting is marked recovered');
  await app.snapshot('main', '14-recovered');
  const { samples } = await checkUploaded(standin, app, recovered.id, { aligned: false });
  assert.ok(samples.microphone >= 128000 && samples.system >= 128000, `at least the first chunk of each channel: ${JSON.stringify(samples)}`);
  await app.quit();
  assertNoTemporaryFiles(app);
});

async function checkUploaded(standin, app, meetingId, { aligned = true } = {}) {
  const chunks = rows(
    app.paths.database,
    `SELECT c.channel, c.sequence, c.sha256, c.size_bytes, c.sample_count
       FROM local_audio_chunks c JOIN local_recording_sessions s ON s.id = c.session_id
      WHERE s.server_meeting_id = '${meetingId}' ORDER BY c.channel, c.sequence`,
  );
  assert.ok(chunks.length >= 2, `chunk rows of the meeting: ${chunks.length}`);
  const samples = {};
  for (const c of chunks) {
    const key = `meetings/${meetingId}/${c.channel}/${String(c.sequence).padStart(6, '0')}.ogg`;
    const stored = await standin.object(key);
    assert.ok(stored, `the stand-in holds ${key}`);
    assert.equal(stored.bytes.length, c.size_bytes, `${key}: size`);
    assert.equal(createHash('sha256').update(stored.bytes).digest('hex'), c.sha256, `${key}: the stored bytes hash to the row's hash`);
    assert.equal(stored.bytes.subarray(0, 4).toString('latin1'), 'OggS', `${key}: an Ogg stream`);
    samples[c.channel] = (samples[c.channel] ?? 0) + c.sample_count;
  }
  assert.deepEqual(Object.keys(samples).sort(), ['microphone', 'system']);
  if (!aligned) return { chunks: chunks.length, samples };
  const gap = Math.abs(samples.microphone - samples.system);
  const last = chunks.filter((c) => c.sample_count !== 128000).map((c) => `${c.channel}#${c.sequence}:${c.sample_count}`);
  console.log(`channel samples ${JSON.stringify(samples)}: ${gap} apart (${(gap / 16).toFixed(1)} ms); partial chunks ${last}`);
  // Both captures end at the stop's one instant: the lengths agree within one encoder frame.
  assert.ok(gap <= 320, `the channels' lengths agree within 20 ms: ${JSON.stringify(samples)}`);
  return { chunks: chunks.length, samples };
}

/** No half-written or temporary file is left in the program's folders. */
function assertNoTemporaryFiles(app) {
  const leftovers = [app.paths.data, app.paths.tmp].flatMap((dir) => listFiles(dir).map((f) => join(dir, f)))
    .filter((f) => /\.(tmp|part|partial|incomplete)$|~$|\/(import_staging|http_upload_buffers)\/./i.test(f) || (f.startsWith(app.paths.tmp) && !f.endsWith('/')));
  assert.deepEqual(leftovers, [], 'no temporary file is left');
}

const rows = (database, query) => {
  const text = execFileSync('sqlite3', ['-readonly', '-json', database, query], { encoding: 'utf8' }).trim();
  return text ? JSON.parse(text) : [];
};

function listFiles(dir, prefix = '') {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = join(prefix, e.name);
    if (e.isDirectory()) out.push(`${rel}/`, ...listFiles(join(dir, e.name), rel));
    else out.push(rel);
  }
  return out;
}

/**
 * Waits for a meeting of the user to match. The stand-in moves a meeting through its processing
 * stages as the meeting is read, so each pass reads it as its owner would.
 */
async function waitForMeeting(standin, session, match, timeoutMs) {
  const until = Date.now() + timeoutMs;
  const userId = session.user.id;
  let last;
  for (;;) {
    const all = (await standin.get('meetings')).meetings ?? [];
    for (const m of all.filter((x) => x.user_id === userId)) {
      await standin.apiCall(session.access_token, 'GET', `/v1/meetings/${m.id}`).catch(() => {});
    }
    last = ((await standin.get('meetings')).meetings ?? []).filter((m) => m.user_id === userId);
    const found = last.find(match);
    if (found) return found;
    if (Date.now() > until) throw new Error(`no meeting of ${userId} matched within ${timeoutMs} ms: ${JSON.stringify(last).slice(0, 600)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
