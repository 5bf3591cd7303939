// The built bundle in a real browser (Debian's Chromium), served from loopback with the page's own
// content-security policy in force and a stand-in for the shell's injected object.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS as FLAGS } from './harness.mjs';
import { serveDist } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const DARK_BG = 'rgb(21, 25, 28)'; // #15191C
const LIGHT_BG = 'rgb(243, 245, 244)'; // #F3F5F4
const WAIT = { timeout: 15_000 };
// Signed out, every path of the main window lands on the sign-in card.
const SIGN_IN_TITLE = 'ברוכים הבאים ל-Tovelin';

let server;
let context;
let profile;
let standInSource;

before(async () => {
  await stat(join(dist, 'index.html')).catch(() => {
    throw new Error(`no built bundle in ${dist}: run the build first`);
  });
  await stat(CHROMIUM).catch(() => {
    throw new Error(`${CHROMIUM} is missing: install the Debian package chromium`);
  });
  standInSource = await readFile(join(here, 'standInShell.js'), 'utf8');
  server = await serveDist(dist);
  profile = await mkdtemp(join(tmpdir(), 'tovelin-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1280, height: 860 },
  });
});

after(async () => {
  await context?.close();
  await server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

/** A fresh page; `shell` installs the stand-in at document start, `cache` seeds the page storage. */
async function openPage({ shell, cache, path = '/', blockBundle = false } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    // A meta policy cannot carry frame-ancestors; the browser says so, which is no violation.
    if (/Refused to/i.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  if (cache !== undefined) {
    await page.addInitScript((value) => {
      if (value === null) window.localStorage.removeItem('tovelin.themePreference');
      else window.localStorage.setItem('tovelin.themePreference', value);
    }, cache);
  }
  if (shell) await page.addInitScript(`(${standInSource})(${JSON.stringify(shell)})`);
  if (blockBundle) await page.route('**/assets/*.js', (r) => r.abort());
  await page.goto(server.origin + path);
  return { page, problems };
}

const rootState = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    scheme: document.documentElement.style.colorScheme,
    body: getComputedStyle(document.body).backgroundColor,
  }));

describe('the document', () => {
  test('boots dark from page storage before the bundle runs, with no policy violation', async () => {
    const { page, problems } = await openPage({ cache: 'dark', blockBundle: true });
    const state = await page.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      inlineBg: document.documentElement.style.backgroundColor,
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      title: document.title,
    }));
    assert.deepEqual(state, { theme: 'dark', inlineBg: DARK_BG, lang: 'he', dir: 'rtl', title: 'Tovelin' });
    assert.deepEqual(problems.filter((p) => !p.includes('ERR_FAILED')), []);
    await page.close();
  });

  test('boots light from an unknown stored value', async () => {
    const { page } = await openPage({ cache: 'blue', blockBundle: true });
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
    await page.close();
  });

  test('refuses inline script under its own policy', async () => {
    const { page } = await openPage({ cache: null });
    await page.getByRole('heading', { name: SIGN_IN_TITLE }).waitFor(WAIT);
    const outcome = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve({ ran: window.__inlineRan === true, directive: e.effectiveDirective }), { once: true });
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true';
          document.head.appendChild(s);
        }),
    );
    assert.deepEqual(outcome, { ran: false, directive: 'script-src-elem' });
    await page.close();
  });
});

describe('the main window with a stand-in shell', () => {
  test('renders right-to-left Hebrew in the embedded type face', async () => {
    const { page, problems } = await openPage({ shell: { label: 'main', settings: {} }, cache: null, path: '/nowhere' });
    const heading = page.getByRole('heading', { name: SIGN_IN_TITLE });
    await heading.waitFor(WAIT);
    await page.evaluate(() => document.fonts.ready);
    const layout = await page.evaluate(() => {
      // The first field label of the sign-in card: start-aligned text.
      const h = document.querySelector('.ui-card .field-label');
      const card = h.closest('.ui-card');
      const range = document.createRange();
      range.selectNodeContents(h);
      const tb = range.getBoundingClientRect();
      const cb = card.getBoundingClientRect();
      const inset = parseFloat(getComputedStyle(card).paddingRight) + parseFloat(getComputedStyle(card).borderRightWidth);
      return {
        direction: getComputedStyle(h).direction,
        // The label starts at the card's right edge (inside its padding) and ends well short of the left.
        textStartsAtRight: Math.abs(tb.right - (cb.right - inset)) < 2 && tb.left > cb.left + inset + 40,
        cardPadding: Math.round(inset),
        heebo: document.fonts.check('17px "Heebo Variable"', 'שלום'),
        fontsLoaded: [...document.fonts].filter((f) => f.status === 'loaded').length,
      };
    });
    assert.equal(layout.direction, 'rtl');
    assert.equal(layout.textStartsAtRight, true);
    assert.equal(layout.cardPadding, 25);
    assert.equal(layout.heebo, true);
    assert.ok(layout.fontsLoaded >= 1, 'the Hebrew subset of the type face loads from the page origin');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('takes the stored theme over the page cache and switches light, dark and system', async () => {
    const { page } = await openPage({ shell: { label: 'main', settings: { themePreference: 'dark' } }, cache: 'light' });
    await page.getByRole('heading', { name: SIGN_IN_TITLE }).waitFor(WAIT);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark', null, WAIT);
    assert.deepEqual(await rootState(page), { theme: 'dark', scheme: 'dark', body: DARK_BG });
    assert.equal(await page.evaluate(() => localStorage.getItem('tovelin.themePreference')), 'dark');

    const deliver = (payload) => page.evaluate((p) => window.__standIn.deliver('tovelin://theme-changed', p), payload);

    await deliver({ preference: 'light', resolved: 'light' });
    assert.deepEqual(await rootState(page), { theme: 'light', scheme: 'light', body: LIGHT_BG });

    await page.emulateMedia({ colorScheme: 'dark' });
    await deliver({ preference: 'system' });
    assert.deepEqual(await rootState(page), { theme: 'dark', scheme: 'dark', body: DARK_BG });

    // Under `system` the page follows the desktop by itself and tells the other windows.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light', null, WAIT);
    assert.deepEqual(await rootState(page), { theme: 'light', scheme: 'light', body: LIGHT_BG });
    const record = await page.evaluate(() => ({
      emitted: window.__standIn.emitted,
      stored: window.__standIn.settings.themePreference,
      titlebar: window.__standIn.calls.filter((c) => c.command === 'apply_titlebar_theme').map((c) => c.args.resolved),
    }));
    // Only the desktop's scheme changes are broadcast (the delivered events never are); when the
    // dark change lands after the event, it is broadcast too.
    assert.deepEqual(record.emitted.at(-1), {
      event: 'tovelin://theme-changed',
      payload: { preference: 'system', resolved: 'light' },
    });
    assert.ok(record.emitted.every((e) => e.payload.preference === 'system'));
    assert.equal(record.stored, 'dark', 'events and the desktop scheme never store the preference');
    assert.deepEqual(record.titlebar.slice(0, 2), ['dark', 'light']);
    assert.equal(record.titlebar.at(-1), 'light');
    await page.close();
  });

  test('shows the quit confirmation as a modal whose focus trap holds', async () => {
    const { page } = await openPage({ shell: { label: 'main', settings: {} }, cache: null });
    await page.getByRole('heading', { name: SIGN_IN_TITLE }).waitFor(WAIT);
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-focus-modality'), null, WAIT);
    await page.evaluate(() => window.__standIn.deliver('tovelin://tray-quit-requested', null));
    const dialog = page.getByRole('dialog', { name: 'לצאת מ-Tovelin?' });
    await dialog.waitFor(WAIT);
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'dialog', null, WAIT);

    const focusName = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return {
          name: el.getAttribute('aria-label') || el.textContent.trim(),
          inside: !!el.closest('[role="dialog"]'),
          outline: getComputedStyle(el).outlineStyle,
        };
      });
    const seen = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focusName());
    }
    assert.deepEqual(
      seen.map((s) => s.name),
      ['ביטול', 'יציאה', 'סגירת החלון', 'ביטול'],
    );
    assert.ok(seen.every((s) => s.inside));
    assert.equal(seen[0].outline, 'solid', 'keyboard focus is drawn');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focusName()).name, 'סגירת החלון');

    await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-focus-modality')), 'pointer');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.close();
  });
});

describe('the widget and detection windows', () => {
  test('mark their role; the widget page is transparent', async () => {
    for (const label of ['widget', 'detection']) {
      const { page, problems } = await openPage({ shell: { label, settings: {} }, cache: 'dark' });
      await page.waitForFunction((l) => document.documentElement.getAttribute('data-window-role') === l, label, WAIT);
      const state = await page.evaluate(() => ({
        html: getComputedStyle(document.documentElement).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
        overflow: getComputedStyle(document.body).overflow,
        setTheme: window.__standIn.calls.filter((c) => c.command === 'window.setTheme').length,
      }));
      if (label === 'widget') {
        assert.deepEqual(
          { html: state.html, body: state.body, overflow: state.overflow },
          { html: 'rgba(0, 0, 0, 0)', body: 'rgba(0, 0, 0, 0)', overflow: 'hidden' },
        );
      }
      assert.equal(state.setTheme, 0, `${label} keeps its own native window theme`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});
