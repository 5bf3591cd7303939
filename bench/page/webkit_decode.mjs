// How long an imported file the page can decode to 16 kHz mono inside the desktop shell's web
// view (WebKitGTK): Ogg Opus files of growing length, made with sox and opusenc, are decoded by
// the page's own import decoding in the program's main window, through the shell's test hooks.
// Needs the program built with -DTOVELIN_TEST_HOOKS=ON and the test services:
//   scripts/with-test-services node bench/page/webkit_decode.mjs [minutes ...]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const program = process.env.TOVELIN_PROGRAM ?? join(root, 'build', 'src', 'shell', 'tovelin');
const minutes = process.argv.slice(2).map(Number);
if (minutes.length === 0) minutes.push(10, 30, 60, 120, 180, 240);

async function decoderScript() {
  const out = await build({
    configFile: false,
    logLevel: 'warn',
    build: {
      write: false,
      lib: { entry: join(root, 'app/browser/audio-harness/decode.ts'), formats: ['iife'], name: 'tovelinDecodeBundle', fileName: 'decode' },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

function startProgram(dir) {
  for (const d of ['run', 'config', 'data', 'cache', 'webdata']) mkdirSync(join(dir, d), { recursive: true, mode: 0o700 });
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_|HOME$|TOVELIN_)/.test(k)));
  Object.assign(env, {
    HOME: dir,
    XDG_RUNTIME_DIR: join(dir, 'run'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    TOVELIN_TEST_RUNTIME: join(dir, 'run'),
    TOVELIN_TEST_WEBDATA: join(dir, 'webdata'),
    TOVELIN_TEST_CONTROL: join(dir, 'control.sock'),
    GDK_BACKEND: 'x11',
    NO_COLOR: '1',
  });
  return spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
}

function control(path) {
  let next = 1;
  let buffer = '';
  const waiting = new Map();
  const socket = createConnection(path);
  socket.setEncoding('utf8');
  socket.on('data', (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const answer = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      waiting.get(answer.id)?.(answer);
      waiting.delete(answer.id);
    }
  });
  const ready = new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  const request = (req) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      socket.write(JSON.stringify({ ...req, id }) + '\n');
    });
  return { ready, request, close: () => socket.end() };
}

async function connect(path) {
  for (let i = 0; i < 600; i++) {
    try {
      const c = control(path);
      await c.ready;
      return c;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('the program never opened its control socket');
}

function opusFile(dir, mins) {
  const wav = join(dir, `tone-${mins}.wav`);
  const file = join(dir, `tone-${mins}.opus`);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', String(mins * 60), 'sine', '440', 'sine', '660', 'vol', '0.3']);
  execFileSync('opusenc', ['--quiet', '--bitrate', '48', wav, file]);
  rmSync(wav);
  return file;
}

const dir = mkdtempSync(join(tmpdir(), 'tovelin-webkit-decode-'));
const child = startProgram(dir);
try {
  const script = await decoderScript();
  const c = await connect(join(dir, 'control.sock'));
  for (let i = 0; i < 600; i++) {
    const a = await c.request({ op: 'eval', window: 'main', script: "return typeof window.__TOVELIN__ === 'object';" });
    if (a.ok && a.value === true) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const loaded = await c.request({ op: 'eval', window: 'main', script: `${script}\nreturn typeof window.tovelinDecode;` });
  if (!loaded.ok || loaded.value !== 'object') throw new Error(`decoder did not load: ${JSON.stringify(loaded)}`);
  for (const mins of minutes) {
    const file = opusFile(dir, mins);
    const bytes = readFileSync(file);
    rmSync(file);
    const a = await c.request({
      op: 'eval',
      window: 'main',
      script: `try { return await window.tovelinDecode.decodeBase64(${JSON.stringify(bytes.toString('base64'))}, 'audio/ogg'); } catch (e) { return { error: String(e) }; }`,
    });
    const result = a.ok ? a.value : { error: a.value };
    console.log(JSON.stringify({ minutes: mins, file_bytes: bytes.length, ...result }));
    if (child.exitCode !== null) {
      console.log(JSON.stringify({ minutes: mins, error: `the program ended (${child.exitCode ?? child.signalCode})` }));
      break;
    }
    if (result.error) break;
  }
  c.close();
} finally {
  child.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
