// Escape and the dialogs of the main window, in the program itself: each dialog a person can reach
// without recording is opened again and again with a real click (or the tray's entry) and met with
// a real Escape key. A dialog that may be dismissed closes at every Escape; a destructive
// confirmation stays open at every Escape and closes by its cancel button. A closed dialog gives the
// focus back to the control that opened it, so every second opening is made from the keyboard.
// Each Escape is counted as the page receives it, so a key that never reached the page is told
// apart from a dialog that ignored it. The tray's quit is also asked for while a native file
// dialog is open, and confirmed with a real click.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { launch, uniqueEmail, useStandin, WAIT_MS } from './harness.mjs';

const OPENINGS = Number(process.env.TOVELIN_DIALOG_OPENINGS ?? 20);

// Counts the Escape keys the page receives (before any handler can stop them) and notes where the
// focus stood at each.
const COUNTER = `
  if (!window.__escapes) {
    window.__escapes = { count: 0, outside: 0 };
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      window.__escapes.count += 1;
      const dialogs = document.querySelectorAll('[role=dialog]');
      const top = dialogs[dialogs.length - 1];
      if (top && !top.contains(document.activeElement)) window.__escapes.outside += 1;
    }, true);
  }
  return window.__escapes;`;

const DIALOGS = `
  const all = [...document.querySelectorAll('[role=dialog]')];
  return all.map((d) => document.getElementById(d.getAttribute('aria-labelledby'))?.textContent ?? '');`;

/**
 * Opens a dialog OPENINGS times and presses Escape at each: a dialog that may be dismissed must be
 * gone after every Escape; a destructive one must still be open, and is then closed by `cancel`.
 * With `opener` (the label of the control that opens it), every second opening is made from the
 * keyboard instead: the focus went back to that control when the dialog closed, and Return opens
 * it again.
 */
async function escapeEvery(app, name, { open, title, destructive = false, cancel, opener, shot }) {
  const failures = [];
  let byKey = 0;
  for (let i = 1; i <= OPENINGS; i++) {
    const focusedOpener =
      opener !== undefined && i % 2 === 0 &&
      (await app.eval('main', `const e = document.activeElement; return !!e && e !== document.body &&
        (e.getAttribute('aria-label') ?? e.textContent).includes(${JSON.stringify(opener)});`));
    if (focusedOpener) {
      byKey += 1;
      await app.key('main', 'Return');
    } else {
      await open(i);
    }
    await app.waitFor('main', `const t = (() => {${DIALOGS}})(); return t.at(-1) === ${JSON.stringify(title)};`, {
      what: `${name}: the dialog "${title}" at opening ${i}`,
    });
    const before = (await app.eval('main', COUNTER)).count;
    await app.key('main', 'Escape');
    await app.waitFor('main', `const c = (() => {${COUNTER}})(); return c.count > ${before};`, {
      what: `${name}: the Escape key reaching the page at opening ${i}`,
    });
    // Closing runs in the key's own handler: a dialog still open once the key was seen and the
    // page drew its next frame did not take the Escape.
    const titles = await app.eval('main', `await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); ${DIALOGS}`);
    if (shot && i === OPENINGS) await app.snapshot('main', `${shot}-after-escape`);
    if (destructive) {
      if (titles.at(-1) !== title) failures.push(`opening ${i}: Escape closed it`);
      else await cancel();
    } else if (titles.includes(title)) {
      failures.push(`opening ${i}: still open after Escape`);
      await app.key('main', 'Escape');
    }
    await app.waitFor('main', `return !(() => {${DIALOGS}})().includes(${JSON.stringify(title)});`, {
      what: `${name}: the dialog closed after opening ${i}`,
    });
    // The hand leaves the opener before the next click, as a person's does (a pointer already
    // where the next click goes is waited for in vain).
    execFileSync('xdotool', ['mousemove', '0', '0'], { env: app.env, timeout: 30_000 });
  }
  assert.deepEqual(failures, [], `${name}: ${destructive ? 'Escape never closes it' : 'Escape closes it every time'}`);
  if (opener !== undefined) {
    assert.equal(byKey, Math.floor(OPENINGS / 2), `${name}: each time the focus went back to "${opener}" and Return opened it again`);
  }
  return { openings: OPENINGS, byKey };
}

test('Escape closes every dialog that may be dismissed, every time, and never a destructive confirmation', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('dialogs');
  const token = await standin.seedUser(email);
  const ready = await standin.seedMeeting(token, { title: 'סקירת רבעון עם הצוות' });
  await standin.seedMeeting(token, { title: 'פגישה בעיבוד', status: 'diarizing' });
  await standin.apiCall(token, 'POST', '/v1/entities', { type: 'person', name: 'נועה לוי' });
  const app = await launch();
  await app.signIn(email);
  await app.waitForPath('main', '/');
  await app.waitFor('main', "return document.querySelectorAll('.recent-row').length === 2;", { what: 'the two meetings on Home' });
  await app.eval('main', COUNTER);
  const nav = (label) => app.click('main', { text: label, selector: 'nav a, nav button' });
  const report = {};
  const t0 = Date.now();

  // The start dialog, from Home.
  report.start = await escapeEvery(app, 'start dialog', {
    title: 'התחלת תיעוד',
    opener: 'התחל תיעוד',
    shot: 'start-dialog',
    open: () => app.click('main', { text: 'התחל תיעוד', selector: '.home-actions button' }),
  });
  // The processing guard, from a meeting in processing on Home.
  report.busy = await escapeEvery(app, 'processing guard', {
    title: 'העיבוד עדיין בעיצומו',
    opener: 'פגישה בעיבוד',
    open: () => app.click('main', { text: 'פגישה בעיבוד', selector: '.recent-row-title' }),
  });
  // The quit confirmation, from the tray.
  report.quit = await escapeEvery(app, 'quit confirmation', {
    title: 'לצאת מ-Tovelin?',
    open: () => app.trayChoose('quit'),
  });

  // The meeting's own dialogs.
  await app.click('main', { text: 'סקירת רבעון עם הצוות', selector: '.recent-row-title' });
  await app.waitForPath('main', `/meetings/${ready.id}`);
  await app.waitFor('main', "return document.querySelectorAll('.output-card').length >= 1;", { what: 'the summaries' });
  report.rename = await escapeEvery(app, 'meeting rename', {
    title: 'שינוי שם הפגישה',
    opener: 'שינוי שם הפגישה',
    open: () => app.click('main', '.detail-header button[aria-label="שינוי שם הפגישה"]'),
  });
  report.export = await escapeEvery(app, 'export dialog', {
    title: 'ייצוא הפגישה',
    opener: 'ייצוא',
    open: () => app.click('main', { text: 'ייצוא', selector: '.detail-header button' }),
  });
  report.deleteMeeting = await escapeEvery(app, 'meeting delete confirmation', {
    title: 'מחיקת הפגישה',
    destructive: true,
    open: async () => {
      await app.click('main', '.detail-header button[aria-haspopup=menu]');
      await app.click('main', { text: 'מחיקת הפגישה', selector: '[role=menuitem]' });
    },
    cancel: () => app.click('main', { text: 'ביטול', selector: '[role=dialog] button' }),
  });
  await app.click('main', { text: 'תמלול', selector: '[role=tab]' });
  await app.waitFor('main', "return document.querySelectorAll('.speaker-item').length > 0;", { what: 'the speakers' });
  report.speaker = await escapeEvery(app, 'speaker rename', {
    title: 'שינוי שם הדובר',
    opener: 'שינוי שם הדובר',
    open: () => app.click('main', '.speaker-item button[aria-label="שינוי שם הדובר"]'),
  });

  // People and companies.
  await nav('אנשים וחברות');
  await app.waitFor('main', "return document.querySelectorAll('.entity-row').length === 1;", { what: 'the person' });
  report.entityCreate = await escapeEvery(app, 'entity create', {
    title: 'יצירת אדם או חברה',
    opener: 'יצירת אדם או חברה',
    open: () => app.click('main', { text: 'יצירת אדם או חברה', selector: '.page-header button, header button' }),
  });
  report.entityDelete = await escapeEvery(app, 'entity delete confirmation', {
    title: 'מחיקה',
    destructive: true,
    open: async () => {
      await app.click('main', '.entity-row button[aria-haspopup=menu]');
      await app.click('main', { text: 'מחיקה', selector: '[role=menuitem]' });
    },
    cancel: () => app.click('main', { text: 'ביטול', selector: '[role=dialog] button' }),
  });

  // The settings' confirmation of deleting all local audio.
  await nav('הגדרות');
  await app.click('main', { text: 'שמירה ופרטיות', selector: '.settings-nav-item' });
  report.deleteAudio = await escapeEvery(app, 'delete-all-local-audio confirmation', {
    title: 'מחיקת כל האודיו המקומי',
    destructive: true,
    shot: 'delete-all-local-audio',
    open: () => app.click('main', { text: 'מחיקת כל האודיו המקומי', selector: '.settings-card button' }),
    cancel: () => app.click('main', { text: 'ביטול', selector: '[role=dialog] button' }),
  });
  const escapes = await app.eval('main', COUNTER);
  console.log(`# ${OPENINGS} openings of each of ${Object.keys(report).length} dialogs in ${Math.round((Date.now() - t0) / 1000)} s; ` +
    `${escapes.count} Escapes, ${escapes.outside} of them with the focus outside the topmost dialog`);
  await app.quit();
});

// The tray's quit while a file dialog of the program is open: the dialog would stand, modal, in
// front of the quit confirmation. It is closed as its cancel button would close it (the screen
// behind shows no message), the confirmation takes a real click, and the program ends at once.
test('the tray\'s quit with the export\'s save dialog or the import\'s file dialog open: the dialog closes as cancelled and the confirmed quit ends the program', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('quit-dialog');
  const token = await standin.seedUser(email);
  const ready = await standin.seedMeeting(token, { title: 'סקירת רבעון עם הצוות' });
  const cases = [
    {
      name: 'export',
      open: async (app) => {
        await app.click('main', { text: 'סקירת רבעון עם הצוות', selector: '.recent-row-title' });
        await app.waitForPath('main', `/meetings/${ready.id}`);
        await app.click('main', { text: 'ייצוא', selector: '.detail-header button' });
        await app.waitFor('main', "return !!document.querySelector('[role=dialog] select');", { what: 'the export dialog' });
        await app.click('main', { text: 'ייצוא', selector: '[role=dialog] button' });
      },
      // The export dialog is still open behind the confirmation, without a message.
      behind: "return [...document.querySelectorAll('[role=dialog]')].some((d) => d.querySelector('select')) && !document.querySelector('[role=dialog] [role=alert]');",
    },
    {
      name: 'import',
      open: async (app) => {
        await app.click('main', { text: 'ייבוא הקלטה', selector: 'main button, main a' });
        await app.waitForPath('main', '/import');
        await app.click('main', { text: 'גררו קובץ לכאן או בחרו מהמחשב', exact: false, selector: 'main button' });
      },
      behind: "return location.pathname === '/import' && !document.querySelector('main [role=alert]');",
    },
  ];
  const times = {};
  for (const c of cases) {
    const app = await launch({ name: `quit-over-${c.name}-dialog` });
    await app.signIn(email);
    await app.waitForPath('main', '/');
    await app.waitFor('main', "return document.querySelectorAll('.recent-row').length === 1;", { what: 'the meeting on Home' });
    await c.open(app);
    for (const until = Date.now() + WAIT_MS; (await app.fileDialogs()).length === 0; ) {
      if (Date.now() > until) throw new Error(`${c.name}: no file dialog on the screen`);
      await new Promise((r) => setTimeout(r, 150));
    }
    await app.trayChoose('quit');
    await app.waitFor('main', "return [...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes('לצאת מ-Tovelin?'));", {
      what: `${c.name}: the quit confirmation`,
    });
    for (const until = Date.now() + WAIT_MS; (await app.fileDialogs()).length > 0; ) {
      if (Date.now() > until) throw new Error(`${c.name}: the file dialog is still on the screen after the tray's quit`);
      await new Promise((r) => setTimeout(r, 150));
    }
    await app.waitFor('main', c.behind, { what: `${c.name}: the screen behind, as after a cancel` });
    await app.snapshot('main', `quit-over-${c.name}-dialog`);
    const clicked = Date.now();
    await app.click('main', { text: 'יציאה', selector: '[role=dialog] button' });
    let timer;
    const end = await Promise.race([
      app.exited,
      new Promise((r) => (timer = setTimeout(() => r(null), WAIT_MS))),
    ]).finally(() => clearTimeout(timer));
    assert.ok(end, `${c.name}: the program still runs ${WAIT_MS} ms after the confirmed quit`);
    times[c.name] = Date.now() - clicked;
    assert.deepEqual(end, { code: 0, signal: null }, `${c.name}: the program's exit`);
    await app.quit();
  }
  console.log(`# from the click on the confirmation to the program's end: ${JSON.stringify(times)} ms`);
});
