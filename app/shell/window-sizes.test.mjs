// Every screen at the main window's smallest size, 1024 x 700, on a screen of 1366 x 768, and at
// 1366 x 768: the sign-in, sign-up and verification cards, each onboarding step, home, the
// meetings list, a meeting's detail with its three tabs, processing, people and companies, import,
// every settings section and the account deletion, and the dialogs they open. On each: nothing lies
// outside the window unless it is inside the scrolling `main`, and nothing but `main` scrolls (a
// dialog may scroll inside itself); a size in Hebrew text keeps its number before its unit. On the
// small screen the native file dialogs of the import and the export are opened with real clicks:
// they carry the program's name, open in the home and the downloads folders, and fit the screen.
// One program start per size. Last, the detection prompt's two sizes, measured on its real window.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, PASSWORD, uniqueEmail, useStandin, WAIT_MS } from './harness.mjs';

const scratch = [];
const players = new Set();
let toneFile;
let smallScreen = null;

before(async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovelin-sizes-'));
  scratch.push(work);
  toneFile = join(work, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', toneFile, 'synth', '600', 'sine', '440', 'vol', '0.5']);
  // A display of its own with a 1366 x 768 screen: the file dialogs are measured against it.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1366x768x24', '-nolisten', 'tcp', '-noreset', '-r'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the 1366 x 768 display did not start')), WAIT_MS);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended at its start')));
  });
  smallScreen = { xvfb, display };
});

after(() => {
  for (const p of players) p.kill('SIGKILL');
  smallScreen?.xvfb.kill('SIGKILL');
  for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
});

function play(device) {
  const child = spawn('paplay', [`--device=${device}`, toneFile], { stdio: 'ignore' });
  players.add(child);
  return () => {
    child.kill('SIGKILL');
    players.delete(child);
  };
}

// What lies outside the window (not inside `main`), what scrolls besides `main` (a dialog may
// scroll inside itself), and sizes whose unit is drawn before their number.
const FIT = `
await document.fonts.ready;
const W = document.documentElement.clientWidth, H = document.documentElement.clientHeight;
const main = document.querySelector('main');
const describe = (e) => {
  const r = e.getBoundingClientRect();
  const text = (e.innerText ?? '').replace(/\\s+/g, ' ').trim().slice(0, 40);
  return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\\s+/).join('.') : '') +
    ' [' + Math.round(r.left) + ',' + Math.round(r.top) + ' ' + Math.round(r.width) + 'x' + Math.round(r.height) + ']' + (text ? ' "' + text + '"' : '');
};
const hiddenByClip = (e) => {
  for (let a = e; a && a !== document.body; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.clip && st.clip !== 'auto') return true;
    if (a !== e && st.overflow !== 'visible') return true;
  }
  return false;
};
const outside = [];
const scrollers = [];
for (const e of document.body.querySelectorAll('*')) {
  const st = getComputedStyle(e);
  if (st.display === 'none' || st.visibility === 'hidden' || st.display === 'contents') continue;
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  const inMain = !!main && main !== e && main.contains(e);
  // The skip link waits outside the window until the keyboard reaches it.
  if (e.matches('.skip-link:not(:focus)')) continue;
  if (!inMain && (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1) && !hiddenByClip(e)) outside.push(describe(e));
  const scrolls = (/(auto|scroll)/.test(st.overflowY) && e.scrollHeight > e.clientHeight + 1) || (/(auto|scroll)/.test(st.overflowX) && e.scrollWidth > e.clientWidth + 1);
  if (scrolls && e !== main && !inMain && !e.closest('[role=dialog]')) scrollers.push(describe(e));
}
const page = document.scrollingElement;
const units = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  for (const m of n.data.matchAll(/(\\d+(?:\\.\\d+)?) (B|KB|MB|GB|TB)(?![A-Za-z])/g)) {
    const range = document.createRange();
    range.setStart(n, m.index);
    range.setEnd(n, m.index + m[1].length);
    const num = range.getBoundingClientRect();
    range.setStart(n, m.index + m[1].length + 1);
    range.setEnd(n, m.index + m[0].length);
    const unit = range.getBoundingClientRect();
    if (num.width > 0 && unit.left < num.left) units.push(m[0]);
  }
}
return {
  outside: outside.slice(0, 8),
  scrollers,
  pageScrolls: page.scrollHeight > page.clientHeight + 1 || page.scrollWidth > page.clientWidth + 1,
  unitsFirst: units,
};`;

async function walk(app, { width, height, label, standin, screenCheck }) {
  const tag = (name) => `${label}-${name}`;
  // Every screen is looked at before the walk fails, so that one run names all that do not fit.
  const seen = [];
  const problems = {};
  const check = async (name) => {
    await new Promise((r) => setTimeout(r, 150));
    const fit = await app.eval('main', FIT);
    await app.snapshot('main', tag(name));
    seen.push(name);
    const bad = Object.fromEntries(Object.entries(fit).filter(([, v]) => (Array.isArray(v) ? v.length > 0 : v)));
    if (Object.keys(bad).length > 0) {
      problems[name] = bad;
      console.log(`${tag(name)}: ${JSON.stringify(bad)}`);
    }
  };

  // The page has exactly the size asked for, through the window's X frame (which holds the title bar).
  const state = await app.state('main');
  const xdotool = (...args) => execFileSync('xdotool', args.map(String), { env: app.env, timeout: 30_000, encoding: 'utf8' });
  const [frameWidth, frameHeight] = xdotool('getwindowgeometry', state.xid).match(/Geometry: (\d+)x(\d+)/).slice(1).map(Number);
  xdotool('windowsize', state.xid, width + frameWidth - state.width, height + frameHeight - state.height);
  xdotool('windowmove', state.xid, 0, 0);
  await app.waitFor('main', `return innerWidth === ${width} && innerHeight === ${height};`, { what: `the page ${width} x ${height}` });

  // Signed out: sign-in, sign-up (its way back to the sign-in reached by a real click), the reset
  // request, then a sign-up whose mailed link leads to onboarding.
  await app.waitForPath('main', '/signin');
  await check('signin');
  await app.click('main', { text: 'אין לכם חשבון? יצירת חשבון' });
  await app.waitForPath('main', '/signup');
  await check('signup');
  await app.click('main', { text: 'כבר יש לכם חשבון? התחברות' });
  await app.waitForPath('main', '/signin');
  await app.click('main', { text: 'שכחתי סיסמה', selector: 'a' });
  await app.waitForPath('main', '/reset-password');
  await check('reset-password');
  await app.click('main', { text: 'חזרה להתחברות', selector: 'a' });
  await app.waitForPath('main', '/signin');
  await app.click('main', { text: 'אין לכם חשבון? יצירת חשבון' });
  await app.waitForPath('main', '/signup');
  const email = uniqueEmail(label);
  await app.fill('main', 'input[type=email]', email);
  await app.fill('main', { selector: 'input[type=password]', index: 0 }, PASSWORD);
  await app.fill('main', { selector: 'input[type=password]', index: 1 }, PASSWORD);
  await app.click('main', '.auth-consent input[type=checkbox]');
  await check('signup-filled');
  await app.click('main', { text: 'יצירת חשבון', selector: 'button' });
  await app.waitForText('main', 'שלחנו אליך קישור לאימות הדוא"ל');
  await check('verify-email');
  let mail;
  for (const until = Date.now() + WAIT_MS; !mail; ) {
    [mail] = await standin.mailbox({ email, type: 'signup' });
    if (!mail && Date.now() > until) throw new Error(`no sign-up mail for ${email}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal((await app.openSecond([mail.link])).code, 0);

  // The confirmed user's meetings, there before any screen of the signed-in frame asks for them.
  const { access_token: token } = await standin.mintToken(email, PASSWORD);
  const person = await standin.apiCall(token, 'POST', '/v1/entities', { type: 'person', name: 'נועה לוי' });
  const ready = await standin.seedMeeting(token, { title: 'סקירת רבעון עם הצוות', entity_id: person.id });
  for (let i = 1; i <= 7; i++) await standin.seedMeeting(token, { title: `פגישה ${i} על תכנון התקציב לשנה הבאה`, source: 'teams' });
  const busy = await standin.seedMeeting(token, { title: 'פגישה בעיבוד', status: 'diarizing' });

  // Onboarding, step by step; the microphone step passes on a tone played into the microphone.
  await app.waitForText('main', 'שלב 1 מתוך 8');
  await check('onboarding-1');
  const stopMic = play('micfeed');
  const stopSpeakers = play('speakers');
  try {
    for (let step = 1; step <= 8; step++) {
      await app.waitForText('main', `שלב ${step} מתוך 8`);
      if (step > 1) await check(`onboarding-${step}`);
      if (step === 1) {
        await app.click('main', { selector: '.onboarding-body button' });
        await app.waitFor('main', "return [...document.querySelectorAll('.onboarding-actions button')].at(-1)?.disabled === false;", { what: 'the microphone test to pass', timeoutMs: WAIT_MS * 2 });
        await check('onboarding-1-passed');
      }
      if (step === 7) await app.click('main', '.onboarding-card input[type=checkbox]');
      await app.click('main', { selector: '.onboarding-actions button', index: 1 });
    }
  } finally {
    stopMic();
    stopSpeakers();
  }

  // Signed in, with the meetings to show.
  await app.waitForPath('main', '/');
  await app.waitFor('main', "return document.querySelectorAll('.recent-row').length === 6;", { what: 'six recent meetings' });
  await check('home');
  await app.click('main', { text: 'התחל תיעוד', selector: 'main button' });
  await app.waitFor('main', "return !!document.querySelector('[role=dialog] form');", { what: 'the start dialog' });
  await check('start-dialog');
  await app.key('main', 'Escape');
  await app.waitFor('main', "return !document.querySelector('[role=dialog]');", { what: 'the start dialog to close' });

  await app.click('main', { text: 'פגישות', selector: 'nav a' });
  await app.waitFor('main', "return document.querySelectorAll('.meetings-row:not(.meetings-head)').length === 9;", { what: 'the nine rows' });
  await check('meetings');
  await app.click('main', { text: 'פגישה בעיבוד', selector: '.meetings-title' });
  await app.waitFor('main', "return !!document.querySelector('[role=dialog]');", { what: 'the busy dialog' });
  await check('busy-dialog');
  await app.click('main', { text: 'מעקב אחרי העיבוד', selector: '[role=dialog] button' });
  await app.waitForPath('main', `/processing/${busy.id}`);
  await app.waitFor('main', "return document.querySelectorAll('.stage-row').length === 5;", { what: 'the five stages' });
  await check('processing');

  await app.click('main', { text: 'פגישות', selector: 'nav a' });
  await app.click('main', { text: 'סקירת רבעון עם הצוות', selector: '.meetings-title' });
  await app.waitForPath('main', `/meetings/${ready.id}`);
  await app.waitFor('main', "return document.querySelectorAll('.output-card').length >= 4;", { what: 'the summaries' });
  await check('detail-summary');
  await app.click('main', { text: 'תמלול', selector: '[role=tab]' });
  await app.waitFor('main', "return document.querySelectorAll('.segment').length > 3;", { what: 'the transcript' });
  await check('detail-transcript');
  await app.click('main', { text: 'שאלות', selector: '[role=tab]' });
  await app.waitFor('main', "return !!document.querySelector('.questions-tab textarea');", { what: 'the questions tab' });
  await check('detail-questions');
  await app.click('main', `button[aria-label="שינוי שם הפגישה"]`);
  await app.waitFor('main', "return !!document.querySelector('[role=dialog] input');", { what: 'the rename dialog' });
  await check('rename-dialog');
  await app.key('main', 'Escape');
  await app.click('main', `button[aria-label="פעולות נוספות"]`);
  await app.click('main', { text: 'מחיקת הפגישה', selector: '[role=menuitem]' });
  await app.waitFor('main', "return !!document.querySelector('[role=dialog]');", { what: 'the delete confirmation' });
  await check('delete-meeting-dialog');
  await app.click('main', { text: 'ביטול', selector: '[role=dialog] button' });
  await app.waitFor('main', "return !document.querySelector('[role=dialog]');", { what: 'the delete confirmation to close' });
  await app.click('main', { text: 'ייצוא', selector: 'main .page-header-actions button' });
  await app.waitFor('main', "return !!document.querySelector('[role=dialog] select');", { what: 'the export dialog' });
  await check('export-dialog');
  if (screenCheck) {
    // The export's save dialog, shown for real: the program's name, the downloads folder, and
    // the whole of it on the screen. Escape cancels it and leaves the export dialog open.
    await app.click('main', { text: 'ייצוא', selector: '[role=dialog] button' });
    const dialog = await screenCheck('export', app.paths.downloads);
    await app.keyToWindow(dialog.xid, 'Escape');
    await app.waitFor('main', "return !!document.querySelector('[role=dialog] select') && !document.querySelector('[role=dialog] [role=alert]');", { what: 'the export dialog, open without a message' });
  }
  await app.key('main', 'Escape');
  await app.waitFor('main', "return !document.querySelector('[role=dialog]');", { what: 'the export dialog to close' });

  await app.click('main', { text: 'אנשים וחברות', selector: 'nav a' });
  await app.waitFor('main', "return document.querySelectorAll('.entity-row').length === 1;", { what: 'the person' });
  await check('entities');
  await app.click('main', { text: 'יצירת אדם או חברה', selector: 'main button' });
  await app.waitFor('main', "return !!document.querySelector('[role=dialog] input');", { what: 'the create dialog' });
  await check('entity-create-dialog');
  await app.key('main', 'Escape');
  await app.click('main', { text: 'נועה לוי', selector: '.entity-row a', exact: false });
  await app.waitForPath('main', `/entities/${person.id}`);
  await app.waitForText('main', 'סקירת רבעון עם הצוות');
  await check('entity-detail');

  await app.click('main', { text: 'בית', selector: 'nav a' });
  await app.click('main', { text: 'ייבוא הקלטה', selector: 'main button, main a' });
  await app.waitForPath('main', '/import');
  await check('import');
  if (screenCheck) {
    await app.click('main', { text: 'גררו קובץ לכאן או בחרו מהמחשב', exact: false, selector: 'main button' });
    const dialog = await screenCheck('import', app.paths.home);
    await app.keyToWindow(dialog.xid, 'Escape');
    await app.waitFor('main', "return location.pathname === '/import' && !document.querySelector('[role=alert]');", { what: 'the import screen, untouched by the cancel' });
  }

  await app.click('main', { text: 'הגדרות', selector: 'nav a' });
  for (const [section, ready] of [
    ['כללי', 'ערכת נושא'],
    ['הקלטה', 'הצגת חלון תיעוד קטן מעל שאר החלונות'],
    ['זיהוי פגישות', 'Microsoft Teams'],
    ['אודיו', 'רענון רשימת התקנים'],
    ['שמירה ופרטיות', 'נפח בשימוש: 0 B'],
    ['חשבון', 'התנתקות מכל המכשירים'],
    ['אודות', 'מדיניות פרטיות'],
  ]) {
    await app.click('main', { text: section, selector: 'main button, main a' });
    await app.waitForText('main', ready);
    await check(`settings-${section}`);
    if (section === 'שמירה ופרטיות') {
      await app.click('main', { text: 'מחיקת כל האודיו המקומי', selector: 'main button' });
      await app.waitFor('main', "return !!document.querySelector('[role=dialog]');", { what: 'the delete-all confirmation' });
      await check('delete-audio-dialog');
      await app.click('main', { text: 'ביטול', selector: '[role=dialog] button' });
    }
  }
  await app.click('main', { text: 'חשבון', selector: 'main button, main a' });
  await app.click('main', { text: 'מחיקת חשבון', selector: 'main button' });
  await app.waitForPath('main', '/delete-account');
  await check('delete-account');
  await app.click('main', { text: 'הבנתי, להמשך', selector: 'main button' });
  await app.waitForText('main', 'אישור אחרון');
  await check('delete-account-confirm');

  // The quit confirmation, as the tray asks for it.
  await app.trayChoose('quit');
  await app.waitFor('main', "return !!document.querySelector('[role=dialog]');", { what: 'the quit confirmation' });
  await check('quit-dialog');
  await app.click('main', { text: 'ביטול', selector: '[role=dialog] button' });
  assert.deepEqual(problems, {}, `at ${width} x ${height}, of ${seen.length} screens looked at`);
  return seen;
}

test('at the smallest main window, 1024 x 700, on a 1366 x 768 screen, every screen fits or scrolls in main; the file dialogs carry the name, open in their folders and fit the screen', async () => {
  const standin = await useStandin();
  const home = mkdtempSync(join(tmpdir(), 'tovelin-sizes-home-'));
  scratch.push(home);
  mkdirSync(join(home, 'config'), { recursive: true });
  mkdirSync(join(home, 'Downloads'));
  writeFileSync(join(home, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const app = await launch({ home, env: { DISPLAY: smallScreen.display }, name: 'small' });
  app.paths.downloads = join(home, 'Downloads');
  const screenCheck = async (name, folder) => {
    const dialogs = await app.waitFor('main', 'return true;').then(async () => {
      for (const until = Date.now() + WAIT_MS * 2; ; ) {
        const list = await app.fileDialogs();
        if (list.length > 0 && list[0].folder !== null) return list;
        if (Date.now() > until) throw new Error(`no ${name} file dialog on the screen: ${JSON.stringify(list)}`);
        await new Promise((r) => setTimeout(r, 150));
      }
    });
    await new Promise((r) => setTimeout(r, 500));
    const [dialog] = await app.fileDialogs();
    await app.screenSnapshot(`small-${name}-file-dialog`);
    assert.equal(dialogs.length, 1);
    assert.equal(dialog.title, 'Tovelin', `the ${name} dialog's title`);
    assert.equal(dialog.folder, folder, `the ${name} dialog's folder`);
    assert.deepEqual({ screen: [dialog.screen_width, dialog.screen_height], inside: dialog.x >= 0 && dialog.y >= 0 && dialog.x + dialog.width <= dialog.screen_width && dialog.y + dialog.height <= dialog.screen_height },
      { screen: [1366, 768], inside: true }, `the ${name} dialog on the screen: ${JSON.stringify(dialog)}`);
    return dialog;
  };
  await walk(app, { width: 1024, height: 700, label: 'small', standin, screenCheck });
  await app.quit();
});

test('at 1366 x 768 every screen fits or scrolls in main', async () => {
  const standin = await useStandin();
  const app = await launch({ name: 'wide' });
  await walk(app, { width: 1366, height: 768, label: 'wide', standin });
  await app.quit();
});

// The detection prompt's minimize and open-full, each a real click, set its real window (as the X
// server has it) to 220 x 56 and back to 440 x 460, and the window still offers the user no other
// size. On the bare test display, and on the small screen's display with a window manager that
// composites nothing (openbox). A window called "Zoom Meeting" of a process named zoom brings the
// prompt.
test('the detection prompt\'s minimize sets its window to 220 x 56 and open-full back to 440 x 460, with and without a window manager', async () => {
  const work = mkdtempSync(join(tmpdir(), 'tovelin-sizes-detection-'));
  scratch.push(work);
  const zoom = join(work, 'zoom');
  copyFileSync('/usr/bin/xmessage', zoom);
  chmodSync(zoom, 0o755);
  const wmHome = join(work, 'openbox');
  mkdirSync(wmHome);
  const wm = spawn('openbox', ['--sm-disable'], {
    env: { ...process.env, DISPLAY: smallScreen.display, HOME: wmHome, XDG_CONFIG_HOME: wmHome },
    stdio: 'ignore',
  });
  players.add(wm);
  for (const until = Date.now() + WAIT_MS; ; ) {
    const check = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, DISPLAY: smallScreen.display }, encoding: 'utf8' });
    if (/window id/.test(check.stdout ?? '')) break;
    if (Date.now() > until) throw new Error('openbox did not take the small screen\'s display');
    await new Promise((r) => setTimeout(r, 100));
  }
  const displays = [
    { name: 'bare', env: {} },
    { name: 'openbox', env: { DISPLAY: smallScreen.display } },
  ];
  const seen = {};
  for (const d of displays) {
    const app = await launch({ name: `detection-${d.name}`, env: d.env });
    const meeting = spawn(zoom, ['-title', 'Zoom Meeting', '-geometry', '320x120+40+600', 'meeting'], { env: app.env, stdio: 'ignore' });
    players.add(meeting);
    try {
      await app.waitForWindow('detection', { timeoutMs: WAIT_MS * 3 });
      await app.waitForText('detection', 'זוהתה פגישת Zoom');
      const { xid } = await app.state('detection');
      const x = (tool, ...args) => execFileSync(tool, args.map(String), { env: app.env, timeout: 30_000, encoding: 'utf8' });
      // The window as the X server has it, and the smallest and largest size it offers the user.
      const real = () => {
        const info = x('xwininfo', '-id', xid);
        const hints = x('xprop', '-id', xid, 'WM_NORMAL_HINTS');
        const pair = (re) => (hints.match(re) ?? []).slice(1).map(Number);
        return {
          size: [Number(info.match(/Width: (\d+)/)[1]), Number(info.match(/Height: (\d+)/)[1])],
          least: pair(/minimum size: (\d+) by (\d+)/),
          most: pair(/maximum size: (\d+) by (\d+)/),
        };
      };
      const sizeBecomes = async ([w, h], what) => {
        let last;
        for (const until = Date.now() + WAIT_MS; ; ) {
          last = real();
          if (last.size[0] === w && last.size[1] === h) break;
          if (Date.now() > until) break;
          await new Promise((r) => setTimeout(r, 100));
        }
        const page = await app.eval('detection', 'return [innerWidth, innerHeight];');
        assert.deepEqual({ ...last, page }, { size: [w, h], least: [w, h], most: [w, h], page: [w, h] }, `${d.name}: ${what}`);
      };
      await sizeBecomes([440, 460], 'the prompt as it comes');
      await app.click('detection', 'button[aria-label="מזעור"]');
      await app.waitFor('detection', "return !!document.querySelector('.detection-compact');", { what: 'the compact prompt' });
      await sizeBecomes([220, 56], 'the prompt minimized');
      seen[`${d.name}-compact`] = await app.screenSnapshot(`detection-${d.name}-compact`);
      await app.click('detection', 'button[aria-label="פתיחת החלון המלא"]');
      await app.waitFor('detection', "return !!document.querySelector('.detection-card');", { what: 'the full prompt' });
      await sizeBecomes([440, 460], 'the prompt opened in full again');
      seen[`${d.name}-full`] = await app.screenSnapshot(`detection-${d.name}-full`);
    } finally {
      meeting.kill('SIGKILL');
      players.delete(meeting);
    }
    await app.quit();
  }
  wm.kill('SIGKILL');
  players.delete(wm);
  console.log(`# the detection prompt on the screen: ${JSON.stringify(seen)}`);
});
