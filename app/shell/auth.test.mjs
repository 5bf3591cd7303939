// Sign-in, sign-out and sign-up in the program itself, against the stand-in: the screens driven
// with real clicks and keys, the session checked where it is kept.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { PASSWORD, launch, uniqueEmail, useStandin } from './harness.mjs';

const sql = (database, query) =>
  execFileSync('sqlite3', ['-readonly', '-json', database, query], { encoding: 'utf8' }).trim();
const rows = (database, query) => {
  const text = sql(database, query);
  return text ? JSON.parse(text) : [];
};

/** Every file under the folder (recursively) whose bytes hold the text. */
function filesHolding(folder, text) {
  const needle = Buffer.from(text);
  const found = [];
  const walk = (dir) => {
    let names;
    try {
      names = readdirSync(dir);
    } catch {
      return;
    }
    for (const name of names) {
      const path = join(dir, name);
      let st;
      try {
        st = statSync(path);
      } catch {
        continue;
      }
      if (st.isDirectory()) walk(path);
      else if (st.isFile() && readFileSync(path).includes(needle)) found.push(path);
    }
  };
  walk(folder);
  return found;
}

/** The session the auth library keeps, read through the page's own secure-settings command. */
async function storedSession(app) {
  return app.waitFor(
    'main',
    `const keys = ['sb-127-auth-token'];
     for (const key of keys) {
       const v = await window.__TOVELIN__.invoke('get_secure_auth_setting', { key });
       if (typeof v === 'string') return JSON.parse(v);
     }
     return null;`,
    { what: 'the stored auth session' },
  );
}

test('sign-in through the screen reaches the profile natively and keeps the session sealed', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('signin');
  await standin.seedUser(email);
  const user = (await standin.mintToken(email)).user;
  const app = await launch();

  await app.waitForPath('main', '/signin');
  await app.snapshot('main', 'signin-screen');
  const since = (await standin.requests()).at(-1)?.seq ?? 0;
  await app.signIn(email, PASSWORD);
  await app.waitForPath('main', '/');
  await app.waitForText('main', 'בית');
  await app.snapshot('main', 'home-after-signin');

  // The profile call went through the native HTTP bridge with the user's bearer token: the page's
  // own fetch cannot reach the stand-in's test host name at all.
  const me = await waitForRequest(standin, since, (r) => r.method === 'GET' && r.path === '/v1/me' && r.status === 200);
  assert.equal(me.user_id, user.id, 'the profile call carried the signed-in user\'s token');
  await app.waitFor('main', 'return true;');
  assert.match(app.log(), /http_request_done.*\/v1\/me/, 'the native HTTP bridge logged the profile call');

  // The session lives only in the sealed secure settings.
  const session = await storedSession(app);
  assert.ok(session.refresh_token, 'a refresh token is stored');
  const secure = rows(app.paths.database, "SELECT key, value IS NULL AS clear_empty, length(encrypted_value) AS sealed FROM app_settings WHERE key LIKE 'auth.%'");
  assert.ok(secure.length > 0, 'the session has rows in the secure settings');
  for (const row of secure) {
    assert.equal(row.clear_empty, 1, `${row.key} keeps no clear value`);
    assert.ok(row.sealed > 0, `${row.key} is sealed`);
  }
  for (const folder of [app.paths.webData, app.paths.cache, app.paths.config, app.paths.home]) {
    assert.deepEqual(filesHolding(folder, session.refresh_token), [], `no file under ${folder} holds the refresh token`);
  }
  await app.quit();
  assert.deepEqual(filesHolding(app.paths.home, session.refresh_token), [], 'nor after the program ended');
});

async function waitForRequest(standin, since, match, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const found = (await standin.requests(since)).find(match);
    if (found) return found;
    if (Date.now() > until) throw new Error(`the stand-in saw no matching request within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The service out of reach in its two forms: the connection closed at once, or the request taken
// and never answered (a network that drops what it is sent).
for (const [fault, how] of [
  ['cut', 'has its connection closed'],
  ['hold', 'is taken and never answered'],
]) test(`sign-out while every call to the auth service ${how} leaves no session, and a restart shows the sign-in screen`, async (t) => {
  const standin = await useStandin();
  const email = uniqueEmail(`signout-${fault}`);
  await standin.seedUser(email);
  let app = await launch();
  const home = app.paths.home;
  await app.signIn(email, PASSWORD);
  await app.waitForPath('main', '/');
  await storedSession(app);

  t.after(() => standin.clearFaults().catch(() => {}));
  await standin.control(fault, { route: '* /auth/v1/**', count: 1000 });
  await app.click('main', { text: 'הגדרות' });
  await app.waitForPath('main', '/settings');
  await app.click('main', { text: 'חשבון' });
  await app.click('main', { text: 'התנתקות', selector: 'button' });
  await app.waitForPath('main', '/signin');
  await app.snapshot('main', `signin-after-offline-signout-${fault}`);
  await app.waitFor('main', 'return true;');
  const left = rows(app.paths.database, "SELECT key FROM app_settings WHERE key LIKE 'auth.%'");
  assert.deepEqual(left, [], 'no auth row remains after the sign-out');
  await app.quit();
  await standin.clearFaults();

  app = await launch({ home });
  await app.waitForPath('main', '/signin');
  await app.snapshot('main', `signin-after-restart-${fault}`);
  assert.deepEqual(rows(app.paths.database, "SELECT key FROM app_settings WHERE key LIKE 'auth.%'"), []);
});

test('sign-up, then the mailed link handed to the running program confirms and leads to onboarding', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('signup');
  const app = await launch();
  await app.waitForPath('main', '/signin');
  await app.click('main', { text: 'אין לכם חשבון? יצירת חשבון' });
  await app.waitForPath('main', '/signup');
  await app.fill('main', 'input[type=email]', email);
  await app.fill('main', { selector: 'input[type=password]', index: 0 }, PASSWORD);
  await app.fill('main', { selector: 'input[type=password]', index: 1 }, PASSWORD);
  await app.click('main', '.auth-consent input[type=checkbox]');
  await app.snapshot('main', 'signup-filled');
  await app.click('main', { text: 'יצירת חשבון', selector: 'button' });
  await app.waitForText('main', 'שלחנו אליך קישור לאימות הדוא"ל');
  await app.snapshot('main', 'verify-email');

  const [mail] = await waitForMail(standin, email);
  assert.match(mail.link, /^tovelin:\/\/auth\/verify\?/);
  const second = await app.openSecond([mail.link]);
  assert.equal(second.code, 0, `the second start handed the link over: ${second.output}`);
  // Signed in and not yet onboarded: the first onboarding step, whatever the path.
  await app.waitForText('main', 'שלב 1 מתוך 8');
  await app.waitForText('main', 'הרשאת מיקרופון');
  await app.snapshot('main', 'onboarding');
});

async function waitForMail(standin, email, timeoutMs = 30_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const messages = await standin.mailbox({ email, type: 'signup' });
    if (messages.length > 0) return messages;
    if (Date.now() > until) throw new Error(`no sign-up mail for ${email} within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
