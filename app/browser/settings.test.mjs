// The meetings, meeting detail and people-and-companies screens in a real browser (Debian's
// Chromium) against the local stand-in of the product service. The page runs from the development
// server as the main window of a stand-in shell whose HTTP bridge is the page's own fetch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';
import { startStandin } from '../../tools/service-standin/lib/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const appRoot = join(here, '..');
const CHROMIUM = '/usr/bin/chromium';
const WAIT = { timeout: 20_000 };
const PASSWORD = 'kodesh-sisma-42';
// Screenshots of each screen, for a person to look at.
const SHOTS = process.env.TOVELIN_SCREENSHOTS ?? join(tmpdir(), 'tovelin-settings-screens');

let standin;
let vite;
let context;
let profile;
let pki;
let ca;
let standInSource;
let origin;

before(async () => {
  await stat(CHROMIUM).catch(() => {
    throw new Error(`${CHROMIUM} is missing: install the Debian package chromium`);
  });
  await mkdir(SHOTS, { recursive: true });
  pki = await mkdtemp(join(tmpdir(), 'tovelin-settings-pki-'));
  standin = await startStandin({ authPort: 0, apiPort: 0, pkiDir: pki, stageMs: 50, quiet: true });
  ca = await readFile(join(pki, 'ca.pem'));
  process.env.VITE_TOVELIN_API_BASE_URL = standin.config.apiBaseUrl;
  process.env.VITE_TOVELIN_AUTH_URL = standin.config.authBaseUrl;
  vite = await createServer({
    root: appRoot,
    configFile: join(appRoot, 'vite.config.ts'),
    logLevel: 'error',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
  });
  await vite.listen();
  origin = `http://127.0.0.1:${vite.httpServer.address().port}`;
  standInSource = await readFile(join(here, 'standInShell.js'), 'utf8');
  profile = await mkdtemp(join(tmpdir(), 'tovelin-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    ignoreHTTPSErrors: true, // the stand-in's certificate comes from a test authority made on this machine
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=MAP ${standin.config.apiHost} 127.0.0.1, MAP ${standin.config.storageHost} 127.0.0.1`,
    ],
    viewport: { width: 1360, height: 900 },
  });
});

after(async () => {
  await context?.close();
  await vite?.close();
  await standin?.close();
  for (const dir of [profile, pki]) if (dir) await rm(dir, { recursive: true, force: true });
});

// ---- The stand-in, reached as the program reaches it ----

async function control(method, path, body) {
  const res = await fetch(`${standin.config.authBaseUrl}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return text ? JSON.parse(text) : undefined;
}

function apiCall(token, method, path, body) {
  const url = new URL(standin.config.apiBaseUrl + path);
  const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      {
        method,
        host: url.hostname,
        port: url.port,
        path: url.pathname + url.search,
        ca,
        servername: url.hostname,
        lookup: (_h, opts, cb) => (opts?.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
        headers: {
          Authorization: `Bearer ${token}`,
          ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}),
        },
        agent: false,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (res.statusCode >= 400) return reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
          resolve(text ? JSON.parse(text) : undefined);
        });
      },
    );
    req.on('error', reject);
    req.end(payload);
  });
}

async function seedUser(email) {
  const session = await control('POST', '/_test/token', { email, password: PASSWORD, confirmed: true });
  const token = session.access_token;
  await apiCall(token, 'POST', '/v1/account/legal', {
    terms_version: '2026-01-01',
    privacy_version: '2026-01-01',
    recording_notice_version: '2026-01-01',
  });
  await apiCall(token, 'PATCH', '/v1/me', { onboarding_completed: true });
  return token;
}

/** The main window of a stand-in shell, signed in through the sign-in form. */
async function desktopSignIn(email, answers) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const shell = { label: 'main', settings: {}, meetingCache: [], http: true, answers };
  await page.addInitScript(`(${standInSource})(${JSON.stringify(shell)})`);
  await page.goto(origin + '/signin');
  await page.getByLabel('דוא"ל').fill(email);
  await page.getByLabel('סיסמה', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'התחברות', exact: true }).click();
  await page.getByRole('navigation', { name: 'ניווט ראשי' }).waitFor(WAIT);
  return { page, problems };
}

const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: false });

describe('settings in a real browser', () => {
  test('the section list stands at the start edge, a channel test reports its own channel, deletion waits for the exact word', async () => {
    const email = 'settings@example.com';
    await seedUser(email);
    const { page, problems } = await desktopSignIn(email, {
      list_audio_devices: [{ id: 'mic-2', name: 'USB Mic', is_default: false }],
      test_audio_channel: 0.4,
      local_storage_usage: 3 * 1024 * 1024,
    });
    await page.getByRole('navigation', { name: 'ניווט ראשי' }).getByRole('link', { name: 'הגדרות' }).click();
    await page.getByRole('heading', { name: 'כללי', level: 2 }).waitFor(WAIT);
    const list = await page.getByRole('navigation', { name: 'הגדרות' }).boundingBox();
    const card = await page.locator('.settings-card').boundingBox();
    assert.ok(list && card && list.x > card.x, 'the section list is on the right of the card');
    assert.ok(card.width <= 800, 'the card is at most 800 px wide');
    await shot(page, 'settings-general');

    await page.getByRole('navigation', { name: 'הגדרות' }).getByRole('button', { name: 'אודיו' }).click();
    await page.getByRole('button', { name: 'מיקרופון · בדיקת שמע' }).click();
    await page.getByText('המיקרופון זמין.').waitFor(WAIT);
    await shot(page, 'settings-audio');

    await page.getByRole('navigation', { name: 'הגדרות' }).getByRole('button', { name: 'שמירה ופרטיות' }).click();
    await page.getByText('נפח בשימוש: 3.0 MB').waitFor(WAIT);
    await shot(page, 'settings-privacy');

    await page.getByRole('navigation', { name: 'הגדרות' }).getByRole('button', { name: 'חשבון' }).click();
    await page.getByRole('button', { name: 'מחיקת חשבון' }).click();
    await page.getByRole('button', { name: 'הבנתי, להמשך' }).click();
    await page.getByRole('textbox', { name: 'מחיקה' }).fill('מחיקה ');
    await page.getByText('הטקסט אינו תואם.').waitFor(WAIT);
    assert.equal(await page.getByRole('button', { name: 'מחיקת החשבון לצמיתות' }).isDisabled(), true);
    await shot(page, 'delete-account');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
