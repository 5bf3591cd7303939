// The settings and account-deletion screens in a real browser (Debian's Chromium) against the
// local stand-in of the product service. The page runs from the development server as the main
// window of a stand-in shell whose HTTP bridge is the page's own fetch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { PASSWORD, openStandinBrowser } from './harness.mjs';

const WAIT = { timeout: 20_000 };

let harness;
let standin;
let context;
let ca;
let standInSource;
let origin;
let SHOTS;

before(async () => {
  harness = await openStandinBrowser('settings');
  ({ standin, context, ca, standInSource, origin, shots: SHOTS } = harness);
});

after(async () => {
  await harness?.close();
});

const control = (...args) => harness.control(...args);
const apiCall = (...args) => harness.apiCall(...args);
const seedUser = (email) => harness.seedUser(email);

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
