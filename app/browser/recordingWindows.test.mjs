// The widget and the detection window of the built bundle in a real browser at their window
// sizes: everything fits the small windows and lies right to left.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS as FLAGS } from './harness.mjs';
import { serveDist } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const WAIT = { timeout: 15_000 };

// A shell whose recorder records and whose native side holds a detection in automatic mode.
function shellFor(label) {
  const listeners = new Map();
  const snapshot = {
    state: 'recording', session_id: 's1', meeting_id: null, title: 'סקירה שבועית', source: 'zoom',
    elapsed_seconds: 0, started_at: new Date(Date.now() - 754_000).toISOString(), paused_total_ms: 0,
    paused_at: null, microphone_level: 0.4, system_level: 0.2, system_silent_seconds: 0,
    microphone_silent_seconds: 50, chunks_written: 3, uploads_done: 0, uploads_total: 3,
    system_audio_fell_back: false, audio_device_changed: false, audio_device_recovering: false, disk_warning: false,
  };
  const answers = {
    recording_snapshot: snapshot,
    pending_detection: {
      candidate: { platform: 'zoom', display_name: 'Microsoft Teams', source: 'teams', suggested_title: 'סקירה רבעונית של צוות המכירות',
        confidence: 0.9, supports_process_loopback: true },
      mode: 'automatic',
      countdownSeconds: 60,
    },
  };
  const ok = () => Promise.resolve();
  window.__TOVELIN__ = {
    label,
    invoke: (command) => Promise.resolve(answers[command] ?? null),
    listen(event, handler) {
      const set = listeners.get(event) || new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
    emit: ok,
    window: { show: ok, hide: ok, close: ok, minimize: ok, unminimize: ok, setFocus: ok, setAlwaysOnTop: ok,
      setSize: ok, setPosition: ok, outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
      outerSize: () => Promise.resolve({ width: 444, height: 140 }), scaleFactor: () => Promise.resolve(1),
      startDragging: ok, setTheme: ok, onFocusChanged: () => Promise.resolve(() => {}) },
    deepLink: { getCurrent: () => Promise.resolve(null), onOpenUrl: () => Promise.resolve(() => {}) },
    autostart: { enable: ok, disable: ok, isEnabled: () => Promise.resolve(false) },
    dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null), message: ok },
    notification: { isPermissionGranted: () => Promise.resolve(false), requestPermission: () => Promise.resolve('denied'), send: ok },
    opener: { openUrl: ok },
    convertFileSrc: (p) => p,
  };
}

let server;
let browser;
let profile;

before(async () => {
  server = await serveDist(join(here, '..', 'dist'));
  profile = await mkdtemp(join(tmpdir(), 'tovelin-chromium-'));
  browser = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: FLAGS });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

async function open(label, width, height) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  await page.addInitScript(shellFor, label);
  await page.goto(server.origin + '/');
  return page;
}

const box = (page, selector) => page.locator(selector).first().boundingBox();

describe('the small windows', () => {
  test('the widget card fits 444 x 140 with its status on the right and its controls on the left', async () => {
    const page = await open('widget', 444, 140);
    await page.getByRole('group', { name: 'אין שמע מהמיקרופון' }).waitFor(WAIT);
    const card = await box(page, '.widget-card');
    assert.ok(card.x >= 0 && card.y >= 0 && card.x + card.width <= 444 && card.y + card.height <= 140, JSON.stringify(card));
    const status = await box(page, '.widget-status');
    const controls = await box(page, '.widget-controls');
    assert.ok(status.x > controls.x + controls.width - 1, 'status block on the start (right) side');
    const minimize = await box(page, '.widget-minimize');
    assert.ok(minimize.x + minimize.width > status.x + status.width - 40 && minimize.y < status.y, 'minimize pinned top right');
    assert.ok(status.x + status.width <= minimize.x + 1 || status.y + 20 > minimize.y + minimize.height, 'status clear of minimize');
    for (const name of ['השהיה', 'סיום התיעוד', 'פעולות נוספות']) {
      const b = await page.getByRole('button', { name }).boundingBox();
      assert.ok(b.x >= card.x && b.x + b.width <= card.x + card.width, name);
    }
    assert.equal(await page.locator('.widget-card [role=meter], .widget-card [role=progressbar]').count(), 0, 'no level meter');
    await page.close();
  });

  test('the widget dot pulses through the eight steps without an animation; hidden, the page runs none, and shown it shows the recording at once', async () => {
    const page = await open('widget', 444, 140);
    const dot = page.locator('.widget-card .rec-dot');
    await dot.waitFor(WAIT);
    await page.getByRole('group', { name: 'אין שמע מהמיקרופון' }).waitFor(WAIT);
    // Silence shows the warning tone, which holds still; the recording tone pulses.
    await page.evaluate(() => {
      const shell = window.__TOVELIN__;
      const invoke = shell.invoke;
      shell.invoke = (command, args) =>
        command === 'recording_snapshot'
          ? invoke(command, args).then((s) => ({ ...s, microphone_silent_seconds: 0 }))
          : invoke(command, args);
    });
    await page.getByRole('group', { name: 'תיעוד פעיל' }).waitFor(WAIT);
    const seen = new Set();
    const until = Date.now() + 10_000;
    while (seen.size < 5 && Date.now() < until) {
      const [animations, value] = await dot.evaluate((e) => [e.getAnimations().length, Number(getComputedStyle(e).opacity)]);
      assert.equal(animations, 0);
      seen.add(value);
      await page.waitForTimeout(40);
    }
    assert.deepEqual([...seen].sort(), [0.45, 0.52, 0.73, 0.93, 1]);

    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.locator('.widget-card-loading').waitFor(WAIT);
    assert.deepEqual(await page.evaluate(() => document.getAnimations().map((a) => a.animationName ?? a.constructor.name)), []);
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.getByRole('group', { name: 'תיעוד פעיל' }).waitFor(WAIT);
    await page.close();
  });

  test('the compact detection card shows a still dot', async () => {
    const page = await open('detection', 440, 460);
    await page.getByRole('button', { name: 'מזעור' }).click(WAIT);
    await page.locator('.detection-compact .rec-dot').waitFor(WAIT);
    const seen = new Set();
    for (let i = 0; i < 10; i++) {
      seen.add(await page.locator('.detection-compact .rec-dot').evaluate((e) => `${e.getAnimations().length} ${getComputedStyle(e).opacity}`));
      await page.waitForTimeout(100);
    }
    assert.deepEqual([...seen], ['0 1']);
    await page.close();
  });

  test('the detection window keeps its three buttons on one line inside 440 x 460, and counts down', async () => {
    const page = await open('detection', 440, 460);
    await page.getByRole('dialog', { name: 'זוהתה פגישת Microsoft Teams' }).waitFor(WAIT);
    await page.getByText(/התיעוד יתחיל בעוד \d+ שניות/).waitFor(WAIT);
    const tops = [];
    for (const name of ['ביטול', 'התחל אוטומטית בפגישות דומות', 'התחל תיעוד']) {
      const b = await page.getByRole('button', { name }).boundingBox();
      assert.ok(b.x >= 0 && b.x + b.width <= 440 && b.y + b.height <= 460, `${name} ${JSON.stringify(b)}`);
      tops.push(Math.round(b.y));
    }
    assert.equal(new Set(tops).size, 1, `one line: ${tops}`);
    const notice = await page.getByText('ההקלטה נשמרת במחשב. יש ליידע את המשתתפים בהתאם לצורך.').boundingBox();
    const footer = await box(page, '.detection-footer');
    assert.ok(notice.y + notice.height <= footer.y, 'the notice is not hidden under the footer');
    await page.close();
  });
});
