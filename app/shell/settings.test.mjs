// Settings and routing in the program itself, against the stand-in: each setting changed with real
// clicks and seen taking effect where the program keeps or applies it; the route guards of the main
// window; account deletion followed by a new account in the same run, which records.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { PASSWORD, WAIT_MS, launch, uniqueEmail, useStandin } from './harness.mjs';

const sql = (database, query) => {
  const text = execFileSync('sqlite3', ['-readonly', '-json', database, query], { encoding: 'utf8' }).trim();
  return text ? JSON.parse(text) : [];
};
const setting = (app, key) => sql(app.paths.database, `select value from app_settings where key = '${key}'`)[0]?.value ?? null;

/** Waits until the function's value is truthy, with a generous bound. */
async function until(what, fn, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${timeoutMs} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const autostartFolder = (app) => join(app.paths.config, 'autostart');
const autostartFiles = (app) => (existsSync(autostartFolder(app)) ? readdirSync(autostartFolder(app)).filter((n) => n.endsWith('.desktop')) : []);

/** Goes to a path inside the page as a link would (the router follows the history). */
const goTo = (app, path) =>
  app.eval('main', `history.pushState(null, '', ${JSON.stringify(path)}); dispatchEvent(new PopStateEvent('popstate')); return location.pathname;`);

test('theme, detection mode, devices and start-at-login each take effect', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('settings');
  await standin.seedUser(email);
  const app = await launch();
  await app.signIn(email);
  await app.click('main', { text: 'הגדרות', selector: 'nav a' });
  await app.waitForPath('main', '/settings');
  await app.waitForText('main', 'ערכת נושא');
  await app.snapshot('main', 'settings-general');

  // Theme: the page and the other windows turn dark, and the choice is kept.
  await app.click('main', '[role=radio][aria-label="ערכת נושא כהה"]');
  await app.waitFor('main', "return document.documentElement.dataset.theme === 'dark';", { what: 'the dark theme' });
  await until('the stored theme', () => setting(app, 'themePreference') === 'dark');
  await app.waitFor('widget', "return document.documentElement.dataset.theme === 'dark';", { what: 'the widget page to turn dark' });
  await app.snapshot('main', 'settings-dark');

  // Start at login: the switch follows the autostart file and changes it.
  const initially = autostartFiles(app).length > 0;
  const switchState = () =>
    app.eval('main', `const s = [...document.querySelectorAll('[role=switch]')].find((e) => (e.closest('label, .switch, div')?.innerText ?? '').includes('הפעלת Tovelin')); return s?.getAttribute('aria-checked');`);
  await until('the switch to show the autostart file', async () => (await switchState()) === String(initially));
  await app.click('main', { text: 'הפעלת Tovelin עם הפעלת המחשב', exact: false, selector: 'label, [role=switch]' });
  await until('the autostart file to follow the switch', () => (autostartFiles(app).length > 0) === !initially);
  await until('the switch to flip', async () => (await switchState()) === String(!initially));
  if (!initially) {
    const entry = readFileSync(join(autostartFolder(app), autostartFiles(app)[0]), 'utf8');
    assert.match(entry, /^Exec=.*tovelin/m, 'the autostart entry starts the program');
  }
  await app.click('main', { text: 'הפעלת Tovelin עם הפעלת המחשב', exact: false, selector: 'label, [role=switch]' });
  await until('the autostart file to go back', () => (autostartFiles(app).length > 0) === initially);

  // Detection: turning Zoom off is kept where the detection loop reads it.
  await app.click('main', { text: 'זיהוי פגישות', selector: '.settings-nav button' });
  await app.waitForText('main', 'הזיהוי מתבצע במחשב שלכם בלבד');
  await app.click('main', { selector: 'input[name=detection-zoom][value=off]' });
  await until('detection.zoom to be off', () => setting(app, 'detection.zoom') === 'off');
  await app.click('main', { selector: 'input[name=detection-teams][value=automatic]' });
  await until('detection.teams to be automatic', () => setting(app, 'detection.teams') === 'automatic');
  await app.snapshot('main', 'settings-detection');

  // Devices: the microphone list comes from the sound server; a chosen one is kept for recordings.
  await app.click('main', { text: 'אודיו', selector: '.settings-nav button' });
  const options = await app.waitFor(
    'main',
    "const s = document.querySelector('select'); const o = s ? [...s.options].map((x) => x.value) : []; return o.length > 1 ? o : false;",
    { what: 'the microphone list' },
  );
  // The list opens as the toolkit's own menu; a device below the system default is taken.
  await app.click('main', 'select');
  await app.key('main', ['Down', 'Down', 'Return']);
  const stored = await until('audio.microphone to be stored', () => setting(app, 'audio.microphone')).catch(async (e) => {
    await app.snapshot('main', 'settings-audio-select');
    throw e;
  });
  assert.ok(options.includes(stored), `${stored} is one of the listed devices`);
  assert.equal(await app.eval('main', "return document.querySelector('select').value;"), stored);
  await app.snapshot('main', 'settings-audio');
});

test('routes: the signed-out redirect, every signed-in route, and the onboarding guard', async () => {
  const standin = await useStandin();
  const app = await launch();
  await app.waitForPath('main', '/signin');
  await goTo(app, '/meetings/abc');
  await app.waitForPath('main', '/signin');
  const back = await app.eval('main', "const moved = new Promise((r) => addEventListener('popstate', r, { once: true })); history.back(); await moved; return location.pathname;");
  assert.notEqual(back, '/meetings/abc', 'going back does not return to the refused path');

  const email = uniqueEmail('routes');
  await standin.seedUser(email);
  await app.waitForPath('main', '/signin').catch(() => goTo(app, '/signin'));
  await app.signIn(email);
  const table = [
    ['/', 'בית'],
    ['/meetings', 'פגישות'],
    ['/entities', 'אנשים וחברות'],
    ['/settings', 'כללי'],
    ['/delete-account', 'הפעולה בלתי הפיכה.'],
    ['/import', 'ייבוא הקלטה'],
    ['/processing/00000000-0000-4000-8000-000000000000', ''],
    ['/nowhere', 'הדף לא נמצא'],
  ];
  for (const [path, text] of table) {
    await goTo(app, path);
    await app.waitForPath('main', path);
    if (text) await app.waitForText('main', text);
    await app.waitFor('main', "return !!document.querySelector('nav[aria-label=\"ניווט ראשי\"]');", { what: `the frame at ${path}` });
    await app.snapshot('main', `route${path.replace(/\//g, '-') || '-home'}`);
  }
  for (const retired of ['/search', '/questions', '/search-and-questions', '/global-search', '/global-questions']) {
    await goTo(app, retired);
    await app.waitForPath('main', '/meetings');
  }
  await app.click('main', { text: 'חזרה לבית', selector: 'button' }).catch(async () => {
    await goTo(app, '/nowhere');
    await app.click('main', { text: 'חזרה לבית', selector: 'button' });
  });
  await app.waitForPath('main', '/');
});

test('deleting the account wipes it, and a new account in the same run signs up and records', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('delete');
  await standin.seedUser(email);
  const userId = (await standin.mintToken(email)).user.id;
  const app = await launch();
  await app.signIn(email);
  await app.click('main', { text: 'הגדרות', selector: 'nav a' });
  await app.click('main', { text: 'חשבון', selector: '.settings-nav button' });
  await app.click('main', { text: 'מחיקת חשבון', selector: 'button' });
  await app.waitForPath('main', '/delete-account');
  await app.click('main', { text: 'הבנתי, להמשך', selector: 'button' });
  // The test display has no Hebrew keyboard layout and xdotool drops letters it has to remap, so
  // the word is entered as an input method would hand it over: the field's value and its event.
  await app.click('main', 'input[placeholder="מחיקה"]');
  await app.eval(
    'main',
    `const e = document.querySelector('input[placeholder="מחיקה"]');
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, 'מחיקה');
     e.dispatchEvent(new Event('input', { bubbles: true }));
     return true;`,
  );
  await app.waitFor('main', `return document.querySelector('input[placeholder="מחיקה"]').value === 'מחיקה';`, {
    what: 'the typed confirmation word',
  });
  await app.fill('main', 'input[type=password]', PASSWORD);
  await app.snapshot('main', 'delete-account-ready');
  await app.click('main', { text: 'מחיקת החשבון לצמיתות', selector: 'button' });
  await app.waitForPath('main', '/signin', { timeoutMs: 60_000 });
  await app.snapshot('main', 'deleted-signin');
  assert.notEqual((await standin.mintToken(email)).user.id, userId, 'the service no longer knows the account');
  assert.equal(
    await app.eval('main', "return await window.__TOVELIN__.invoke('get_secure_auth_setting', { key: 'sb-127-auth-token' });"),
    null,
    'no session is kept',
  );

  // A new account through the screens: sign-up, the mailed link, then onboarding on every path.
  const next = uniqueEmail('again');
  await app.click('main', { text: 'אין לכם חשבון? יצירת חשבון' });
  await app.waitForPath('main', '/signup');
  await app.fill('main', 'input[type=email]', next);
  await app.fill('main', { selector: 'input[type=password]', index: 0 }, PASSWORD);
  await app.fill('main', { selector: 'input[type=password]', index: 1 }, PASSWORD);
  await app.click('main', '.auth-consent input[type=checkbox]');
  await app.click('main', { text: 'יצירת חשבון', selector: 'button' });
  const mail = await until('the sign-up mail', async () => (await standin.mailbox({ email: next, type: 'signup' }))[0]);
  const second = await app.openSecond([mail.link]);
  assert.equal(second.code, 0);
  await app.waitForText('main', 'שלב 1 מתוך 8');
  await goTo(app, '/settings');
  await app.waitForText('main', 'שלב 1 מתוך 8');
  await app.snapshot('main', 'onboarding-guard');

  // Onboarding finished on the service; the restarted program opens signed in and records.
  const token = (await standin.mintToken(next, PASSWORD)).access_token;
  await standin.apiCall(token, 'POST', '/v1/account/legal', {
    terms_version: '2026-01-01',
    privacy_version: '2026-01-01',
    recording_notice_version: '2026-01-01',
  });
  await standin.apiCall(token, 'PATCH', '/v1/me', { onboarding_completed: true });
  await app.quit();
  const again = await launch({ home: app.paths.home });
  await again.waitForPath('main', '/');
  await again.click('main', { text: 'התחל תיעוד', selector: 'main button' });
  await again.click('main', { text: 'התחל תיעוד', selector: '[role=dialog] button' });
  await again.waitForText('main', 'תיעוד פעיל');
  await again.snapshot('main', 'recording-after-new-account');
  await until('chunks of the new recording', () => sql(again.paths.database, 'select count(*) as n from local_audio_chunks')[0]?.n > 0, 60_000);
  await again.click('main', { text: 'סיום', selector: 'button' });
  await again.waitFor('main', "return !document.body.innerText.includes('תיעוד פעיל');", { what: 'the recording to end', timeoutMs: 60_000 });
  const sessions = sql(again.paths.database, "select state, source from local_recording_sessions");
  assert.ok(sessions.some((s) => s.state === 'finalized' && s.source === 'manual'), JSON.stringify(sessions));
});
