// scripts/run beside a copy of the development build that already runs. A copy started at login by
// its start-at-login entry, without the stand-in: the script says so, builds nothing, hands its
// arguments to that copy, and keeps the stand-in up until the copy ends; then it stops the
// stand-in and ends. A copy that another scripts/run started: the script says so, hands it its
// arguments and ends at once, and nothing starts when that copy quits. The script runs from a
// scratch checkout of its own (the repository's stand-in and packages linked in; a bootstrap, npm
// and cmake that do nothing but note that they were asked), so nothing of this checkout's
// build-dev/ is touched; the running copy is a process holding the development build's
// single-instance lock, and the program a stand-in of it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const WAIT_MS = Number(process.env.TOVELIN_SHELL_WAIT_MS ?? 30_000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = new Set();
const scratch = mkdtempSync(join(tmpdir(), 'tovelin-run-script-'));

after(() => {
  for (const c of children) c.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true });
});

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function until(what, check, timeoutMs = WAIT_MS) {
  for (const end = Date.now() + timeoutMs; ; ) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${timeoutMs} ms for ${what}`);
    await sleep(100);
  }
}

const answers = async (port) => {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/_test/health`, { signal: AbortSignal.timeout(2000) });
    return r.ok;
  } catch {
    return false;
  }
};

// A scratch checkout under scratch/<name>: scripts/run and a bootstrap, npm and cmake that note
// that they were asked; build-dev/src/shell/tovelin is `program` (its text).
function checkout(name, program) {
  const root = join(scratch, name, 'checkout');
  mkdirSync(join(root, 'scripts'), { recursive: true });
  copyFileSync(join(repo, 'scripts', 'run'), join(root, 'scripts', 'run'));
  writeFileSync(join(root, 'scripts', 'bootstrap'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(root, 'scripts', 'bootstrap'), 0o755);
  writeFileSync(join(root, 'scripts', 'packages.txt'), '');
  symlinkSync(join(repo, 'tools'), join(root, 'tools'));
  symlinkSync(join(repo, 'node_modules'), join(root, 'node_modules'));
  symlinkSync(join(repo, 'package-lock.json'), join(root, 'package-lock.json'));
  mkdirSync(join(root, 'app'));
  mkdirSync(join(root, 'packages'));
  // The build tools answer at once, and note that they were asked.
  const bin = join(scratch, name, 'bin');
  const builds = join(scratch, name, 'builds.log');
  mkdirSync(bin);
  for (const tool of ['npm', 'cmake']) {
    writeFileSync(join(bin, tool), `#!/usr/bin/env bash
echo "${tool} $*" >>${JSON.stringify(builds)}
while (($#)); do [[ $1 == --outDir ]] && mkdir -p "$2"; shift; done
exit 0
`);
    chmodSync(join(bin, tool), 0o755);
  }
  mkdirSync(join(root, 'build-dev', 'src', 'shell'), { recursive: true });
  const path = join(root, 'build-dev', 'src', 'shell', 'tovelin');
  writeFileSync(path, program);
  chmodSync(path, 0o755);
  return { root, bin, builds, built: () => (existsSync(builds) ? readFileSync(builds, 'utf8') : '') };
}

// The environment of scripts/run: this runtime folder, a stand-in on free ports with its own
// lock, and the checkout's build tools first on the path.
async function runEnv(runtime, base) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_RUNTIME_DIR|TOVELIN_)/.test(k)));
  Object.assign(env, {
    XDG_RUNTIME_DIR: runtime,
    TOVELIN_STANDIN_AUTH_PORT: String(await freePort()),
    TOVELIN_STANDIN_API_PORT: String(await freePort()),
    TOVELIN_STANDIN_LOCK: join(base, 'standin.lock'),
    TOVELIN_JOBS: '1',
    PATH: `${join(base, 'bin')}:${process.env.PATH}`,
  });
  return env;
}

function startRun(root, args, env) {
  const run = spawn(join(root, 'scripts', 'run'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(run);
  let output = '';
  run.stdout.setEncoding('utf8').on('data', (d) => (output += d));
  run.stderr.setEncoding('utf8').on('data', (d) => (output += d));
  const ended = new Promise((r) => run.once('exit', (code, signal) => r({ code, signal })));
  const running = () => run.exitCode === null && run.signalCode === null;
  return { run, output: () => output, ended, running };
}

/** The promise's value, or null when it does not settle within ms. */
function within(promise, ms = WAIT_MS) {
  let timer;
  return Promise.race([promise, new Promise((r) => (timer = setTimeout(() => r(null), ms)))]).finally(() => clearTimeout(timer));
}

test('a second scripts/run beside a running copy of the development build keeps the stand-in up until that copy ends', async () => {
  const handed = join(scratch, 'handed.json');
  const { root, builds } = checkout('login-copy', `#!/usr/bin/env node\nrequire('node:fs').writeFileSync(${JSON.stringify(handed)}, JSON.stringify(process.argv.slice(2)));\n`);

  // The running copy: the holder of the development build's single-instance lock.
  const runtime = join(scratch, 'login-copy', 'run');
  mkdirSync(join(runtime, 'app.tovelin.dev'), { recursive: true, mode: 0o700 });
  chmodSync(runtime, 0o700);
  const instanceLock = join(runtime, 'app.tovelin.dev', 'instance.lock');
  const copy = spawn('bash', ['-c', 'exec 8>>"$1" && flock 8 && echo held && exec sleep 3600', 'copy', instanceLock], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.add(copy);
  await new Promise((resolve, reject) => {
    copy.stdout.once('data', resolve);
    copy.once('exit', () => reject(new Error('the lock holder ended at its start')));
  });

  const env = await runEnv(runtime, join(scratch, 'login-copy'));
  const authPort = Number(env.TOVELIN_STANDIN_AUTH_PORT);
  const link = 'tovelin://auth/verify?code=abc';
  const { run, output, ended, running } = startRun(root, [link], env);

  try {
    // The arguments reach the running copy, and the stand-in is up and stays up after the hand-off.
    await until('the arguments handed to the running copy', () => existsSync(handed) || !running());
    assert.ok(running(), `scripts/run ended at once: ${output()}`);
    assert.deepEqual(JSON.parse(readFileSync(handed, 'utf8')), [link]);
    await until('the stand-in to answer', () => answers(authPort));
    assert.match(output(), /already running/, 'scripts/run says that a copy already runs');
    assert.equal(existsSync(builds) ? readFileSync(builds, 'utf8') : '', '', 'nothing was built');
    await until('scripts/run to wait for the running copy', () => /waiting for the running copy to end/.test(output()));
    assert.ok(running() && (await answers(authPort)), `the stand-in is still up while the copy runs: ${output()}`);

    // A further run meanwhile hands its arguments over and ends, waiting for nothing.
    const further = startRun(root, ['tovelin://auth/verify?code=further'], env);
    const furtherEnd = await within(further.ended);
    further.run.kill('SIGTERM');
    assert.deepEqual(furtherEnd, { code: 0, signal: null }, `a further scripts/run ends at once: ${further.output()}`);
    assert.deepEqual(JSON.parse(readFileSync(handed, 'utf8')), ['tovelin://auth/verify?code=further']);
    assert.ok(running() && (await answers(authPort)), `the stand-in is still up after the further run: ${output()}`);

    // The copy ends: so do the stand-in and scripts/run.
    copy.kill('SIGTERM');
    let timer;
    const end = await Promise.race([ended, new Promise((r) => (timer = setTimeout(() => r(null), WAIT_MS)))]).finally(() => clearTimeout(timer));
    assert.deepEqual(end, { code: 0, signal: null }, `scripts/run's end after the copy ended: ${output()}`);
    await until('the stand-in to stop', async () => !(await answers(authPort)));
  } finally {
    run.kill('SIGTERM');
    copy.kill('SIGKILL');
  }
});

test('a second scripts/run beside a copy that scripts/run started hands it the arguments and ends at once, and nothing starts when that copy quits', async () => {
  // The program as its single instance behaves: the first start holds the lock and runs until
  // it is asked to quit (SIGTERM); a start while it runs hands its arguments over and ends.
  const base = join(scratch, 'run-copy');
  const starts = join(base, 'starts.log');
  const handed = join(base, 'handed.log');
  const { root, built } = checkout('run-copy', `#!/usr/bin/env bash
folder=$XDG_RUNTIME_DIR/app.tovelin.dev
mkdir -p -m 0700 "$folder"
exec 7>>"$folder/instance.lock"
if flock -n 7; then
  echo $$ >>${JSON.stringify(starts)}
  sleep 3600 7>&- &
  trap 'kill $!; exit 0' TERM
  wait
else
  printf '%s\\n' "$*" >>${JSON.stringify(handed)}
fi
`);
  const runtime = join(base, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const env = await runEnv(runtime, base);
  const authPort = Number(env.TOVELIN_STANDIN_AUTH_PORT);
  const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
  const copies = () => lines(starts).map(Number);

  const first = startRun(root, [], env);
  try {
    await until('the first run to start the program', () => copies().length > 0 || !first.running());
    assert.ok(first.running(), `the first scripts/run ended: ${first.output()}`);
    await until('the stand-in to answer', () => answers(authPort));
    const builtByFirst = built();

    // The second run: no wait for the stand-in the first run holds, nothing built.
    const link = 'tovelin://auth/verify?code=second';
    const second = startRun(root, [link], env);
    const end = await within(second.ended);
    second.run.kill('SIGTERM');
    assert.deepEqual(end, { code: 0, signal: null }, `the second scripts/run ends at once: ${second.output()}`);
    assert.match(second.output(), /a copy of the development build that scripts\/run started is already open/);
    assert.doesNotMatch(second.output(), /without scripts\/run|waiting/);
    assert.deepEqual(lines(handed), [link], 'the arguments went to the running copy');
    assert.equal(built(), builtByFirst, 'the second run built nothing');
    assert.ok(first.running() && (await answers(authPort)), `the first run and its stand-in go on: ${first.output()}`);

    // The copy quits: the first run ends with it, and no run starts the program again.
    process.kill(copies()[0], 'SIGTERM');
    assert.deepEqual(await within(first.ended), { code: 0, signal: null }, `the first run's end: ${first.output()}`);
    await until('the stand-in to stop', async () => !(await answers(authPort)));
    assert.deepEqual(copies().length, 1, 'the program started once');
  } finally {
    first.run.kill('SIGTERM');
    for (const pid of copies()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already ended
      }
    }
  }
});
