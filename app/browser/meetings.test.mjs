// The meetings, meeting detail and people-and-companies screens in a real browser (Debian's
// Chromium) against the local stand-in of the product service. The page runs from the development
// server as the main window of a stand-in shell whose HTTP bridge is the page's own fetch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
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
  harness = await openStandinBrowser('meetings');
  ({ standin, context, ca, standInSource, origin, shots: SHOTS } = harness);
});

after(async () => {
  await harness?.close();
});

const control = (...args) => harness.control(...args);
const apiCall = (...args) => harness.apiCall(...args);
const seedUser = (email) => harness.seedUser(email);

async function seedMeeting(token, { title, status = 'ready', source = 'zoom', entity_id = null, started_at }) {
  const m = await apiCall(token, 'POST', '/v1/meetings', {
    client_meeting_id: randomUUID(),
    title,
    source,
    recording_mode: 'manual',
    entity_id,
    started_at: started_at ?? new Date().toISOString(),
  });
  if (status !== m.status) await control('POST', `/_test/meetings/${m.id}/status`, { status });
  return m;
}

const listRequests = async (since) =>
  ((await control('GET', `/_test/requests?since=${since}`)).requests ?? []).filter(
    (r) => r.method === 'GET' && r.path.startsWith('/v1/meetings') && !r.path.startsWith('/v1/meetings/'),
  );
const lastSeq = async () => {
  const all = (await control('GET', '/_test/requests')).requests ?? [];
  return all.length ? all[all.length - 1].seq : 0;
};

// ---- The page ----

// The development server hands out the page's own modules: the session store and the request
// function take the stand-in's session as the sign-in would.
async function enter(page, session, path) {
  await page.goto(origin + '/signin');
  await page.evaluate(async (s) => {
    const { useSession } = await import('/src/stores/session.ts');
    const { setAccessTokenProvider } = await import('/src/api/request.ts');
    setAccessTokenProvider(() => s.access_token);
    useSession.setState({ loading: false, session: s, me: null, offline: false });
  }, session);
  await page.getByRole('navigation', { name: 'ניווט ראשי' }).waitFor(WAIT);
  await page.evaluate((p) => {
    window.history.pushState(null, '', p);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

async function signedIn(email, path = '/') {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const session = await control('POST', '/_test/token', { email, password: PASSWORD });
  await enter(page, session, path);
  return { page, problems, reopen: (p) => enter(page, session, p) };
}

/** The main window of a stand-in shell on this computer: its settings and meeting cache carry over. */
async function desktopSignIn(email, computer) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const shell = { label: 'main', settings: computer.settings, meetingCache: computer.meetingCache, http: true, answers: {} };
  await page.addInitScript(`(${standInSource})(${JSON.stringify(shell)})`);
  await page.goto(origin + '/signin');
  await page.getByLabel('דוא"ל').fill(email);
  await page.getByLabel('סיסמה', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'התחברות', exact: true }).click();
  await page.getByRole('navigation', { name: 'ניווט ראשי' }).waitFor(WAIT);
  await page.getByRole('navigation', { name: 'ניווט ראשי' }).getByRole('link', { name: 'פגישות', exact: true }).click();
  const leave = async () => {
    Object.assign(computer, await page.evaluate(() => ({ settings: window.__standIn.settings, meetingCache: window.__standIn.meetingCache })));
    await page.close();
  };
  return { page, problems, leave };
}

const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: false });

describe('meetings against the stand-in', () => {
  test('the list: rows, search and filters, and polling that stops once every row is settled', async () => {
    const email = 'list@example.com';
    const token = await seedUser(email);
    const person = await apiCall(token, 'POST', '/v1/entities', { type: 'person', name: 'נועה לוי' });
    await seedMeeting(token, { title: 'תכנון תקציב 2027', entity_id: person.id, started_at: '2026-12-14T09:00:00.000Z' });
    await seedMeeting(token, { title: 'שיחת היכרות', source: 'teams', started_at: '2026-12-15T09:00:00.000Z' });
    const live = await seedMeeting(token, { title: 'פגישה פעילה', status: 'recording' });

    const { page, problems } = await signedIn(email, '/meetings');
    await page.getByRole('heading', { name: 'פגישות', exact: true }).waitFor(WAIT);
    const rows = page.locator('.meetings-row:not(.meetings-head)');
    await page.getByText('3 פגישות').waitFor(WAIT);
    assert.equal(await rows.count(), 3);
    await shot(page, 'meetings-list');

    // The list polls while a row records, and stops once the row is settled.
    const before = await lastSeq();
    for (let i = 0; i < 60 && (await listRequests(before)).length < 2; i++) await new Promise((r) => setTimeout(r, 250));
    assert.ok((await listRequests(before)).length >= 2, 'polls every 4 s while a row records');
    await control('POST', `/_test/meetings/${live.id}/status`, { status: 'ready' });
    await page.locator('.meetings-row', { hasText: 'פגישה פעילה' }).getByText('מוכנה').waitFor(WAIT);
    const settled = await lastSeq();
    await new Promise((r) => setTimeout(r, 9_000));
    assert.equal((await listRequests(settled)).length, 0, 'no list request once every row is settled');

    // Search as typed, a source filter, a person filter, and the reset that keeps the sort.
    await page.getByRole('combobox', { name: 'מיון' }).selectOption('title');
    await page.getByRole('searchbox', { name: 'חיפוש' }).fill('תקציב');
    await page.getByText('1 פגישות').waitFor(WAIT);
    assert.equal(await rows.first().locator('.meetings-title').textContent(), 'תכנון תקציב 2027');
    assert.match(await rows.first().textContent(), /נועה לוי/);
    await page.getByRole('button', { name: 'איפוס' }).click();
    await page.getByText('3 פגישות').waitFor(WAIT);
    assert.equal(await page.getByRole('combobox', { name: 'מיון' }).inputValue(), 'title');
    await page.getByRole('combobox', { name: 'מקור' }).selectOption('teams');
    await page.getByText('1 פגישות').waitFor(WAIT);
    assert.match(await rows.first().textContent(), /שיחת היכרות/);
    await page.getByRole('combobox', { name: 'מקור' }).selectOption('');
    await page.getByRole('combobox', { name: 'אדם או חברה' }).selectOption({ label: 'נועה לוי' });
    await page.getByText('1 פגישות').waitFor(WAIT);
    await page.getByRole('combobox', { name: 'אדם או חברה' }).selectOption('');
    await page.getByRole('searchbox', { name: 'חיפוש' }).fill('אין כזו');
    await page.getByText('לא נמצאו פגישות').waitFor(WAIT);
    await shot(page, 'meetings-empty-filtered');

    // Home shows the recent meetings.
    await page.getByRole('link', { name: 'בית' }).click();
    await page.getByRole('heading', { name: 'פגישות אחרונות' }).waitFor(WAIT);
    await page.locator('.recent-row').first().waitFor(WAIT);
    assert.equal(await page.locator('.recent-row').count(), 3);
    await shot(page, 'home');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the detail: summaries as text, transcript edits and speaker names that persist, an answered question', async () => {
    const email = 'detail@example.com';
    const token = await seedUser(email);
    const m = await seedMeeting(token, { title: 'סקירת רבעון' });
    const outputs = await apiCall(token, 'GET', `/v1/meetings/${m.id}/outputs`);
    const first = outputs.outputs[0];
    const hostile = 'סיכום הפגישה\nשורה שנייה <img src=x onerror="window.__injected=1">';
    await apiCall(token, 'PATCH', `/v1/meetings/${m.id}/outputs/${first.id}`, { content_markdown: hostile });

    const { page, problems, reopen } = await signedIn(email, `/meetings/${m.id}`);
    await page.getByRole('heading', { name: 'סקירת רבעון' }).waitFor(WAIT);
    const body = page.locator('.output-body').first();
    await body.waitFor(WAIT);
    assert.equal(await body.textContent(), hostile);
    assert.equal(await page.locator('.tab-panel img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await body.evaluate((el) => getComputedStyle(el).whiteSpace), 'pre-wrap');
    assert.equal(await page.locator('.output-card').count() >= 4, true);
    await shot(page, 'detail-summary');

    // The transcript with its two speakers; a segment edit and a speaker's new name survive a reload.
    await page.getByRole('tab', { name: 'תמלול' }).click();
    await page.locator('.speaker-item').first().waitFor(WAIT);
    assert.equal(await page.locator('.speaker-item').count(), 2);
    await shot(page, 'detail-transcript');
    const segment = page.locator('.segment').first();
    await segment.getByRole('button', { name: 'עריכה' }).click();
    await segment.getByRole('textbox', { name: 'עריכת הטקסט' }).fill('הטקסט המתוקן של הקטע');
    await segment.getByRole('button', { name: 'שמירה' }).click();
    await segment.getByText('נערך').waitFor(WAIT);
    await page.locator('.speaker-item').first().getByRole('button', { name: 'שינוי שם הדובר' }).click();
    const dialog = page.getByRole('dialog', { name: 'שינוי שם הדובר' });
    await dialog.getByRole('textbox', { name: 'שם הדובר' }).fill('מיכל אברהם');
    await shot(page, 'detail-speaker-rename');
    await dialog.getByRole('button', { name: 'שמירה' }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await reopen(`/meetings/${m.id}`);
    await page.getByRole('tab', { name: 'תמלול' }).click();
    await page.locator('.speaker-item', { hasText: 'מיכל אברהם' }).waitFor(WAIT);
    await page.locator('.segment').first().getByText('הטקסט המתוקן של הקטע').waitFor(WAIT);

    // A question answered with its sources; a source opens the transcript.
    await page.getByRole('tab', { name: 'שאלות' }).click();
    await page.getByRole('textbox', { name: 'שליחת שאלה' }).fill('מה הוחלט לגבי התקציב?');
    await page.getByRole('button', { name: 'שליחת שאלה' }).click();
    await page.locator('.chat-assistant').waitFor(WAIT);
    await page.locator('.chat-source').first().waitFor(WAIT);
    await shot(page, 'detail-questions');
    await page.locator('.chat-source').first().click();
    await page.getByRole('tab', { name: 'תמלול', selected: true }).waitFor(WAIT);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('people and companies: create, rename, merge, delete, and each one’s meetings', async () => {
    const email = 'entities@example.com';
    const token = await seedUser(email);
    const { page, problems } = await signedIn(email, '/entities');
    await page.getByRole('heading', { name: 'אנשים וחברות', exact: true }).waitFor(WAIT);
    await page.getByText('עדיין לא יצרת אנשים או חברות').waitFor(WAIT);

    const create = async (type, name) => {
      await page.getByRole('button', { name: 'יצירת אדם או חברה' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'יצירת אדם או חברה' });
      await dialog.getByRole('combobox', { name: 'סוג' }).selectOption(type);
      await dialog.getByRole('textbox', { name: /שם/ }).fill(name);
      await dialog.getByRole('button', { name: 'יצירה' }).click();
      return dialog;
    };
    await (await create('person', 'דנה כהן')).waitFor({ state: 'detached', ...WAIT });
    await (await create('person', 'דנה כ.')).waitFor({ state: 'detached', ...WAIT });
    await (await create('company', 'אקמה בע"מ')).waitFor({ state: 'detached', ...WAIT });
    const taken = await create('company', 'אקמה בע"מ');
    await taken.getByText('כבר קיים חברה בשם הזה.').waitFor(WAIT);
    await shot(page, 'entities-conflict');
    await taken.getByRole('button', { name: 'ביטול' }).click();
    const rows = page.locator('.entity-row');
    await rows.nth(2).waitFor(WAIT);
    await shot(page, 'entities');

    const menu = async (name, item) => {
      await rows.filter({ hasText: name }).first().getByRole('button', { name: 'פעולות' }).click();
      await page.getByRole('menuitem', { name: item }).click();
    };
    await menu('דנה כ.', 'שינוי שם');
    const rename = page.getByRole('dialog', { name: 'שינוי שם' });
    await rename.getByRole('textbox').fill('דנה כהן-לוי');
    await rename.getByRole('button', { name: 'שמירה' }).click();
    await rows.filter({ hasText: 'דנה כהן-לוי' }).waitFor(WAIT);

    await menu('דנה כהן-לוי', 'מיזוג');
    const merge = page.getByRole('dialog', { name: 'מיזוג כפילויות' });
    const targets = await merge.getByRole('combobox', { name: 'למזג לתוך' }).locator('option').allTextContents();
    assert.deepEqual(targets, ['ללא', 'דנה כהן']);
    await merge.getByRole('combobox', { name: 'למזג לתוך' }).selectOption({ label: 'דנה כהן' });
    await shot(page, 'entities-merge');
    await merge.getByRole('button', { name: 'מיזוג' }).click();
    await merge.waitFor({ state: 'detached', ...WAIT });
    await page.waitForFunction(() => document.querySelectorAll('.entity-row').length === 2, null, WAIT);

    await menu('אקמה', 'מחיקה');
    await page.getByRole('dialog', { name: 'מחיקה' }).getByRole('button', { name: 'מחיקה' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.entity-row').length === 1, null, WAIT);

    // One person's meetings, opened through the guard.
    const dana = (await apiCall(token, 'GET', '/v1/entities')).find((e) => e.name === 'דנה כהן');
    await seedMeeting(token, { title: 'פגישה עם דנה', entity_id: dana.id });
    await rows.first().getByRole('link').click();
    await page.getByRole('heading', { name: 'דנה כהן' }).waitFor(WAIT);
    await page.getByRole('button', { name: /פגישה עם דנה/ }).waitFor(WAIT);
    await shot(page, 'entity-detail');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('offline, the list shows the cached meetings of the signed-in user only, under the offline banner', async () => {
    const computer = { settings: {}, meetingCache: {} };
    const anna = 'anna@example.com';
    const ben = 'ben@example.com';
    const annaToken = await seedUser(anna);
    await seedUser(ben);
    await seedMeeting(annaToken, { title: 'הפגישה של אנה' });

    // Online: the list is copied into this computer's cache, which becomes Anna's.
    let open = await desktopSignIn(anna, computer);
    await open.page.getByText('הפגישה של אנה').waitFor(WAIT);
    await open.page.waitForFunction(() => Object.keys(window.__standIn.meetingCache).length === 1, null, WAIT);
    await open.leave();

    // Offline: the profile and the list cannot be fetched; the cache stands in under the banner.
    await control('POST', '/_test/cut', { route: 'GET /v1/me', count: 1000 });
    await control('POST', '/_test/cut', { route: 'GET /v1/meetings', count: 1000 });
    open = await desktopSignIn(anna, computer);
    await open.page.getByText('אין חיבור לאינטרנט').or(open.page.getByText('מציגים את המידע השמור במחשב. פעולות שדורשות חיבור ימתינו.')).first().waitFor(WAIT);
    await open.page.locator('.meetings-row', { hasText: 'הפגישה של אנה' }).getByText('הקלטה ידנית').waitFor(WAIT);
    await shot(open.page, 'meetings-offline-cache');
    assert.deepEqual(open.problems, []);
    await open.leave();

    // Another user of the same computer, offline: the failure, never Anna's titles.
    open = await desktopSignIn(ben, computer);
    await open.page.getByText('משהו השתבש.').waitFor({ timeout: 60_000 });
    assert.equal(await open.page.getByText('הפגישה של אנה').count(), 0);
    await open.leave();
    await control('DELETE', '/_test/faults');
  });
});

