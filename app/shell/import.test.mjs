// Importing recordings in the program itself, against the stand-in: ten-minute MP3, M4A and WAV
// files made here with Debian's tools, chosen in the (answered) native file dialog and sent
// through the import screen with real clicks, each one followed until the service has it ready
// and its local copy is kept in the program's store.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, uniqueEmail, useStandin } from './harness.mjs';

const SECONDS = 600;
let folder;
const files = {};

before(() => {
  folder = mkdtempSync(join(tmpdir(), 'tovelin-import-media-'));
  const wav = join(folder, 'ישיבת צוות.wav');
  // Speech-like: a tone whose pitch and loudness move, mono 16 kHz.
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', wav, 'synth', String(SECONDS), 'sine', '200-900', 'tremolo', '3', '60', 'vol', '0.4']);
  files.wav = wav;
  files.mp3 = join(folder, 'weekly sync.mp3');
  execFileSync('lame', ['--quiet', '-b', '48', wav, files.mp3]);
  files.m4a = join(folder, 'board.m4a');
  execFileSync('gst-launch-1.0', [
    '-q', 'filesrc', `location=${wav}`, '!', 'wavparse', '!', 'audioconvert', '!', 'avenc_aac', '!', 'mp4mux', '!',
    'filesink', `location=${files.m4a}`,
  ]);
  for (const f of Object.values(files)) assert.ok(statSync(f).size > 100_000, `${f} was made`);
});

after(() => {
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const sql = (database, query) => {
  const text = execFileSync('sqlite3', ['-readonly', '-json', database, query], { encoding: 'utf8' }).trim();
  return text ? JSON.parse(text) : [];
};

async function waitForMeeting(standin, meetingId, status) {
  const until = Date.now() + 120_000;
  for (;;) {
    const { meetings } = await standin.get('meetings');
    const meeting = meetings.find((m) => m.id === meetingId);
    if (meeting?.status === status) return meeting;
    if (Date.now() > until) throw new Error(`meeting ${meetingId} is ${meeting?.status}, not ${status}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('a ten-minute MP3, M4A and WAV each become a ready meeting with a local copy', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('import');
  await standin.seedUser(email);
  const app = await launch();
  await app.signIn(email);
  await app.waitForPath('main', '/');

  const seen = [];
  for (const [kind, path] of Object.entries(files)) {
    const name = path.split('/').pop();
    const title = name.replace(/\.[^.]+$/, '');
    await app.click('main', { text: 'בית', selector: 'nav a' });
    await app.click('main', { text: 'ייבוא הקלטה', selector: 'button' });
    await app.waitForPath('main', '/import');
    await app.answerOpenDialog([path]);
    await app.click('main', '.import-drop');
    await app.waitForText('main', name);
    assert.equal(await app.value('main', 'input.control'), title);
    await app.snapshot('main', `import-${kind}-chosen`);

    const started = Date.now();
    await app.click('main', { text: 'התחלת ייבוא', selector: 'button' });
    const path_ = await app.waitForPath('main', /^\/processing\/[0-9a-f-]{36}$/, { timeoutMs: 300_000 });
    const seconds = (Date.now() - started) / 1000;
    const meetingId = path_.split('/').pop();
    const meeting = await waitForMeeting(standin, meetingId, 'ready');
    assert.equal(meeting.title, title);
    await app.waitForText('main', 'הפגישה מוכנה.');
    await app.snapshot('main', `import-${kind}-processing`);

    const kept = sql(
      app.paths.database,
      `select s.source, s.state, c.duration_ms, c.size_bytes from local_recording_sessions s
       join local_audio_chunks c on c.session_id = s.id where s.server_meeting_id = '${meetingId}'`,
    );
    assert.equal(kept.length, 1, `one local copy of the ${kind} import`);
    assert.equal(kept[0].source, 'import');
    assert.ok(Math.abs(kept[0].duration_ms - SECONDS * 1000) < 1_500, `the ${kind} copy lasts ${kept[0].duration_ms} ms`);
    assert.ok(Math.abs(kept[0].size_bytes - (44 + SECONDS * 32_000)) < 64_000, `the ${kind} copy has ${kept[0].size_bytes} bytes`);
    seen.push(`${kind} ${seconds.toFixed(1)} s`);
  }
  assert.equal(sql(app.paths.database, "select count(*) as n from upload_queue").at(0)?.n ?? 0, 0, 'imports queue no upload');
  console.log(`imported: ${seen.join(', ')}`);
});
