// Signing up, in and out against the local stand-in of the auth service and the product API, in a
// real browser (Debian's Chromium). The page runs from the development server so that the test can
// reach the page's own session store, and it runs as the main window of a stand-in shell whose
// secure settings, HTTP bridge and deep links act as the program's do.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, openStandinBrowser } from './harness.mjs';

const WAIT = { timeout: 20_000 };
const SESSION_KEY = 'sb-127-auth-token';

let harness;
let standin;
let context;
let standInSource;
let origin;

before(async () => {
  harness = await openStandinBrowser('auth', { viewport: { width: 1280, height: 860 } });
  ({ standin, context, standInSource, origin } = harness);
});

after(async () => {
  await harness?.close();
});

const control = async (method, path, body) => {
  const res = await fetch(`${standin.config.authBaseUrl}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : undefined };
};

const latestMail = async (email, type) => (await control('GET', `/_test/mailbox/latest?email=${encodeURIComponent(email)}&type=${type}`)).json;

async function openMain(path = '/signin') {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const shell = {
    label: 'main',
    settings: {},
    http: true,
    answers: {
      list_audio_devices: [{ id: 'mic-1', name: 'Microphone', is_default: true }],
      test_audio_channel: 0.2,
    },
  };
  await page.addInitScript(`(${standInSource})(${JSON.stringify(shell)})`);
  await page.goto(origin + path);
  return { page, problems };
}

const secureKeys = (page) => page.evaluate(() => Object.keys(window.__standIn.secure).sort());
const pathname = (page) => page.evaluate(() => window.location.pathname);
const formError = (page) => page.locator('.banner-error').first();

async function signInForm(page, email, password) {
  await page.getByLabel('דוא"ל').fill(email);
  await page.getByLabel('סיסמה', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'התחברות', exact: true }).click();
}

describe('signing up, in and out against the stand-in', () => {
  test('a new account: sign up, verify through the mailed link, onboarding, sign out, sign in again', async () => {
    const email = 'dana@example.com';
    const { page, problems } = await openMain('/signup');
    await page.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }).waitFor(WAIT);

    // Every field message at once, and the count above the form.
    await page.getByRole('button', { name: 'יצירת חשבון', exact: true }).click();
    await page.getByText('יש להזין כתובת דוא"ל.').waitFor(WAIT);
    assert.match(await page.locator('.auth-summary').innerText(), /יש\s*3\s*שגיאות בטופס/);
    await page.screenshot({ path: join(tmpdir(), 'tovelin-signup-errors.png') });

    await page.getByLabel('דוא"ל').fill(`  ${email} `);
    await page.getByLabel('סיסמה', { exact: true }).fill(PASSWORD);
    await page.getByLabel('אימות סיסמה').fill(PASSWORD);
    await page.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'יצירת חשבון', exact: true }).click();
    await page.getByRole('heading', { name: 'שלחנו אליך קישור לאימות הדוא"ל' }).waitFor(WAIT);
    assert.equal(await pathname(page), '/verify-email');
    assert.ok((await page.locator('.auth-address').innerText()).includes(email));
    // The PKCE verifier of the sign-up sits in the sealed settings, nowhere in the page storage.
    assert.ok((await secureKeys(page)).includes(`${SESSION_KEY}-code-verifier`));
    assert.deepEqual(await page.evaluate(() => Object.keys(window.localStorage)), ['tovelin.themePreference']);

    // A second press within the cooldown sends nothing.
    const mailsBefore = (await control('GET', `/_test/mailbox?email=${email}&type=signup`)).json.messages.length;
    await page.getByRole('button', { name: 'שליחה מחדש' }).click();
    await page.getByText('שלחנו קישור חדש.').waitFor(WAIT);
    assert.match(await page.getByRole('button', { name: /אפשר לשלוח שוב בעוד/ }).innerText(), /\d+/);
    assert.equal(await page.getByRole('button', { name: /אפשר לשלוח שוב בעוד/ }).isDisabled(), true);
    await page.waitForTimeout(300);
    const mailsAfter = (await control('GET', `/_test/mailbox?email=${email}&type=signup`)).json.messages.length;
    assert.equal(mailsAfter, mailsBefore + 1);
    await page.screenshot({ path: join(tmpdir(), 'tovelin-verify.png') });

    // The verify link, opened as the program opens it.
    const mail = await latestMail(email, 'signup');
    assert.match(mail.link, /^tovelin:\/\/auth\/verify\?.*code=/);
    await page.evaluate((link) => window.__standIn.openUrl([link]), mail.link);
    await page.getByRole('heading', { name: 'הרשאת מיקרופון' }).waitFor(WAIT);
    assert.ok((await secureKeys(page)).includes(SESSION_KEY));
    await page.screenshot({ path: join(tmpdir(), 'tovelin-onboarding-1.png') });

    // Onboarding: the microphone must pass before going on.
    const next = page.getByRole('button', { name: 'המשך' });
    assert.equal(await next.isDisabled(), true);
    await page.getByRole('button', { name: 'בקשת הרשאה' }).click();
    await page.getByText('המיקרופון זמין.').waitFor(WAIT);
    await next.click();
    await page.getByRole('heading', { name: 'אודיו המחשב' }).waitFor(WAIT);
    for (const title of ['בדיקת שמע', 'זיהוי פגישות', 'הפעלה עם המערכת', 'שמירת ההקלטות', 'אחריות ויידוע']) {
      await next.click();
      await page.getByRole('heading', { name: title }).waitFor(WAIT);
    }
    assert.equal(await next.isDisabled(), true);
    await page.getByRole('checkbox').check();
    await next.click();
    await page.getByRole('heading', { name: 'שיפור המוצר' }).waitFor(WAIT);
    await page.screenshot({ path: join(tmpdir(), 'tovelin-onboarding-8.png') });

    await page.getByRole('button', { name: 'סיום ההגדרה' }).click();
    await page.getByRole('navigation', { name: 'ניווט ראשי' }).waitFor(WAIT);
    assert.equal(await pathname(page), '/');
    const log = (await control('GET', '/_test/requests')).json.requests;
    const apiCalls = log.filter((r) => r.server === 'api').map((r) => `${r.method} ${r.path} ${r.status}`);
    assert.ok(apiCalls.includes('POST /v1/account/legal 204') || apiCalls.some((c) => c.startsWith('POST /v1/account/legal 2')));
    assert.ok(apiCalls.some((c) => c.startsWith('PATCH /v1/me 2')));
    assert.ok(!apiCalls.some((c) => c.endsWith(' 401')), `no request went out with a dead token: ${apiCalls.join(', ')}`);
    const commands = await page.evaluate(() =>
      window.__standIn.calls
        .filter((c) => c.command === 'set_setting' || c.command === 'set_detection_mode')
        .map((c) => `${c.command} ${JSON.stringify(c.args)}`),
    );
    assert.deepEqual(commands, [
      'set_setting {"key":"audio.microphone","value":""}',
      'set_setting {"key":"audio.output","value":""}',
      'set_setting {"key":"general.autostart","value":"true"}',
      'set_detection_mode {"platform":"zoom","mode":"ask"}',
      'set_detection_mode {"platform":"google_meet","mode":"ask"}',
      'set_detection_mode {"platform":"teams","mode":"ask"}',
    ]);
    await page.screenshot({ path: join(tmpdir(), 'tovelin-home.png') });

    // Sign out through the page's own session store.
    await page.evaluate(async () => {
      const { useSession } = await import('/src/stores/session.ts');
      await useSession.getState().signOut();
    });
    await page.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }).waitFor(WAIT);
    assert.equal(await pathname(page), '/signin');
    assert.deepEqual((await secureKeys(page)).filter((k) => k.startsWith(SESSION_KEY) && k === SESSION_KEY), []);

    // Signing in again goes straight home: the profile is onboarded. The access token of this
    // sign-in is nearly dead on arrival; the page refreshes it before its first request, unseen.
    const tokenCalls = async () =>
      (await control('GET', '/_test/requests')).json.requests.filter((r) => r.path === '/auth/v1/token').length;
    const before = await tokenCalls();
    const seqBefore = (await control('GET', '/_test/requests')).json.requests.length;
    const answer = standin.auth.sessionAnswer;
    standin.auth.sessionAnswer = function shortLived(...args) {
      standin.auth.sessionAnswer = answer;
      const ttl = standin.config.tokenTtlSeconds;
      standin.config.tokenTtlSeconds = 2;
      try {
        return answer.apply(this, args);
      } finally {
        standin.config.tokenTtlSeconds = ttl;
      }
    };
    await signInForm(page, email, PASSWORD);
    await page.getByRole('navigation', { name: 'ניווט ראשי' }).waitFor(WAIT);
    assert.equal(await pathname(page), '/');
    await page.waitForFunction(
      (k) => JSON.parse(window.__standIn.secure[k]).expires_at * 1000 > Date.now() + 600_000,
      SESSION_KEY,
      WAIT,
    );
    assert.ok((await tokenCalls()) >= before + 2, 'the sign-in and a refresh');
    const since = (await control('GET', '/_test/requests')).json.requests.slice(seqBefore);
    assert.ok(since.some((r) => r.path === '/v1/me' && r.status === 200));
    assert.deepEqual(since.filter((r) => r.status === 401), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a sign-out that cannot reach the service still removes the stored session', async () => {
    const email = 'offline@example.com';
    await control('POST', '/_test/token', { email, password: PASSWORD, confirmed: true });
    const { page } = await openMain('/signin');
    await signInForm(page, email, PASSWORD);
    await page.waitForFunction(() => window.location.pathname !== '/signin', null, WAIT);
    assert.ok((await secureKeys(page)).includes(SESSION_KEY));
    // The revocation gets its connection closed without an answer.
    await control('POST', '/_test/cut', { route: 'POST /auth/v1/logout', count: 1 });
    await page.evaluate(async () => {
      const { useSession } = await import('/src/stores/session.ts');
      await useSession.getState().signOut();
    });
    await page.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }).waitFor(WAIT);
    assert.deepEqual((await secureKeys(page)).filter((k) => k.startsWith(SESSION_KEY)), []);
    // the sign-out does not wait for the revocation, which reaches the service on its own
    for (const end = Date.now() + WAIT.timeout; ; ) {
      if (((await control('GET', '/_test/faults')).json.faults ?? []).length === 0) break;
      assert.ok(Date.now() < end, 'the revocation reached the service');
      await new Promise((r) => setTimeout(r, 100));
    }
    // A new page of the same program (the next start) finds nobody signed in.
    const stored = await page.evaluate(() => JSON.stringify(window.__standIn.secure));
    await page.close();
    const next = await context.newPage();
    await next.addInitScript(
      `(${standInSource})(${JSON.stringify({ label: 'main', settings: {}, http: true })}); Object.assign(window.__standIn.secure, ${stored});`,
    );
    await next.goto(origin + '/');
    await next.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }).waitFor(WAIT);
    assert.equal(await pathname(next), '/signin');
    await next.close();
  });

  test('a wrong password, an unconfirmed address and a taken address each show their own message', async () => {
    await control('POST', '/_test/token', { email: 'taken@example.com', password: PASSWORD, confirmed: true });
    const { page } = await openMain('/signin');
    await page.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }).waitFor(WAIT);

    await signInForm(page, 'taken@example.com', 'wrong-password-1');
    await formError(page).getByText('הדוא"ל או הסיסמה אינם נכונים.').waitFor(WAIT);
    await page.screenshot({ path: join(tmpdir(), 'tovelin-signin-wrong.png') });

    await page.getByRole('link', { name: 'אין לכם חשבון? יצירת חשבון' }).click();
    await page.getByLabel('דוא"ל').fill('taken@example.com');
    await page.getByLabel('סיסמה', { exact: true }).fill(PASSWORD);
    await page.getByLabel('אימות סיסמה').fill(PASSWORD);
    await page.getByRole('checkbox').check();
    await page.getByRole('button', { name: 'יצירת חשבון', exact: true }).click();
    await formError(page).getByText('קיים כבר חשבון עם כתובת הדוא"ל הזו.').waitFor(WAIT);

    await page.getByLabel('דוא"ל').fill('fresh@example.com');
    await page.getByRole('button', { name: 'יצירת חשבון', exact: true }).click();
    await page.getByRole('heading', { name: 'שלחנו אליך קישור לאימות הדוא"ל' }).waitFor(WAIT);
    await page.getByRole('link', { name: 'חזרה להתחברות' }).click();
    await signInForm(page, 'fresh@example.com', PASSWORD);
    await formError(page).getByText('צריך לאמת את כתובת הדוא"ל לפני הכניסה.').waitFor(WAIT);
    assert.equal(await pathname(page), '/signin');
    await page.close();
  });

  test('a reset link leads to choosing a new password, which then signs in', async () => {
    const email = 'reset@example.com';
    await control('POST', '/_test/token', { email, password: PASSWORD, confirmed: true });
    const { page } = await openMain('/signin');
    await page.getByRole('link', { name: 'שכחתי סיסמה' }).click();
    await page.getByRole('heading', { name: 'שחזור סיסמה' }).waitFor(WAIT);
    await page.getByLabel('דוא"ל').fill(email);
    await page.getByRole('button', { name: 'שליחת קישור' }).click();
    await page.getByText('אם קיים חשבון עם הכתובת הזו, שלחנו אליו קישור לאיפוס.').waitFor(WAIT);

    const mail = await latestMail(email, 'recovery');
    assert.match(mail.link, /^tovelin:\/\/auth\/reset\?.*code=/);
    await page.evaluate((link) => window.__standIn.openUrl([link]), mail.link);
    await page.getByRole('heading', { name: 'בחירת סיסמה חדשה' }).waitFor(WAIT);
    assert.equal(await pathname(page), '/reset-password');
    await page.screenshot({ path: join(tmpdir(), 'tovelin-new-password.png') });
    const fresh = 'hadasha-sisma-77';
    await page.getByLabel('סיסמה חדשה').fill(fresh);
    await page.getByLabel('אימות סיסמה').fill(fresh);
    await page.getByRole('button', { name: 'שמירת הסיסמה' }).click();
    await page.getByText('הסיסמה עודכנה.').waitFor(WAIT);

    await page.evaluate(async () => {
      const { useSession } = await import('/src/stores/session.ts');
      await useSession.getState().signOut();
    });
    // Signed out on the reset path, the page offers the reset request again.
    await page.getByRole('heading', { name: 'שחזור סיסמה' }).waitFor(WAIT);
    await page.getByRole('link', { name: 'חזרה להתחברות' }).click();
    await signInForm(page, email, PASSWORD);
    await formError(page).getByText('הדוא"ל או הסיסמה אינם נכונים.').waitFor(WAIT);
    await signInForm(page, email, fresh);
    await page.waitForFunction(() => window.location.pathname !== '/signin', null, WAIT);
    await page.close();
  });

  test('a link with a session in its fragment asks first when signed out, and is refused when signed in', async () => {
    const email = 'fragment@example.com';
    const minted = (await control('POST', '/_test/token', { email, password: PASSWORD, confirmed: true })).json;
    const link = `tovelin://auth/verify#access_token=${minted.access_token}&refresh_token=${minted.refresh_token}`;
    const { page } = await openMain('/signin');
    await page.getByRole('heading', { name: 'ברוכים הבאים ל-Tovelin' }).waitFor(WAIT);

    await page.evaluate((l) => window.__standIn.openUrl([l]), link);
    const ask = page.getByRole('dialog', { name: 'להתחבר לחשבון הזה?' });
    await ask.waitFor(WAIT);
    assert.ok((await ask.innerText()).includes(email));
    await page.screenshot({ path: join(tmpdir(), 'tovelin-link-confirm.png') });
    await ask.getByRole('button', { name: 'ביטול' }).click();
    await ask.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual((await secureKeys(page)).filter((k) => k === SESSION_KEY), []);

    await page.evaluate((l) => window.__standIn.openUrl([l]), link);
    await ask.waitFor(WAIT);
    await ask.getByRole('button', { name: 'התחברות לחשבון' }).click();
    await page.waitForFunction(() => window.location.pathname !== '/signin', null, WAIT);
    const signedInToken = await page.evaluate((k) => JSON.parse(window.__standIn.secure[k]).access_token, SESSION_KEY);

    const other = (await control('POST', '/_test/token', { email: 'intruder@example.com', password: PASSWORD })).json;
    await page.evaluate(
      (l) => window.__standIn.openUrl([l]),
      `tovelin://auth/verify#access_token=${other.access_token}&refresh_token=${other.refresh_token}`,
    );
    await page.getByText('כבר מחוברים לחשבון. כדי להשתמש בקישור הזה צריך להתנתק קודם.').waitFor(WAIT);
    const after = await page.evaluate((k) => JSON.parse(window.__standIn.secure[k]).access_token, SESSION_KEY);
    assert.equal(after, signedInToken);
    await page.close();
  });
});
