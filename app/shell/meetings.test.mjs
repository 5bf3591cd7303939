// The meetings screens in the program itself, against the stand-in: a meeting recorded here and
// finalized by the sync loop, its local player sought from an answer's source, an export saved
// through the native save dialog, the offline meeting cache kept per user, and one walk through
// every meetings screen as WebKitGTK draws it. Driven with real clicks and keys; the page and the
// stand-in are read only for the checks.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { launch, uniqueEmail, useStandin } from './harness.mjs';

const LONG_WAIT = { timeoutMs: 120_000 };
const scratch = [];
const tempDir = (label) => {
  const dir = mkdtempSync(join(tmpdir(), `tovelin-meetings-${label}-`));
  scratch.push(dir);
  return dir;
};
after(() => {
  for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
});

const nav = (app, label) => app.click('main', { text: label, selector: 'nav a, nav button' });

// Home's link to the list: a start that is already signed in opens on Home.
async function showAll(app) {
  await app.waitForPath('main', '/');
  await app.waitForText('main', 'כל הפגישות שלך, מסודרות במקום אחד');
  await app.click('main', { text: 'הצגת כל הפגישות', selector: 'a' });
  await app.waitForPath('main', '/meetings');
}
const bodyHas = (text) => `(document.body?.innerText ?? '').includes(${JSON.stringify(text)})`;
const rowTitles = "return [...document.querySelectorAll('.meetings-row:not(.meetings-head) .meetings-title')].map((e) => e.textContent);";

// What WebKitGTK must get right on every screen: right to left, the page's own font, nothing
// wider than the window.
async function checkPage(app, name) {
  const look = await app.eval(
    'main',
    `await document.fonts.ready;
     const page = document.scrollingElement;
     return {
       dir: document.documentElement.dir,
       font: document.fonts.check('16px "Heebo Variable"'),
       overflow: page.scrollWidth - page.clientWidth,
     };`,
  );
  assert.deepEqual(look, { dir: 'rtl', font: true, overflow: 0 }, `${name}: right to left, in its font, as wide as the window`);
  await app.snapshot('main', name);
}

test('a meeting recorded here goes from processing to ready; an answer seeks its player; its export lands in the chosen folder', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('record');
  const token = await standin.seedUser(email);
  const app = await launch();
  await app.signIn(email);

  // Recorded through the start dialog; a source at 20.7 s needs a recording longer than that.
  const title = 'סקירת רבעון';
  await app.click('main', { text: 'התחל תיעוד', selector: '.home-actions button' });
  await app.waitFor('main', "return document.activeElement?.matches('[role=dialog] input') ?? false", {
    what: 'the start dialog with its name field focused',
  });
  await app.fill('main', '[role=dialog] input', title);
  await app.click('main', { text: 'התחל תיעוד', selector: '[role=dialog] button' });
  await app.waitFor('main', "return !!document.querySelector('.recording-bar');", { what: 'the recording bar' });
  await app.waitFor(
    'main',
    "const s = await window.__TOVELIN__.invoke('recording_snapshot'); return s.state === 'recording' && s.elapsed_seconds >= 24;",
    { what: '24 seconds recorded', timeoutMs: 90_000, intervalMs: 500 },
  );

  // The finalization waits a moment at the stand-in, so that the screen shows the meeting in
  // processing before it is ready.
  await standin.control('delay', { route: 'POST /v1/meetings/*/finalize', ms: 3000, count: 1 });
  await app.click('main', { text: 'סיום', selector: '.recording-bar button' });
  const path = await app.waitForPath('main', /^\/processing\//);
  const id = path.split('/')[2];
  await app.waitFor('main', "return document.querySelectorAll('.stage-row').length === 5;", { what: 'the five stages' });
  assert.equal(await app.eval('main', `return ${bodyHas('פתיחת הפגישה')};`), false, 'not ready at first');
  await app.snapshot('main', 'record-processing');
  await app.waitFor('main', "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'פתיחת הפגישה');", {
    what: 'the ready meeting on the processing screen',
    ...LONG_WAIT,
  });
  assert.ok(await app.eval('main', `return ${bodyHas('הפגישה מוכנה.')};`));
  await app.snapshot('main', 'record-ready');
  const log = await standin.requests();
  assert.ok(log.some((r) => r.method === 'POST' && r.path === `/v1/meetings/${id}/finalize` && r.status < 300), 'finalized by the sync loop');
  const stored = (await standin.get('/_test/meetings')).meetings.find((m) => m.id === id);
  assert.equal(stored.title, title);
  assert.equal(stored.status, 'ready');

  await app.click('main', { text: 'פתיחת הפגישה', selector: 'button' });
  await app.waitForPath('main', `/meetings/${id}`);
  await app.waitFor('main', "return !!document.querySelector('.output-body');", { what: 'the summaries' });
  // The player holds the local recording once its chunks are decoded.
  const duration = await app.waitFor(
    'main',
    "const a = document.querySelector('audio'); return document.querySelector('.audio-player-play') && a && a.duration > 0 ? a.duration : false;",
    { what: 'the local recording in the player', timeoutMs: 60_000 },
  );
  assert.ok(duration >= 23, `the player holds the whole recording (${duration} s)`);

  // A question answered with sources; the first source moves the player to its time.
  const expected = (
    await standin.apiCall(token, 'POST', `/v1/meetings/${id}/questions`, { question: 'מה נדרש?', idempotency_key: randomUUID() })
  ).message.sources[0].start_ms / 1000;
  assert.ok(expected > 1 && expected < duration, `a source inside the recording (${expected} s)`);
  await app.click('main', { text: 'שאלות', selector: '[role=tab]' });
  await app.fill('main', '.questions-tab textarea', 'מה הוחלט?');
  await app.click('main', { text: 'שליחת שאלה', selector: 'button' });
  await app.waitFor('main', "return !!document.querySelector('.chat-source');", { what: 'an answer with its sources' });
  await app.snapshot('main', 'record-answer');
  await app.click('main', '.chat-source');
  const position = await app.waitFor(
    'main',
    `const a = document.querySelector('audio');
     const tab = document.querySelector('[role=tab][aria-selected=true]')?.textContent;
     return tab === 'תמלול' && a && Math.abs(a.currentTime - ${expected}) < 0.25 ? a.currentTime : false;`,
    { what: `the player at ${expected} s on the transcript tab` },
  );
  assert.ok(Math.abs(position - expected) < 0.25);
  assert.equal(Number(await app.value('main', '.audio-player-slider')).toFixed(1), expected.toFixed(1));
  await app.snapshot('main', 'record-source-sought');

  // The export: asked for, fetched natively and written where the save dialog points.
  const folder = tempDir('export');
  await app.answerSaveDialog(folder);
  const since = log.at(-1)?.seq ?? 0;
  await app.click('main', { text: 'ייצוא', selector: '.detail-header button' });
  await app.waitFor('main', "return !!document.querySelector('[role=dialog]');", { what: 'the export dialog' });
  await app.click('main', { text: 'ייצוא', selector: '[role=dialog] button' });
  await app.waitForText('main', 'הקובץ נשמר.');
  assert.equal(await app.eval('main', "return document.querySelectorAll('[role=dialog]').length;"), 0, 'the dialog closes');
  const files = readdirSync(folder);
  assert.equal(files.length, 1);
  assert.match(files[0], /\.docx$/);
  const download = (await standin.requests(since)).find((r) => r.server === 'storage' && r.method === 'GET' && r.path.startsWith(`/o/exports/${id}/`));
  assert.ok(download, 'the file came from the stand-in’s storage');
  const key = decodeURIComponent(download.path.slice('/o/'.length));
  const served = Buffer.from(await (await fetch(`${standin.authUrl}/_test/objects?key=${encodeURIComponent(key)}`)).arrayBuffer());
  assert.ok(served.length > 0);
  assert.ok(readFileSync(join(folder, files[0])).equals(served), 'the saved file holds the bytes the stand-in served');
  await app.snapshot('main', 'record-exported');
  await app.quit();
});

test('offline, the meetings list shows the signed-in user’s cached meetings only, under the offline banner', async () => {
  const standin = await useStandin();
  const anna = uniqueEmail('anna');
  const ben = uniqueEmail('ben');
  const annaToken = await standin.seedUser(anna);
  const benToken = await standin.seedUser(ben);
  const annaTitles = ['הפגישה של אנה', 'תכנון עם אנה'];
  for (const title of annaTitles) await standin.seedMeeting(annaToken, { title });
  await standin.seedMeeting(benToken, { title: 'הפגישה של בן' });
  const home = tempDir('home');
  const offline = async () => {
    for (const route of ['* /v1/**', '* /auth/v1/**']) await standin.control('cut', { route, count: 100_000 });
  };
  const listShows = (app, what, check) =>
    app.waitFor('main', `${rowTitles.replace('return ', 'const t = ')} return (${check})(t) ? t : false;`, { what, ...LONG_WAIT });

  try {
    // Online: Anna's list is copied into this computer's cache.
    let app = await launch({ home });
    await app.signIn(anna);
    await nav(app, 'פגישות');
    await listShows(app, 'Anna’s meetings', `(t) => ${JSON.stringify(annaTitles)}.every((x) => t.includes(x))`);
    await app.waitFor('main', "return (await window.__TOVELIN__.invoke('cached_meetings', { limit: 50 })).length === 2;", {
      what: 'two meetings in the cache',
    });
    await app.quit();

    // Offline: the cache stands in for the list, under the banner.
    await offline();
    app = await launch({ home });
    await app.waitForText('main', 'מציגים את המידע השמור במחשב. פעולות שדורשות חיבור ימתינו.', LONG_WAIT);
    await showAll(app);
    const cached = await listShows(app, 'Anna’s cached meetings', `(t) => t.length === 2`);
    assert.deepEqual([...cached].sort(), [...annaTitles].sort());
    await app.snapshot('main', 'offline-anna');
    await app.quit();

    // Back online, Anna signs out and Ben signs in on the same computer.
    await standin.clearFaults();
    app = await launch({ home });
    await app.waitForPath('main', '/');
    await nav(app, 'פרופיל');
    await app.click('main', { text: 'התנתקות', selector: 'button' });
    await app.signIn(ben);
    await showAll(app);
    const online = await listShows(app, 'Ben’s meetings', `(t) => t.includes('הפגישה של בן')`);
    assert.deepEqual(online, ['הפגישה של בן']);
    await app.quit();

    // Ben offline: his list fails as it would without a cache; Anna's titles never show.
    await offline();
    app = await launch({ home });
    await app.waitForText('main', 'מציגים את המידע השמור במחשב. פעולות שדורשות חיבור ימתינו.', LONG_WAIT);
    await showAll(app);
    await app.waitForText('main', 'משהו השתבש.', LONG_WAIT);
    for (const title of annaTitles) assert.equal(await app.eval('main', `return ${bodyHas(title)};`), false, title);
    await app.snapshot('main', 'offline-ben');
    await app.quit();
  } finally {
    await standin.clearFaults();
  }
});

test('every meetings screen, as WebKitGTK draws it', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('walk');
  const token = await standin.seedUser(email);
  const person = await standin.apiCall(token, 'POST', '/v1/entities', { type: 'person', name: 'נועה לוי' });
  await standin.apiCall(token, 'POST', '/v1/entities', { type: 'company', name: 'אקמה בע"מ' });
  const ready = await standin.seedMeeting(token, { title: 'סקירת רבעון עם הצוות', entity_id: person.id });
  for (let i = 1; i <= 12; i++) {
    await standin.seedMeeting(token, { title: `פגישה ${i} על תכנון התקציב לשנה הבאה`, status: i % 4 ? 'ready' : 'failed', source: 'teams' });
  }
  const busy = await standin.seedMeeting(token, { title: 'פגישה בעיבוד', status: 'diarizing' });
  const app = await launch();
  await app.signIn(email);

  await app.waitFor('main', "return document.querySelectorAll('.recent-row').length === 6;", { what: 'six recent meetings' });
  await checkPage(app, 'walk-home');

  await nav(app, 'פגישות');
  await app.waitFor('main', "return document.querySelectorAll('.meetings-row:not(.meetings-head)').length === 14;", { what: 'the 14 rows' });
  // Every filter shows the whole of its chosen text, also in the narrowest main window, where the
  // table scrolls sideways inside its frame.
  const cutFilters = () =>
    app.eval(
      'main',
      `const c = document.createElement('canvas').getContext('2d');
       return [...document.querySelectorAll('.meetings-filters select')].map((s) => {
         const st = getComputedStyle(s);
         c.font = st.fontWeight + ' ' + st.fontSize + ' ' + st.fontFamily;
         const text = s.options[s.selectedIndex].text;
         const room = s.clientWidth - parseFloat(st.paddingInlineStart) - parseFloat(st.paddingInlineEnd);
         return { text, cut: c.measureText(text).width > room + 0.5 };
       });`,
    );
  const wide = await cutFilters();
  assert.equal(wide.length, 4);
  assert.deepEqual(wide.filter((f) => f.cut), [], 'no filter text is cut');
  await checkPage(app, 'walk-list');
  // The pointer's way of resizing, through the window's X frame (which holds the title bar).
  const window = await app.state('main');
  const xdotool = (...args) => execFileSync('xdotool', args.map(String), { env: app.env, timeout: 30_000, encoding: 'utf8' });
  const [frameWidth, frameHeight] = xdotool('getwindowgeometry', window.xid).match(/Geometry: (\d+)x(\d+)/).slice(1).map(Number);
  const resize = async (width, height) => {
    xdotool('windowsize', window.xid, width + frameWidth - window.width, height + frameHeight - window.height);
    await app.waitFor('main', `return Math.abs(innerWidth - ${width}) <= 2;`, { what: `the page ${width} px wide` });
  };
  // The window of a 1280-pixel screen, then the narrowest main window.
  for (const [width, height] of [[1264, 852], [1024, 768]]) {
    await resize(width, height);
    assert.deepEqual((await cutFilters()).filter((f) => f.cut), [], `no filter text is cut ${width} px wide`);
    await checkPage(app, `walk-list-${width}`);
  }
  assert.ok(await app.eval('main', "const w = document.querySelector('.meetings-table-wrap'); return w.scrollWidth > w.clientWidth;"), 'the table scrolls sideways');
  await resize(window.width, window.height);
  // The rows scroll under their header inside the table's frame, by the mouse wheel.
  await app.click('main', { selector: '.meetings-row:not(.meetings-head) .meetings-cell-title', index: 3 }, { button: 5 });
  const scrolled = await app.waitFor(
    'main',
    `const wrap = document.querySelector('.meetings-table-wrap');
     const head = document.querySelector('.meetings-head').getBoundingClientRect().top;
     return wrap.scrollTop > 0 ? { top: wrap.scrollTop, headAtTop: Math.abs(head - wrap.getBoundingClientRect().top) < 2 } : false;`,
    { what: 'the table scrolled by the wheel' },
  );
  assert.equal(scrolled.headAtTop, true, 'the header row stays at the top');
  await app.snapshot('main', 'walk-list-scrolled');

  // A meeting in processing opens through the guard onto its processing screen.
  await app.click('main', { text: 'פגישה בעיבוד', selector: '.meetings-title' });
  await app.click('main', { text: 'מעקב אחרי העיבוד', selector: '[role=dialog] button' });
  await app.waitForPath('main', `/processing/${busy.id}`);
  await app.waitFor('main', "return document.querySelectorAll('.stage-row').length === 5;", { what: 'the five stages' });
  await checkPage(app, 'walk-processing');

  await nav(app, 'פגישות');
  await app.click('main', { text: 'סקירת רבעון עם הצוות', selector: '.meetings-title' });
  await app.waitForPath('main', `/meetings/${ready.id}`);
  await app.waitFor('main', "return document.querySelectorAll('.output-card').length >= 4;", { what: 'the summaries' });
  await checkPage(app, 'walk-detail-summary');
  await app.click('main', { text: 'תמלול', selector: '[role=tab]' });
  await app.waitFor('main', "return document.querySelectorAll('.speaker-item').length === 2 && document.querySelectorAll('.segment').length > 3;", {
    what: 'the transcript with its two speakers',
  });
  await checkPage(app, 'walk-detail-transcript');
  // Right to left, the left arrow moves on to the next tab.
  await app.key('main', 'Left');
  await app.waitFor('main', "return document.querySelector('[role=tab][aria-selected=true]')?.textContent === 'שאלות';", {
    what: 'the questions tab chosen by the arrow key',
  });
  await app.waitFor('main', "return !!document.querySelector('.questions-tab textarea');", { what: 'the questions tab' });
  await checkPage(app, 'walk-detail-questions');

  await nav(app, 'אנשים וחברות');
  await app.waitFor('main', "return document.querySelectorAll('.entity-row').length === 2;", { what: 'the person and the company' });
  await checkPage(app, 'walk-entities');
  await app.click('main', { text: 'נועה לוי', selector: '.entity-row a', exact: false });
  await app.waitForPath('main', `/entities/${person.id}`);
  await app.waitForText('main', 'סקירת רבעון עם הצוות');
  await checkPage(app, 'walk-entity-detail');
  await app.quit();
});
