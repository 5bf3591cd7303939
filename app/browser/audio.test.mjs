// The audio module in a real browser (Debian's Chromium): chunks made by the recorder's own
// encoder are decoded and laid on one timeline, a missing chunk plays as silence of its length,
// an imported file is rendered to 16 kHz mono, and the player loads the assembled audio. The
// buffer work runs in its worker here, never on the page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { CHROMIUM, CHROMIUM_FLAGS } from './harness.mjs';
import { serveDist } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, 'fixtures', 'chunks');
const FLAGS = [...CHROMIUM_FLAGS, '--autoplay-policy=no-user-gesture-required'];
const FRAME = 0.02; // one Opus frame

let out;
let profile;
let server;
let context;
let page;
let chunks;
const logged = [];

before(async () => {
  await stat(CHROMIUM);
  out = await mkdtemp(join(tmpdir(), 'tovelin-audio-harness-'));
  await build({
    configFile: false,
    root: join(here, 'audio-harness'),
    logLevel: 'warn',
    esbuild: { jsx: 'automatic' },
    worker: { format: 'es' },
    build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0 },
  });
  server = await serveDist(out);
  profile = await mkdtemp(join(tmpdir(), 'tovelin-chromium-'));
  context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: FLAGS });
  page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => logged.push(m.text()));
  await page.goto(server.origin);
  await page.waitForFunction(() => 'harness' in window, null, { timeout: 15_000 });
  const listing = JSON.parse(await readFile(join(fixtures, 'chunks.json'), 'utf8'));
  chunks = await Promise.all(
    listing.map(async (c) => ({
      id: c.file,
      sequence: c.sequence,
      start_monotonic_ns: c.start_monotonic_ns,
      sample_count: c.sample_count,
      base64: (await readFile(join(fixtures, c.file))).toString('base64'),
    })),
  );
  assert.deepEqual(errors, []);
});

after(async () => {
  await context?.close();
  await server?.close();
  for (const dir of [out, profile]) if (dir) await rm(dir, { recursive: true, force: true });
  assert.deepEqual(logged.filter((l) => l.includes('buffer_worker_unavailable')), [], 'the buffer work ran in its worker');
});

const recorded = (list) => list.reduce((n, c) => n + c.sample_count, 0) / 16_000;

describe('chunk assembly in Chromium', () => {
  test('the whole recording is as long as what was recorded, within one frame, with sound throughout', async () => {
    const r = await page.evaluate((c) => window.harness.assemble(c, true), chunks);
    assert.ok(Math.abs(r.duration - recorded(chunks)) <= FRAME, `${r.duration} vs ${recorded(chunks)}`);
    assert.ok(r.peaks.slice(0, -1).every((p) => p > 0.2), JSON.stringify(r.peaks));
    // chunks given by id alone are joined end to end and come out as long
    const joined = await page.evaluate((c) => window.harness.assemble(c, false), chunks);
    assert.ok(Math.abs(joined.duration - recorded(chunks)) <= FRAME, `${joined.duration}`);
  });

  test('a missing middle chunk is silence of its length and the later chunks stay in place', async () => {
    const without = chunks.filter((c) => c.sequence !== 1);
    const r = await page.evaluate((c) => window.harness.assemble(c, true), without);
    assert.ok(Math.abs(r.duration - recorded(chunks)) <= FRAME, `${r.duration}`);
    // seconds 0-7 sound, 8-15 silent, 16 on sound again (a second at each edge is left out)
    const sound = (from, to) => r.peaks.slice(from, to).every((p) => p > 0.2);
    assert.ok(sound(0, 7), JSON.stringify(r.peaks));
    assert.ok(r.peaks.slice(9, 15).every((p) => p < 0.001), JSON.stringify(r.peaks));
    assert.ok(sound(17, r.peaks.length - 1), JSON.stringify(r.peaks));
  });
});

describe('import decoding in Chromium', () => {
  test('a 44.1 kHz WAV becomes 16 kHz mono of the same length', async () => {
    const r = await page.evaluate(async () => {
      const wav = window.harness.toneWav(3.5, 44_100);
      return window.harness.decodeFile(wav, 'audio/wav');
    });
    assert.equal(r.rate, 16_000);
    assert.ok(Math.abs(r.duration - 3.5) < 0.001, `${r.duration}`);
    assert.equal(r.frames, 56_000);
  });

  test('rendered in pieces, a file gives the bytes of one render of the whole', async () => {
    for (const [what, make] of [
      ['70 s of stereo at 44.1 kHz', 'window.harness.stereoWav(70, 44_100)'],
      ['65 s of mono at 16 kHz', 'window.harness.toneWav(65, 16_000)'],
    ]) {
      const r = await page.evaluate(`window.harness.renderMatchesWhole(${make}, 'audio/wav')`);
      assert.equal(r.differing, 0, `${what}: ${JSON.stringify(r)}`);
      assert.equal(r.piecesBytes, r.wholeBytes);
    }
  });

  test('Base64 in this browser is the standard text both ways', async () => {
    const sizes = [0, 1, 2, 3, 32_769, 100_001];
    const texts = await page.evaluate((list) => list.map((n) => {
      const bytes = new Uint8Array(n).map((_, i) => (i * 37 + 11) % 256);
      const text = window.harness.bytesToBase64(bytes);
      const back = window.harness.base64ToBytes(text);
      return { text, same: back.length === n && back.every((b, i) => b === bytes[i]) };
    }), sizes);
    sizes.forEach((n, i) => {
      const bytes = new Uint8Array(n).map((_, j) => (j * 37 + 11) % 256);
      assert.equal(texts[i].text, Buffer.from(bytes).toString('base64'), `${n} bytes`);
      assert.ok(texts[i].same, `${n} bytes back`);
    });
  });

  test('a file the decoder refuses fails', async () => {
    const message = await page.evaluate(() =>
      window.harness.decodeFile(new TextEncoder().encode('not audio at all'), 'audio/mpeg').then(() => 'decoded', (e) => String(e)),
    );
    assert.notEqual(message, 'decoded');
  });
});

describe('the player in Chromium', () => {
  test('loads the assembled microphone audio with its decoded length and plays it', async () => {
    await page.evaluate((c) => window.harness.mountPlayer(c, 999), chunks);
    const play = page.getByRole('button', { name: 'נגן' });
    await play.waitFor({ timeout: 15_000 });
    const duration = await page.waitForFunction(() => {
      const a = document.querySelector('audio');
      return a && Number.isFinite(a.duration) && a.duration > 0 ? a.duration : false;
    }, null, { timeout: 15_000 });
    assert.ok(Math.abs((await duration.jsonValue()) - recorded(chunks)) <= FRAME);
    await play.click();
    await page.getByRole('button', { name: 'השהה' }).waitFor({ timeout: 15_000 });
    await page.waitForFunction(() => document.querySelector('audio').currentTime > 0.2, null, { timeout: 15_000 });
  });
});
