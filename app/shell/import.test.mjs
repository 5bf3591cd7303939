// Importing recordings in the program itself, against the stand-in: ten-minute MP3, M4A and WAV
// files made here with Debian's tools, chosen in the (answered) native file dialog and sent
// through the import screen with real clicks, each one followed until the service has it ready
// and its local copy is kept in the program's store. A longer import leaves the script thread that
// the three windows share free: the widget's timers keep time.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, uniqueEmail, useStandin } from './harness.mjs';

const SECONDS = 600;
let folder;
const files = {};

before(() => {
  folder = mkdtempSync(join(tmpdir(), 'tovelin-import-media-'));
  const wav = join(folder, 'ישיבת צוות.wav');
  // Speech-like: a tone whose pitch and loudness move, mono 16 kHz.
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(SECONDS), 'sine', '200-900', 'tremolo', '3', '60', 'vol', '0.4']);
  files.wav = wav;
  files.mp3 = join(folder, 'weekly sync.mp3');
  execFileSync('lame', ['--quiet', '-b', '48', wav, files.mp3]);
  files.m4a = join(folder, 'board.m4a');
  execFileSync('gst-launch-1.0', [
    '-q', 'filesrc', `location=${wav}`, '!', 'wavparse', '!', 'audioconvert', '!', 'avenc_aac', '!', 'mp4mux', '!',
    'filesink', `location=${files.m4a}`,
  ]);
  for (const f of Object.values(files)) assert.ok(statSync(f).size > 100_000, `${f} was made`);
});

after(() => {
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const sql = (database, query) => {
  const text = execFileSync('sqlite3', ['-readonly', '-json', database, query], { encoding: 'utf8' }).trim();
  return text ? JSON.parse(text) : [];
};

async function waitForMeeting(standin, meetingId, status) {
  const until = Date.now() + 120_000;
  for (;;) {
    const { meetings } = await standin.get('meetings');
    const meeting = meetings.find((m) => m.id === meetingId);
    if (meeting?.status === status) return meeting;
    if (Date.now() > until) throw new Error(`meeting ${meetingId} is ${meeting?.status}, not ${status}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('a ten-minute MP3, M4A and WAV each become a ready meeting with a local copy', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('import');
  await standin.seedUser(email);
  const app = await launch();
  await app.signIn(email);
  await app.waitForPath('main', '/');

  const seen = [];
  for (const [kind, path] of Object.entries(files)) {
    const name = path.split('/').pop();
    const title = name.replace(/\.[^.]+$/, '');
    await app.click('main', { text: 'בית', selector: 'nav a' });
    await app.click('main', { text: 'ייבוא הקלטה', selector: 'button' });
    await app.waitForPath('main', '/import');
    await app.answerOpenDialog([path]);
    await app.click('main', '.import-drop');
    await app.waitForText('main', name);
    assert.equal(await app.value('main', 'input.control'), title);
    await app.snapshot('main', `import-${kind}-chosen`);

    const started = Date.now();
    await app.click('main', { text: 'התחלת ייבוא', selector: 'button' });
    const path_ = await app.waitForPath('main', /^\/processing\/[0-9a-f-]{36}$/, { timeoutMs: 300_000 });
    const seconds = (Date.now() - started) / 1000;
    const meetingId = path_.split('/').pop();
    const meeting = await waitForMeeting(standin, meetingId, 'ready');
    assert.equal(meeting.title, title);
    await app.waitForText('main', 'הפגישה מוכנה.');
    await app.snapshot('main', `import-${kind}-processing`);

    const kept = sql(
      app.paths.database,
      `select s.source, s.state, c.duration_ms, c.size_bytes from local_recording_sessions s
       join local_audio_chunks c on c.session_id = s.id where s.server_meeting_id = '${meetingId}'`,
    );
    assert.equal(kept.length, 1, `one local copy of the ${kind} import`);
    assert.equal(kept[0].source, 'import');
    assert.ok(Math.abs(kept[0].duration_ms - SECONDS * 1000) < 1_500, `the ${kind} copy lasts ${kept[0].duration_ms} ms`);
    assert.ok(Math.abs(kept[0].size_bytes - (44 + SECONDS * 32_000)) < 64_000, `the ${kind} copy has ${kept[0].size_bytes} bytes`);
    seen.push(`${kind} ${seconds.toFixed(1)} s`);
  }
  assert.equal(sql(app.paths.database, "select count(*) as n from upload_queue").at(0)?.n ?? 0, 0, 'imports queue no upload');
  console.log(`imported: ${seen.join(', ')}`);
});

// A 100 ms timer in the widget window notes each tick that comes late: when it fired and by how
// much (on the clock the pages share). The main page notes when the moments named below first
// happen, so that each lateness can be put down to the work that held the thread.
const WIDGET_TIMER = `
const l = { late: [], last: performance.now() };
window.__lateness = l;
setInterval(() => {
  const now = performance.now();
  if (now - l.last > 120) l.late.push([performance.timeOrigin + now, now - l.last - 100]);
  l.last = now;
}, 100);
return true;`;
const MOMENTS = `
const seen = {};
window.__moments = seen;
const marks = {
  importBusy: () => !!document.querySelector('.import-progress'),
  importDone: () => location.pathname.startsWith('/processing/'),
  playerLoading: () => location.pathname.startsWith('/meetings/'),
  playerReady: () => !!document.querySelector('.audio-player-play'),
};
new MutationObserver(() => {
  for (const [name, happened] of Object.entries(marks)) if (!seen[name] && happened()) seen[name] = performance.timeOrigin + performance.now();
}).observe(document, { subtree: true, childList: true, attributes: true });
return true;`;
// The worst lateness of the ticks that fired within (from, to]; a tick held back is noted when it
// fires, so the reading first gives it the time to.
async function worstLateness(app, from, to = Infinity) {
  const late = await app.eval('widget', 'await new Promise((r) => setTimeout(r, 300)); return window.__lateness.late;');
  return Math.round(Math.max(0, ...late.filter(([at]) => at > from && at <= to).map(([, ms]) => ms)));
}
// The workers the main page starts and its console lines: whether its buffer work went to the
// worker or had to fall back to the page.
const WORKER_WATCH = `
window.__consoleLines = [];
window.__workerScripts = [];
const info = console.info.bind(console);
console.info = (...args) => { window.__consoleLines.push(args.map(String).join(' ')); info(...args); };
const PageWorker = window.Worker;
window.Worker = class extends PageWorker {
  constructor(url, options) {
    super(url, options);
    window.__workerScripts.push(String(url));
  }
};
return true;`;

test('a twenty-minute import does its buffer work in the worker, off the thread the widget shares, and its local copy plays', async () => {
  const minutes = 20;
  const wav = join(folder, 'long review.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(minutes * 60), 'sine', '200-900', 'tremolo', '3', '60', 'vol', '0.4']);
  const standin = await useStandin();
  const email = uniqueEmail('long-import');
  await standin.seedUser(email);
  const app = await launch();
  await app.signIn(email);
  await app.waitForPath('main', '/');
  // The widget shows as it does while a recording runs.
  await app.eval('main', "await window.__TOVELIN__.invoke('set_widget_visible', { visible: true }); return true;");
  await app.waitForWindow('widget');
  await app.eval('widget', WIDGET_TIMER);
  await app.eval('main', MOMENTS);
  await app.eval('main', WORKER_WATCH);

  await app.click('main', { text: 'ייבוא הקלטה', selector: 'button' });
  await app.waitForPath('main', '/import');
  await app.answerOpenDialog([wav]);
  await app.click('main', '.import-drop');
  await app.waitForText('main', 'long review.wav');
  const started = await app.eval('main', 'return performance.timeOrigin + performance.now();');
  await app.click('main', { text: 'התחלת ייבוא', selector: 'button' });
  const path = await app.waitForPath('main', /^\/processing\/[0-9a-f-]{36}$/, { timeoutMs: 300_000 });
  const meetingId = path.split('/').pop();
  const kept = sql(app.paths.database, `select c.size_bytes from local_recording_sessions s join local_audio_chunks c
    on c.session_id = s.id where s.server_meeting_id = '${meetingId}'`);
  assert.equal(kept.length, 1, 'the local copy is kept');
  assert.ok(Math.abs(kept[0].size_bytes - (44 + minutes * 60 * 32_000)) < 64_000, `the copy has ${kept[0].size_bytes} bytes`);

  await waitForMeeting(standin, meetingId, 'ready');
  await app.click('main', { text: 'פתיחת הפגישה', selector: 'button' });
  await app.waitForPath('main', `/meetings/${meetingId}`);
  const duration = await app
    .waitFor(
      'main',
      "const a = document.querySelector('audio'); return document.querySelector('.audio-player-play') && a && a.duration > 0 ? a.duration : false;",
      { what: 'the local copy in the player', timeoutMs: 120_000 },
    )
    .catch(async (e) => {
      // What the media element says of its source, to tell a refusal from a load that never ended.
      const element = await app
        .eval('main', `const a = document.querySelector('audio');
          return a && { src: a.src.slice(0, 40), readyState: a.readyState, networkState: a.networkState, duration: a.duration,
            error: a.error && { code: a.error.code, message: a.error.message }, buffered: a.buffered.length };`)
        .catch((why) => why.message);
      throw new Error(`${e.message}; the element: ${JSON.stringify(element)}`);
    });
  await app.snapshot('main', 'long-import-player');
  assert.ok(Math.abs(duration - minutes * 60) < 1, `the player holds the whole copy (${duration} s)`);

  // From the hash to the kept copy the work is the page's own. Around it the engine holds the
  // thread too, and that is only reported: its media element reading the file (the duration
  // before the import, the audio once the player has it) and, in the player, the arrival of the
  // whole copy as one answer of the native side.
  const m = await app.eval('main', 'return window.__moments;');
  assert.ok(m.importBusy < m.importDone && m.playerLoading < m.playerReady, `the moments were seen: ${JSON.stringify(m)}`);
  const importLate = await worstLateness(app, m.importBusy, m.importDone);
  const playerLate = await worstLateness(app, m.playerLoading, m.playerReady);
  const durationLate = await worstLateness(app, started, m.importBusy);
  const audioLate = await worstLateness(app, m.playerReady);
  console.log(`widget timer worst lateness: ${importLate} ms over the ${minutes}-minute import (hash, upload, decoding, local copy); ` +
    `${playerLate} ms while the player read and mixed the copy; the media element held it ${durationLate} ms reading the duration ` +
    `and ${audioLate} ms loading the audio`);
  // The timings are only reported (they follow the machine's load); what is checked is that the
  // long work went to the worker and not back onto the shared thread.
  const watched = await app.eval('main', 'return { lines: window.__consoleLines, workers: window.__workerScripts };');
  assert.ok(watched.workers.some((url) => /buffers\.worker/.test(url)), `the buffer worker was started: ${JSON.stringify(watched.workers)}`);
  assert.deepEqual(watched.lines.filter((l) => l.includes('buffer_worker_unavailable')), [], 'the buffer work ran in its worker');
});
