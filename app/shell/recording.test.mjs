// Recording in the program itself, as a person would drive it: the start dialog, the floating
// widget with its status, clock and controls, its pulsing dot, hidden windows that move nothing, pause, resume and stop from the widget and from the tray, a
// discard from the widget confirmed in the main window (reaching the service, and kept as a
// tombstone while the service is unreachable; of another account's recording, kept for that
// account's next sign-in), a meeting window noticed by the detection, an
// interrupted recording offered again at the next start, and the widget at a scale of 2.
// Audio is played into the test sound server's microphone feed and speakers.
// shell-test: window manager
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, PASSWORD, uniqueEmail, until, useStandin, WAIT_MS } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const LONG_MS = Math.max(WAIT_MS, 30_000) * 3;

const he = {
  homeStart: 'התחל תיעוד',
  pause: 'השהיה',
  resume: 'המשך',
  stop: 'סיום התיעוד',
  more: 'פעולות נוספות',
  discard: 'מחיקת התיעוד',
  paused: 'התיעוד מושהה',
  active: 'תיעוד פעיל',
  discardTitle: 'למחוק את התיעוד?',
  detectedZoom: 'זוהתה פגישת Zoom',
  countdownCancel: 'ביטול',
  recoveryTitle: 'נמצאה הקלטה שלא הושלמה',
  recover: 'שחזור ועיבוד',
};

// ---------------------------------------------------------------- sound and helpers

const work = mkdtempSync(join(tmpdir(), 'tovelin-shell-recording-'));
const players = new Set();
let toneFile;

before(() => {
  toneFile = join(work, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', toneFile, 'synth', '600', 'sine', '440', 'vol', '0.5']);
});

after(() => {
  for (const p of players) p.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

/** Plays a long tone into a device of the test sound server until stopped. */
function play(device) {
  const child = spawn('paplay', [`--device=${device}`, toneFile], { stdio: 'ignore' });
  players.add(child);
  return () => {
    child.kill('SIGKILL');
    players.delete(child);
  };
}

const recorder = (app) => app.eval('main', "return await window.__TOVELIN__.invoke('recording_snapshot');");

async function recorderIn(app, state, timeoutMs) {
  return until(async () => {
    const s = await recorder(app);
    return s.state === state ? s : false;
  }, `the recorder to be ${state}`, timeoutMs);
}

const visible = async (app, window) => (await app.state(window)).visible;
const waitVisible = (app, window, shown = true, timeoutMs) =>
  until(async () => (await visible(app, window)) === shown, `"${window}" to be ${shown ? 'shown' : 'hidden'}`, timeoutMs);

/** The program's SQLite store, read the way the program left it. */
function query(app, sql) {
  return new Promise((resolve, reject) => {
    execFile('sqlite3', ['-readonly', '-json', app.paths.database, sql], (err, stdout, stderr) => {
      if (err) reject(new Error(`sqlite3 ${sql}: ${stderr || err.message}`));
      else resolve(stdout.trim() === '' ? [] : JSON.parse(stdout));
    });
  });
}

async function standinMeeting(standin, clientMeetingId) {
  const { meetings } = await standin.get('meetings');
  return meetings.filter((m) => m.client_meeting_id === clientMeetingId);
}

async function requestsTo(standin, method, pathPattern) {
  return (await standin.requests()).filter((r) => r.method === method && pathPattern.test(r.path));
}

// Meeting names are typed in Latin letters: xdotool types letters outside the keyboard map by
// remapping a key for each, and under load the page then sometimes reads another letter.
/** Starts a recording through the home screen's button and the start dialog. */
async function startFromHome(app, name) {
  await app.click('main', { text: he.homeStart, selector: 'main button' });
  return startFromDialog(app, name);
}

async function startFromDialog(app, name) {
  await app.waitFor('main', "return !!document.querySelector('[role=dialog] form input');", { what: 'the start dialog' });
  if (name) await app.fill('main', '[role=dialog] form input', name);
  await app.click('main', '[role=dialog] button[type=submit]');
  await app.waitFor('main', "return !document.querySelector('[role=dialog] form');", { what: 'the start dialog to close as started' });
  const s = await recorderIn(app, 'recording');
  await waitVisible(app, 'widget');
  return s;
}

/** The widget's card as the page shows it: its parts in order, the clock and the label. */
const widgetView = (app) =>
  app.eval(
    'widget',
    `const parts = [...document.querySelectorAll('.widget-card :is(button, [role=meter], [role=progressbar], .rec-dot, .widget-status-label, .widget-clock)')]
       .map((e) => e.matches('button') ? e.getAttribute('aria-label') : e.matches('.rec-dot') ? 'dot' : e.matches('.widget-clock') ? 'clock' : e.matches('.widget-status-label') ? 'label' : 'meter');
     const timer = document.querySelector('.widget-clock [role=timer]');
     const clock = timer?.getAttribute('aria-label') ?? '';
     const label = document.querySelector('.widget-status-label')?.textContent ?? '';
     const [m, s] = clock.split(':').map(Number);
     // The digits are drawn from the timer's name, not held as text.
     const drawn = { text: timer?.textContent ?? null, content: timer ? getComputedStyle(timer, '::after').content : null, width: Math.round(timer?.getBoundingClientRect().width ?? 0) };
     return { parts, clock, seconds: m * 60 + s, label, drawn };`,
  );

/** Waits until the main window's dialog has faded in and lies whole inside the window. */
const dialogSettled = (app) =>
  app.waitFor(
    'main',
    `const d = document.querySelector('[role=dialog]');
     if (!d || d.getAnimations().some((a) => a.playState !== 'finished')) return false;
     const r = d.getBoundingClientRect();
     return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;`,
    { what: 'the dialog to stand whole inside the main window' },
  );

/** Signs a fresh user in and waits for the home screen. */
async function signedIn(app, standin, label) {
  const email = uniqueEmail(label);
  await standin.seedUser(email, PASSWORD);
  await app.signIn(email, PASSWORD);
  await app.waitFor('main', `return [...document.querySelectorAll('main button')].some((b) => b.textContent.includes(${JSON.stringify(he.homeStart)}));`, {
    what: 'the home screen',
    timeoutMs: LONG_MS,
  });
  return email;
}

async function discardFromWidget(app) {
  const card = await app.state('widget');
  await app.click('widget', `button[aria-label="${he.more}"]`);
  // The menu grows the window upwards: click its item once the window stands where it shows it.
  await until(async () => {
    const s = await app.state('widget');
    return s.height > card.height && s.y < card.y;
  }, 'the widget to grow for its menu');
  await app.click('widget', { text: he.discard, selector: '[role=menuitem]' });
  await waitVisible(app, 'main');
  await app.waitFor('main', `return document.querySelector('[role=dialog]')?.textContent.includes(${JSON.stringify(he.discardTitle)});`, {
    what: 'the discard confirmation in the main window',
  });
}

async function confirmDiscard(app) {
  await app.click('main', { text: he.discard, selector: '[role=dialog] button' });
  await recorderIn(app, 'idle');
  await waitVisible(app, 'widget', false);
}

/** A stand-in of the meeting application: an X window titled like a meeting, from a program named zoom. */
function meetingWindow(title) {
  const bin = join(work, 'zoom');
  copyFileSync('/usr/bin/xmessage', bin);
  execFileSync('chmod', ['755', bin]);
  const child = spawn(bin, ['-title', title, '-geometry', '320x120+40+600', 'meeting'], { stdio: 'ignore' });
  players.add(child);
  return () => {
    child.kill('SIGKILL');
    players.delete(child);
  };
}

// ---------------------------------------------------------------- scenarios

test('start, the card, clock, pulse, hidden windows, pause, resume and stop from the widget and the tray; discards online and offline; one meeting for two registrations', async () => {
  const standin = await useStandin();
  const app = await launch({ name: 'controls' });
  await signedIn(app, standin, 'controls');
  const stopMic = play('micfeed');
  const stopSpeakers = play('speakers');
  try {
    // Started from the dialog: the widget's card holds, in order, the minimize button, the status
    // dot, label and clock, pause, stop and more actions, and no level meter; the clock runs.
    const first = await startFromHome(app, 'Sprint review');
    const widgetState = await app.state('widget');
    assert.equal(widgetState.always_on_top, true);
    const card = await until(async () => {
      const v = await widgetView(app);
      return v.seconds >= 2 ? v : false;
    }, 'the clock past 2 s', LONG_MS);
    assert.equal(card.label, he.active);
    assert.deepEqual(card.parts, ['מזעור הווידג׳ט', 'dot', 'label', 'clock', he.pause, he.stop, he.more]);
    assert.equal(card.drawn.text, '');
    assert.ok(card.drawn.content.includes(card.clock) || card.drawn.content.includes('attr('), `the clock's generated content: ${card.drawn.content}`);
    assert.ok(card.drawn.width >= 40, `the clock's digits take room (${card.drawn.width} px)`);
    await app.snapshot('widget', 'widget-recording');
    await app.snapshot('main', 'main-recording');

    // The status dot pulses from full opacity down to 0.45 and back in eight steps, set by the
    // page's timer rather than an animation of the engine.
    const steps = await app.waitFor(
      'widget',
      `const dot = document.querySelector('.widget-card .rec-dot');
       const seen = new Set();
       const end = performance.now() + 1700;
       while (performance.now() < end) {
         if (dot.getAnimations().length) return { animated: true };
         seen.add(Number(getComputedStyle(dot).opacity));
         await new Promise((r) => setTimeout(r, 25));
       }
       return [...seen].sort();`,
      { what: 'the pulse to walk its steps' },
    );
    assert.deepEqual(steps, [0.45, 0.52, 0.73, 0.93, 1]);

    // Hidden to the tray, the main window runs no animation and no pulse timer, while its sync
    // loop goes on; shown again it shows the recording's clock at once, and its dot pulses again.
    await app.waitFor('main', 'return window.__tovelinTest.pulseRunning();', { what: "the main window's recording dot to pulse" });
    const tray = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32',
      '--SetDockType', 'false', '--transparent', 'false'], { stdio: 'ignore' });
    players.add(tray);
    await until(async () => (await app.tray())?.xembed_embedded, 'the tray icon to be embedded in an XEmbed tray');
    await app.close('main');
    await waitVisible(app, 'main', false);
    const hiddenAt = await app.waitFor(
      'main',
      `return document.visibilityState === 'hidden' && document.documentElement.hasAttribute('data-page-hidden') && window.__tovelinTest.now();`,
      { what: 'the main page to know it is hidden' },
    );
    const still = await app.eval('main', 'return { animations: document.getAnimations().map((a) => a.animationName ?? a.constructor.name), pulse: window.__tovelinTest.pulseRunning() };');
    assert.deepEqual(still, { animations: [], pulse: false });
    await app.waitFor('main', `return window.__tovelinTest.bridgeCalls(${hiddenAt}).some((c) => c.name === 'pendingUploads');`, {
      what: 'the sync loop to go on while hidden',
    });
    // Nor does its clock change: the bar's text stays while the recorder's time goes on by 2 s.
    const hiddenClock = await app.eval(
      'main',
      `const clock = document.querySelector('.recording-bar-clock');
       window.__clockChanges = 0;
       new MutationObserver((records) => (window.__clockChanges += records.length)).observe(clock, { subtree: true, childList: true, characterData: true, attributes: true });
       const r = await window.__TOVELIN__.invoke('recording_snapshot');
       return { text: clock.textContent, recorder: Date.now() - Date.parse(r.started_at) - r.paused_total_ms };`,
    );
    await app.waitFor(
      'main',
      `const r = await window.__TOVELIN__.invoke('recording_snapshot');
       return Date.now() - Date.parse(r.started_at) - r.paused_total_ms >= ${hiddenClock.recorder + 2_500};`,
      { what: 'the recorder to go on 2.5 s while the main window is hidden' },
    );
    assert.deepEqual(
      await app.eval('main', `return { text: document.querySelector('.recording-bar-clock').textContent, changes: window.__clockChanges };`),
      { text: hiddenClock.text, changes: 0 },
      'the hidden bar keeps its clock as it was',
    );
    await app.trayChoose('open');
    await waitVisible(app, 'main');
    tray.kill('SIGKILL');
    players.delete(tray);
    const shownBar = await app.waitFor(
      'main',
      // The engine tells the page it is shown in a task of its own, after the state already reads
      // visible: the page has taken the change once its root lost the hidden mark.
      `if (document.visibilityState === 'hidden' || document.documentElement.hasAttribute('data-page-hidden')) return false;
       const text = document.querySelector('.recording-bar-clock')?.textContent ?? '';
       const [m, s] = text.split(':').map(Number);
       const r = await window.__TOVELIN__.invoke('recording_snapshot');
       const recorder = Math.floor((Date.now() - Date.parse(r.started_at) - r.paused_total_ms) / 1000);
       return { seconds: m * 60 + s, recorder, pulse: window.__tovelinTest.pulseRunning() };`,
      { what: 'the main window shown again', intervalMs: 20 },
    );
    assert.ok(Math.abs(shownBar.recorder - shownBar.seconds) <= 2, `the bar's clock ${shownBar.seconds} s against the recorder's ${shownBar.recorder} s`);
    assert.equal(shownBar.pulse, true);

    // Pause and resume from the widget; the clock stands still while paused. The tooltip of the
    // pointer resting on the pause button follows it into its resume state, inside the window.
    const tooltip = (text) =>
      app.waitFor(
        'widget',
        `const t = document.querySelector('[role=tooltip]');
         if (!t || t.textContent !== ${JSON.stringify(text)} || getComputedStyle(t).visibility === 'hidden') return false;
         const r = t.getBoundingClientRect();
         return { inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };`,
        { what: `the tooltip "${text}"` },
      );
    await app.hover('widget', `button[aria-label="${he.pause}"]`);
    assert.deepEqual(await tooltip(he.pause), { inside: true });
    await app.snapshot('widget', 'widget-tooltip-pause');
    await app.click('widget', `button[aria-label="${he.pause}"]`);
    await recorderIn(app, 'paused');
    await app.waitFor('widget', `return document.querySelector('.widget-status-label')?.textContent === ${JSON.stringify(he.paused)};`, { what: 'the paused label' });
    assert.deepEqual(await tooltip(he.resume), { inside: true });
    await app.snapshot('widget', 'widget-tooltip-resume');
    const held = (await widgetView(app)).seconds;
    await app.snapshot('widget', 'widget-paused');
    await app.click('widget', `button[aria-label="${he.resume}"]`);
    await recorderIn(app, 'recording');
    assert.ok((await widgetView(app)).seconds <= held + 1);

    // Pause from the tray, resume from the widget, stop from the tray.
    await app.trayChoose('pause');
    await recorderIn(app, 'paused');
    await app.click('widget', `button[aria-label="${he.resume}"]`);
    await recorderIn(app, 'recording');
    await app.trayChoose('stop');
    await recorderIn(app, 'idle');
    await waitVisible(app, 'widget', false);
    // Hidden, the widget asks the recorder nothing and holds no card of the ended recording.
    await app.waitFor('widget', "return document.visibilityState === 'hidden' && !!document.querySelector('.widget-card-loading');", {
      what: 'the hidden widget to let go of its card',
    });
    // Its spinner does not turn and nothing pulses there.
    assert.deepEqual(await app.eval('widget', 'return { animations: document.getAnimations().length, pulse: window.__tovelinTest.pulseRunning() };'), {
      animations: 0,
      pulse: false,
    });
    const hiddenSince = await app.eval('widget', 'return window.__tovelinTest.now();');
    // The stopped recording reaches the service and is finalized there.
    await until(async () => (await standinMeeting(standin, first.session_id)).length === 1, 'the first meeting on the service', LONG_MS);
    const [firstMeeting] = await standinMeeting(standin, first.session_id);
    await until(async () => (await requestsTo(standin, 'POST', new RegExp(`/v1/meetings/${firstMeeting.id}/finalize$`))).some((r) => r.status === 200),
      'the first meeting to be finalized', LONG_MS);

    const hiddenCalls = await app.eval('widget', `return window.__tovelinTest.bridgeCalls(${hiddenSince}).map((c) => c.name);`);
    assert.deepEqual(hiddenCalls.filter((name) => name === 'snapshot'), [], 'no snapshot polls while the widget was hidden');

    // The tray's start opens the dialog in the main window; the widget's stop ends it. Shown
    // again, the widget's first card is the new recording's, with its own clock.
    await app.trayChoose('start');
    const second = await startFromDialog(app, null);
    const firstCard = await app.waitFor(
      'widget',
      "const clock = document.querySelector('.widget-clock [role=timer]')?.getAttribute('aria-label'); return clock ? { clock, label: document.querySelector('.widget-status-label')?.textContent } : false;",
      { what: "the shown widget's card", intervalMs: 20 },
    );
    assert.equal(firstCard.label, he.active);
    assert.match(firstCard.clock, /^0:0\d$/, `the new recording's clock, not the last one's (${firstCard.clock})`);
    await app.snapshot('widget', 'widget-shown-again');
    await until(async () => (await widgetView(app)).seconds >= 1, 'the second clock to run');
    await app.click('widget', `button[aria-label="${he.stop}"]`);
    await recorderIn(app, 'idle');
    await waitVisible(app, 'widget', false);
    await until(async () => (await standinMeeting(standin, second.session_id)).length === 1, 'the second meeting on the service', LONG_MS);

    // A discard from the widget is confirmed in the main window and reaches the service.
    const third = await startFromHome(app, 'To be deleted');
    const thirdId = (await until(async () => (await recorder(app)).meeting_id, 'the third meeting to be registered', LONG_MS));
    await discardFromWidget(app);
    await dialogSettled(app);
    await app.snapshot('main', 'main-discard-confirmation');
    await confirmDiscard(app);
    await until(async () => (await standinMeeting(standin, third.session_id))[0]?.status === 'discarded', 'the third meeting discarded on the service', LONG_MS);
    assert.equal((await standinMeeting(standin, third.session_id))[0].id, thirdId);

    // Offline: the discard cannot reach the service, so a tombstone with its key stays; the sync
    // loop's next pass repeats it (held back here long enough to read the tombstone), and the
    // service receives the same key.
    const fourth = await startFromHome(app, 'Deleted offline');
    const fourthId = await until(async () => (await recorder(app)).meeting_id, 'the fourth meeting to be registered', LONG_MS);
    await standin.control('cut', { route: 'POST /v1/meetings/*/discard', count: 1 });
    await standin.control('delay', { route: 'POST /v1/meetings/*/discard', ms: 8000, count: 2 });
    await discardFromWidget(app);
    await confirmDiscard(app);
    const [tombstone] = await until(
      () => query(app, `SELECT meeting_id, idempotency_key FROM discard_tombstones WHERE meeting_id = '${fourthId}'`).then((rows) => (rows.length === 1 ? rows : false)),
      'a tombstone of the fourth meeting',
      LONG_MS,
    );
    await until(async () => {
      const [m] = await standinMeeting(standin, fourth.session_id);
      return m?.status === 'discarded' && m.discard?.idempotency_key === tombstone.idempotency_key;
    }, "the fourth meeting discarded on the service with the tombstone's key", LONG_MS);
    await until(async () => (await query(app, `SELECT 1 FROM discard_tombstones WHERE meeting_id = '${fourthId}'`)).length === 0, 'the tombstone to be cleared', LONG_MS);

    // The start's registration is slow, so the sync loop registers the same session
    // too; the service keeps one meeting.
    await standin.control('delay', { route: 'POST /v1/meetings', ms: 7000, count: 1 });
    const before = (await requestsTo(standin, 'POST', /^\/v1\/meetings$/)).length;
    const fifth = await startFromHome(app, 'Registered twice');
    await until(async () => (await requestsTo(standin, 'POST', /^\/v1\/meetings$/)).length >= before + 2, 'two registrations of the fifth session', LONG_MS);
    await until(async () => (await recorder(app)).meeting_id, 'the fifth meeting to be attached', LONG_MS);
    await app.click('widget', `button[aria-label="${he.stop}"]`);
    await recorderIn(app, 'idle');
    // Only the two registrations of this session: an earlier refused one is not theirs.
    await until(async () => (await requestsTo(standin, 'POST', /^\/v1\/meetings$/)).slice(before).filter((r) => r.status < 300).length >= 2,
      'both registrations answered', LONG_MS);
    assert.equal((await standinMeeting(standin, fifth.session_id)).length, 1);
  } finally {
    stopMic();
    stopSpeakers();
  }
});

test('a meeting window brings the detection window; cancelling starts nothing; in automatic mode it starts by itself; killed, it is offered at the next start and recovers; the widget at a scale of 2', async () => {
  const standin = await useStandin();
  const home = mkdtempSync(join(work, 'home-'));
  const stopMic = play('micfeed');
  let closeMeeting = () => {};
  try {
    let app = await launch({ home, name: 'detection' });
    const email = await signedIn(app, standin, 'detection');
    await app.eval('main', "await window.__TOVELIN__.invoke('set_detection_mode', { platform: 'zoom', mode: 'automatic' }); return true;");
    closeMeeting = meetingWindow('Zoom Meeting');

    // The detection window comes with its countdown; cancelling it starts nothing.
    await waitVisible(app, 'detection', true, LONG_MS);
    await app.waitFor('detection', `return document.body.innerText.includes(${JSON.stringify(he.detectedZoom)}) && /\\d/.test(document.body.innerText);`, {
      what: 'the detected meeting with its countdown',
    });
    await app.snapshot('detection', 'detection-countdown');
    await app.click('detection', { text: he.countdownCancel, selector: 'button' });
    await waitVisible(app, 'detection', false);
    // Past the moment the countdown would have started the recording.
    await sleep(7000);
    assert.equal((await recorder(app)).state, 'idle');
    assert.equal(await visible(app, 'widget'), false);
    await app.quit();

    // A new start forgets the dismissal: the countdown runs out and the recording starts. The
    // program starts hidden, as at login, so the main window never sees the recording: it is the
    // signed-in user's all the same, and its chunks reach the service while the window stays hidden.
    app = await launch({ home, name: 'automatic', env: { TOVELIN_START_MINIMIZED: '1' } });
    await waitVisible(app, 'detection', true, LONG_MS);
    const auto = await recorderIn(app, 'recording', LONG_MS);
    assert.equal(auto.source, 'zoom');
    await waitVisible(app, 'widget');
    assert.equal(await app.eval('main', 'return document.visibilityState;'), 'hidden');
    await until(async () => (await query(app, `SELECT maker_user_id FROM local_recording_sessions WHERE id = '${auto.session_id}'`))[0]?.maker_user_id,
      'the recording to be given its maker', LONG_MS);
    const [autoMeeting] = await until(async () => {
      const found = await standinMeeting(standin, auto.session_id);
      return found.length === 1 ? found : false;
    }, 'the meeting on the service', LONG_MS);
    await until(async () => (await requestsTo(standin, 'POST', new RegExp(`/v1/meetings/${autoMeeting.id}/chunks/confirm$`))).some((r) => r.status === 200),
      'a chunk confirmed on the service while the main window is hidden', LONG_MS);
    assert.equal(await visible(app, 'main'), false);
    closeMeeting();
    await until(async () => (await recorder(app)).chunks_written >= 1, 'a sealed chunk on disk', LONG_MS);
    await app.kill('SIGKILL');

    // The next start offers the interrupted recording, once, and recovers it.
    app = await launch({ home, name: 'recovery', env: { GDK_SCALE: '2' } });
    await app.waitFor('main', `return document.querySelector('[role=dialog]')?.textContent.includes(${JSON.stringify(he.recoveryTitle)});`, {
      what: 'the recovery offer',
      timeoutMs: LONG_MS,
    });
    await dialogSettled(app);
    await app.snapshot('main', 'recovery-offer');
    const offered = await app.eval('main', "const d = document.querySelector('[role=dialog]'); d.dataset.seen = '1'; return true;");
    assert.equal(offered, true);
    // A token refresh, announced as another window of the page would announce it, offers nothing new.
    const session = await standin.mintToken(email, PASSWORD);
    // The auth library's channel between windows of the page is named after its storage key.
    await app.eval('main', `new BroadcastChannel('sb-127-auth-token').postMessage({ event: 'TOKEN_REFRESHED', session: ${JSON.stringify(session)} });
      return true;`);
    await sleep(1500);
    const dialogs = await app.eval('main', "return [...document.querySelectorAll('[role=dialog]')].map((d) => d.dataset.seen ?? 'new');");
    assert.deepEqual(dialogs, ['1']);
    await app.click('main', { text: he.recover, selector: '[role=dialog] button' });
    await app.waitFor('main', "return !document.querySelector('[role=dialog]');", { what: 'the recovery prompt to close', timeoutMs: LONG_MS });
    await until(async () => {
      const [m] = await standinMeeting(standin, auto.session_id);
      return m && (await requestsTo(standin, 'POST', new RegExp(`/v1/meetings/${m.id}/finalize$`))).some((r) => r.status === 200);
    }, 'the recovered meeting finalized on the service', LONG_MS);

    // The widget at a scale of 2: opening its menu grows it by 72 and moves it up by as much,
    // closing puts it back where it was.
    await startFromHome(app, 'At scale two');
    const position = () => app.eval('widget', 'return await window.__TOVELIN__.window.outerPosition();');
    const scale = await app.eval('widget', 'return await window.__TOVELIN__.window.scaleFactor();');
    assert.equal(scale, 2);
    await until(async () => (await app.eval('widget', "return !!document.querySelector('.widget-clock');")), 'the widget card');
    const at = await position();
    await app.snapshot('widget', 'widget-scale-2');
    await app.click('widget', `button[aria-label="${he.more}"]`);
    await app.waitFor('widget', "return !!document.querySelector('[role=menu]');", { what: 'the widget menu' });
    const moved = await until(async () => {
      const p = await position();
      return p.y === at.y - 72 * scale ? p : false;
    }, 'the widget to move up by 72 logical pixels');
    assert.equal(moved.x, at.x);
    await app.snapshot('widget', 'widget-scale-2-menu');
    await app.key('widget', 'Escape');
    await until(async () => {
      const p = await position();
      return p.x === at.x && p.y === at.y;
    }, 'the widget back where it was');
    await app.click('widget', `button[aria-label="${he.stop}"]`);
    await recorderIn(app, 'idle');
  } finally {
    closeMeeting();
    stopMic();
  }
});

// Each offer of the detection prompt opens centred on the screen at its full size, whatever the
// last prompt went through: minimized to its compact size (which stays where the prompt was),
// opened in full again by the next offer, recording started from it, the recording stopped from
// the tray. The window's place is read from the X server, under the window manager.
test('after the detection prompt was minimized, re-offered, started and stopped, the next offer opens centred at its full size', async () => {
  const standin = await useStandin();
  const stopMic = play('micfeed');
  let closeMeeting = () => {};
  try {
    const app = await launch({ name: 'detection-place' });
    await signedIn(app, standin, 'detection-place');
    const x = (tool, ...args) => execFileSync(tool, args.map(String), { env: app.env, timeout: 30_000, encoding: 'utf8' });
    const root = x('xwininfo', '-root');
    const screen = { width: Number(root.match(/Width: (\d+)/)[1]), height: Number(root.match(/Height: (\d+)/)[1]) };
    // The prompt's window as the X server has it.
    const placed = async () => {
      const { xid, visible: shown } = await app.state('detection');
      if (!shown || !xid) return null;
      const info = x('xwininfo', '-id', xid);
      const n = (re) => Number(info.match(re)[1]);
      return { x: n(/Absolute upper-left X:\s+(-?\d+)/), y: n(/Absolute upper-left Y:\s+(-?\d+)/), width: n(/Width: (\d+)/), height: n(/Height: (\d+)/) };
    };
    const settlesAt = (what, want) =>
      until(async () => {
        const p = await placed();
        return p && want(p) ? p : false;
      }, what);
    const centred = (p) =>
      p.width === 440 && p.height === 460 &&
      Math.abs(p.x + p.width / 2 - screen.width / 2) <= 4 && Math.abs(p.y + p.height / 2 - screen.height / 2) <= 4;
    const offerCentred = async (what) => {
      await app.waitFor('detection', "return !!document.querySelector('.detection-card');", { what: `${what}: the full prompt`, timeoutMs: LONG_MS });
      try {
        return await settlesAt(`${what}: the prompt centred at 440 x 460 on the ${screen.width} x ${screen.height} screen`, centred);
      } catch (e) {
        e.message += `; it stands at ${JSON.stringify(await placed())}`;
        throw e;
      }
    };

    closeMeeting = meetingWindow('Zoom Meeting');
    await waitVisible(app, 'detection', true, LONG_MS);
    const first = await offerCentred('the first offer');

    // Minimized, the compact prompt stays where the prompt was.
    await app.click('detection', 'button[aria-label="מזעור"]');
    await app.waitFor('detection', "return !!document.querySelector('.detection-compact');", { what: 'the compact prompt' });
    await settlesAt('the compact prompt at 220 x 56 where the prompt was', (p) => p.width === 220 && p.height === 56 && p.x === first.x && p.y === first.y);

    // The next offer opens the prompt in full again; recording is started from it.
    await offerCentred('the re-offer');
    await app.click('detection', { text: he.homeStart, selector: 'button' });
    await recorderIn(app, 'recording', LONG_MS);
    await waitVisible(app, 'detection', false);
    await waitVisible(app, 'widget');

    // Stopped from the tray; the meeting goes on, and it is offered again.
    await app.trayChoose('stop');
    await recorderIn(app, 'idle', LONG_MS);
    await waitVisible(app, 'detection', true, LONG_MS);
    await offerCentred('the offer after the recording');
    await app.snapshot('detection', 'detection-next-offer');
    await app.screenSnapshot('detection-next-offer-screen');
    await app.quit();
  } finally {
    closeMeeting();
    stopMic();
  }
});

/** The account of a fresh user seeded on the stand-in: its e-mail and its id there. */
async function seededAccount(standin, label) {
  const email = uniqueEmail(label);
  await standin.seedUser(email, PASSWORD);
  const session = await standin.mintToken(email, PASSWORD);
  return { email, id: session.user.id };
}

async function signOutFromProfile(app) {
  await app.click('main', { text: 'פרופיל', selector: 'nav a, nav button' });
  await app.click('main', { text: 'התנתקות', selector: 'button' });
  await app.waitForPath('main', '/signin');
}

test("A's recording, deleted from the widget while B is signed in, is discarded on the service at A's next sign-in, with nothing sent under B's token", async () => {
  const standin = await useStandin();
  const [a, b] = [await seededAccount(standin, 'discard-a'), await seededAccount(standin, 'discard-b')];
  const firstSeq = (await standin.requests()).at(-1)?.seq ?? 0;
  const app = await launch({ name: 'discard-accounts' });
  const stopMic = play('micfeed');
  const stopSpeakers = play('speakers');
  try {
    // A records from Home; the meeting is created in A's account, and A signs out while it runs.
    await app.signIn(a.email);
    const started = await startFromHome(app, 'Made by A');
    const meetingId = await until(async () => (await recorder(app)).meeting_id, "A's meeting to be registered", LONG_MS);
    const [meeting] = await standinMeeting(standin, started.session_id);
    assert.equal(meeting.user_id, a.id);
    await until(async () => {
      const [row] = await query(app, `SELECT maker_user_id FROM local_recording_sessions WHERE id = '${started.session_id}'`);
      return row?.maker_user_id === a.id;
    }, "the recording to be A's");
    // The widget, moved aside to the screen's bottom corner, leaves the main window's controls free.
    await app.eval('widget', 'await window.__TOVELIN__.window.setPosition({ x: 0, y: screen.height - 140 }); return true;');
    await until(async () => (await app.state('widget')).x === 0, 'the widget moved aside');
    await signOutFromProfile(app);
    assert.equal((await recorder(app)).state, 'recording', 'the recording goes on');

    // B signs in, and deletes the recording from the widget's menu.
    await app.signIn(b.email);
    await discardFromWidget(app);
    await confirmDiscard(app);
    const [tombstone] = await until(
      () => query(app, `SELECT maker_user_id FROM discard_tombstones WHERE meeting_id = '${meetingId}'`).then((rows) => (rows.length === 1 ? rows : false)),
      "a tombstone of A's meeting",
      LONG_MS,
    );
    assert.equal(tombstone.maker_user_id, a.id, "the tombstone is A's");
    // B's loop passes over it: give it two idle passes.
    const since = await app.eval('main', 'return window.__tovelinTest.now();');
    await app.waitFor('main', `return window.__tovelinTest.bridgeCalls(${since}).filter((c) => c.name === 'pendingDiscardTombstones').length >= 2;`, {
      what: "two passes of B's loop",
      timeoutMs: LONG_MS,
    });
    assert.equal((await standinMeeting(standin, started.session_id))[0].status, 'recording', 'not discarded by B');
    assert.equal((await query(app, `SELECT 1 FROM discard_tombstones WHERE meeting_id = '${meetingId}'`)).length, 1);

    // A signs in again: A's loop discards A's meeting and clears the tombstone.
    await signOutFromProfile(app);
    await app.signIn(a.email);
    await until(async () => (await standinMeeting(standin, started.session_id))[0]?.status === 'discarded', "A's meeting discarded on the service", LONG_MS);
    await until(async () => (await query(app, `SELECT 1 FROM discard_tombstones WHERE meeting_id = '${meetingId}'`)).length === 0, 'the tombstone to be cleared', LONG_MS);

    const about = (await standin.requests(firstSeq)).filter((r) => r.server === 'api' && r.path.startsWith(`/v1/meetings/${meetingId}`));
    assert.ok(about.some((r) => r.path.endsWith('/discard') && r.user_id === a.id && r.status < 300), JSON.stringify(about));
    assert.deepEqual(about.filter((r) => r.user_id !== a.id).map((r) => `${r.method} ${r.path} ${r.user_id}`), [], "requests for A's meeting under another token");
  } finally {
    stopMic();
    stopSpeakers();
  }
});
