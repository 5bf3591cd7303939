// The import screen in a real browser (Debian's Chromium) against the local stand-in of the
// product service: in a plain browser (the page's own chooser and upload) and as the main window of
// a stand-in shell whose file dialog fails (the fallback chooser, the upload buffers, the decoded
// local copy).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PASSWORD, openStandinBrowser } from './harness.mjs';

const WAIT = { timeout: 20_000 };

let harness;
let files;

/** A stereo 16-bit WAV of a tone, `seconds` long at 44.1 kHz. */
function toneWav(seconds) {
  const rate = 44_100;
  const frames = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + frames * 4);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + frames * 4, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(2, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 4, 28);
  out.writeUInt16LE(4, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000);
    out.writeInt16LE(v, 44 + i * 4);
    out.writeInt16LE(v, 46 + i * 4);
  }
  return out;
}

before(async () => {
  harness = await openStandinBrowser('import');
  files = await mkdtemp(join(tmpdir(), 'tovelin-import-files-'));
  await writeFile(join(files, 'board meeting.wav'), toneWav(6.5));
  await writeFile(join(files, 'voice.ogg'), Buffer.from('OggS not really'));
});

after(async () => {
  await harness?.close();
  if (files) await rm(files, { recursive: true, force: true });
});

const shot = (page, name) => page.screenshot({ path: join(harness.shots, `${name}.png`) });

async function signIn(page, email) {
  await page.goto(harness.origin + '/signin');
  await page.getByLabel('דוא"ל').fill(email);
  await page.getByLabel('סיסמה', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'התחברות', exact: true }).click();
  await page.getByRole('navigation', { name: 'ניווט ראשי' }).waitFor(WAIT);
}

async function requests(path, since = 0) {
  const log = await harness.control('GET', `/_test/requests?since=${since}`);
  return log.requests.filter((r) => `${r.method} ${r.path}`.startsWith(path));
}

async function lastSeq() {
  const log = await harness.control('GET', '/_test/requests');
  return log.requests.at(-1)?.seq ?? 0;
}

/** Waits, with a generous bound, until the stand-in's meeting reaches the status. */
async function waitForStatus(meetingId, status) {
  const until = Date.now() + 30_000;
  for (;;) {
    const { meetings } = await harness.control('GET', '/_test/meetings');
    const meeting = meetings.find((m) => m.id === meetingId);
    if (meeting?.status === status) return meeting;
    if (Date.now() > until) throw new Error(`meeting ${meetingId} is ${meeting?.status}, not ${status}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('importing a file', () => {
  test('in a plain browser: the chooser opens from the click, Ogg is refused, a WAV reaches ready', async () => {
    const email = 'import-plain@example.com';
    await harness.seedUser(email);
    const page = await harness.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    // the buffer work (hash, slices, local copy) runs in its worker under the page's own policy
    page.on('console', (m) => m.text().includes('buffer_worker_unavailable') && problems.push(m.text()));
    await signIn(page, email);
    await page.getByRole('button', { name: 'ייבוא הקלטה' }).first().click();
    await page.getByRole('heading', { name: 'ייבוא הקלטה' }).waitFor(WAIT);

    const zone = page.getByRole('button', { name: /גררו קובץ לכאן/ });
    let chooser = page.waitForEvent('filechooser', WAIT);
    await zone.click();
    await (await chooser).setFiles(join(files, 'voice.ogg'));
    await page.getByRole('alert').getByText('סוג הקובץ אינו נתמך. אפשר MP3, M4A, WAV או MP4.').waitFor(WAIT);

    chooser = page.waitForEvent('filechooser', WAIT);
    await zone.click();
    await (await chooser).setFiles(join(files, 'board meeting.wav'));
    await page.getByText('board meeting.wav').waitFor(WAIT);
    assert.equal(await page.getByRole('textbox', { name: 'שם הפגישה' }).inputValue(), 'board meeting');
    await shot(page, 'import-chosen');

    const since = await lastSeq();
    await page.getByRole('button', { name: 'התחלת ייבוא' }).click();
    await page.waitForURL(/\/processing\/[0-9a-f-]{36}$/, WAIT);
    const meetingId = page.url().split('/').pop();
    const created = await requests('POST /v1/imports', since);
    assert.equal(created.filter((r) => r.path === '/v1/imports').length, 1);
    const stored = await requests('PUT /o/', since);
    assert.equal(stored.length, 1);
    assert.equal(stored[0].status, 200);
    const meeting = await waitForStatus(meetingId, 'ready');
    assert.equal(meeting.title, 'board meeting');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('in the shell with a failing dialog: a fresh click opens the chooser; a failed upload is retried on the same import', async () => {
    const email = 'import-shell@example.com';
    await harness.seedUser(email);
    const page = await harness.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    // the buffer work (hash, slices, local copy) runs in its worker under the page's own policy
    page.on('console', (m) => m.text().includes('buffer_worker_unavailable') && problems.push(m.text()));
    const shellConfig = { label: 'main', settings: {}, meetingCache: [], http: true, dialogFails: true };
    await page.addInitScript(`(${harness.standInSource})(${JSON.stringify(shellConfig)})`);
    await signIn(page, email);
    await page.getByRole('button', { name: 'ייבוא הקלטה' }).first().click();
    await page.getByRole('heading', { name: 'ייבוא הקלטה' }).waitFor(WAIT);

    await page.getByRole('button', { name: /גררו קובץ לכאן/ }).click();
    const since = await lastSeq();
    const fallback = page.getByRole('button', { name: 'בחירת קובץ' });
    await fallback.waitFor(WAIT);
    await shot(page, 'import-fallback');
    const chooser = page.waitForEvent('filechooser', WAIT);
    await fallback.click();
    await (await chooser).setFiles(join(files, 'board meeting.wav'));
    await page.getByText('board meeting.wav').waitFor(WAIT);

    await harness.control('POST', '/_test/force', { route: 'PUT /o/**', status: 500, body: 'storage down' });
    await page.getByRole('button', { name: 'התחלת ייבוא' }).click();
    const alert = page.getByRole('alert');
    await alert.getByText('ההעלאה נכשלה.').waitFor(WAIT);
    assert.match(await alert.innerText(), /status 500 from storage\.tovelin\.test/);
    assert.equal(await page.evaluate(() => window.__standIn.buffers.size), 0, 'no upload buffer is left');
    await shot(page, 'import-upload-failed');

    await page.getByRole('button', { name: 'התחלת ייבוא' }).click();
    await page.waitForURL(/\/processing\/[0-9a-f-]{36}$/, WAIT);
    const meetingId = page.url().split('/').pop();
    const creations = (await requests('POST /v1/imports', since)).filter((r) => r.path === '/v1/imports');
    assert.equal(creations.length, 1, 'the retry reused the import');

    const kept = await page.evaluate(() => window.__standIn.importedAudio);
    assert.equal(kept.length, 1);
    assert.equal(kept[0].meetingId, meetingId);
    assert.equal(kept[0].title, 'board meeting');
    assert.equal(kept[0].riff, 'RIFF');
    assert.equal(kept[0].sampleRate, 16_000);
    assert.equal(kept[0].channels, 1);
    assert.ok(Math.abs(kept[0].durationMs - 6_500) <= 30, `duration ${kept[0].durationMs}`);
    assert.ok(Math.abs(kept[0].bytes - (44 + 6.5 * 16_000 * 2)) <= 2_000, `bytes ${kept[0].bytes}`);
    await shot(page, 'import-processing');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
