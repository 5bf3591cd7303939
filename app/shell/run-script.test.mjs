// scripts/run while a copy of the development build already runs (started at login by its
// start-at-login entry, without the stand-in): the script says so, builds nothing, hands its
// arguments to that copy, and keeps the stand-in up until the copy ends; then it stops the
// stand-in and ends. The script runs from a scratch checkout of its own (the repository's stand-in
// and packages linked in; a bootstrap, npm and cmake that do nothing but note that they were
// asked), so nothing of this checkout's build-dev/ is touched; the running copy is a process
// holding the development build's single-instance lock, and the program a stand-in that notes
// the arguments it is handed.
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

test('a second scripts/run beside a running copy of the development build keeps the stand-in up until that copy ends', async () => {
  // The scratch checkout.
  const root = join(scratch, 'checkout');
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
  const bin = join(scratch, 'bin');
  const builds = join(scratch, 'builds.log');
  mkdirSync(bin);
  for (const tool of ['npm', 'cmake']) {
    writeFileSync(join(bin, tool), `#!/usr/bin/env bash
echo "${tool} $*" >>${JSON.stringify(builds)}
while (($#)); do [[ $1 == --outDir ]] && mkdir -p "$2"; shift; done
exit 0
`);
    chmodSync(join(bin, tool), 0o755);
  }
  const handed = join(scratch, 'handed.json');
  mkdirSync(join(root, 'build-dev', 'src', 'shell'), { recursive: true });
  const program = join(root, 'build-dev', 'src', 'shell', 'tovelin');
  writeFileSync(program, `#!/usr/bin/env node\nrequire('node:fs').writeFileSync(${JSON.stringify(handed)}, JSON.stringify(process.argv.slice(2)));\n`);
  chmodSync(program, 0o755);

  // The running copy: the holder of the development build's single-instance lock.
  const runtime = join(scratch, 'run');
  mkdirSync(join(runtime, 'app.tovelin.dev'), { recursive: true, mode: 0o700 });
  chmodSync(runtime, 0o700);
  const instanceLock = join(runtime, 'app.tovelin.dev', 'instance.lock');
  const copy = spawn('bash', ['-c', 'exec 8>>"$1" && flock 8 && echo held && exec sleep 3600', 'copy', instanceLock], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.add(copy);
  await new Promise((resolve, reject) => {
    copy.stdout.once('data', resolve);
    copy.once('exit', () => reject(new Error('the lock holder ended at its start')));
  });

  const authPort = await freePort();
  const apiPort = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_RUNTIME_DIR|TOVELIN_)/.test(k)));
  Object.assign(env, {
    XDG_RUNTIME_DIR: runtime,
    TOVELIN_STANDIN_AUTH_PORT: String(authPort),
    TOVELIN_STANDIN_API_PORT: String(apiPort),
    TOVELIN_STANDIN_LOCK: join(scratch, 'standin.lock'),
    TOVELIN_JOBS: '1',
    PATH: `${bin}:${process.env.PATH}`,
  });
  const link = 'tovelin://auth/verify?code=abc';
  const run = spawn(join(root, 'scripts', 'run'), [link], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(run);
  let output = '';
  run.stdout.setEncoding('utf8').on('data', (d) => (output += d));
  run.stderr.setEncoding('utf8').on('data', (d) => (output += d));
  const ended = new Promise((r) => run.once('exit', (code, signal) => r({ code, signal })));
  const running = () => run.exitCode === null && run.signalCode === null;

  try {
    // The arguments reach the running copy, and the stand-in is up and stays up after the hand-off.
    await until('the arguments handed to the running copy', () => existsSync(handed) || !running());
    assert.ok(running(), `scripts/run ended at once: ${output}`);
    assert.deepEqual(JSON.parse(readFileSync(handed, 'utf8')), [link]);
    await until('the stand-in to answer', () => answers(authPort));
    assert.match(output, /already running/, 'scripts/run says that a copy already runs');
    assert.equal(existsSync(builds) ? readFileSync(builds, 'utf8') : '', '', 'nothing was built');
    await until('scripts/run to wait for the running copy', () => /waiting for the running copy to end/.test(output));
    assert.ok(running() && (await answers(authPort)), `the stand-in is still up while the copy runs: ${output}`);

    // The copy ends: so do the stand-in and scripts/run.
    copy.kill('SIGTERM');
    let timer;
    const end = await Promise.race([ended, new Promise((r) => (timer = setTimeout(() => r(null), WAIT_MS)))]).finally(() => clearTimeout(timer));
    assert.deepEqual(end, { code: 0, signal: null }, `scripts/run's end after the copy ended: ${output}`);
    await until('the stand-in to stop', async () => !(await answers(authPort)));
  } finally {
    run.kill('SIGTERM');
    copy.kill('SIGKILL');
  }
});
