// The desktop program against the one-window floor (bench/window/one_window.cpp: GTK and
// WebKitGTK with one window showing the same embedded page), in rounds that alternate the two:
//
//   signed out   a fresh start of each, both on the sign-in screen: the time from the start to the
//                first window mapped, then (after a settling pause) the proportional set size of
//                the process tree (the web and network processes included) and its processor time
//                over a fixed idle window; then each is started again on the data it left and
//                timed to its first window mapped (a fresh start makes the audio key first)
//   signed in    each signed in at its home screen with a few finished meetings, against the
//                stand-in: the same memory and idle figures; then the program's main window is
//                hidden to an XEmbed tray (trayer) by its close button, and its idle processor
//                time is taken again with no window shown (an absolute goal of 0.3 % of a core)
//
// The program signs in through its sign-in screen once (the real-shell driver), and each round
// starts it again on that data folder; the floor runs the page as a plain browser would, so it is
// signed in by a script typed into its sign-in screen, and reaches the service's test host names
// through a proxy on loopback. Ratios program / floor per round, min/median/max, judged on the
// median; the load average beside each. Per process and per thread, where the idle time went.
// Not a test: nothing here passes or fails. It runs on the real-shell machinery:
//
//   scripts/shell-test bench/window/window_bench.mjs
//
// TOVELIN_WINDOW_BENCH_ROUNDS (4), TOVELIN_WINDOW_BENCH_SETTLE_S (10), TOVELIN_WINDOW_BENCH_IDLE_S
// (20). The figures come out as "result" lines (name, min, median, max, goal), shown by the test
// runner as comments; scripts/bench reads them from there.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { launch, useStandin } from '../../app/shell/harness.mjs';
import {
  baseEnv as envOn,
  breakdown,
  cpuWindow,
  cpuWindowWithCalls,
  fmt,
  freshHome as homeIn,
  hideMainToTray,
  median,
  pssMiB,
  scratchDirs,
  seededUser,
  sleep,
  startMapped as startWith,
  stop,
  trayFor,
} from './measure.mjs';

const ROUNDS = Number(process.env.TOVELIN_WINDOW_BENCH_ROUNDS ?? 4);
const SETTLE_MS = Number(process.env.TOVELIN_WINDOW_BENCH_SETTLE_S ?? 10) * 1000;
const IDLE_MS = Number(process.env.TOVELIN_WINDOW_BENCH_IDLE_S ?? 20) * 1000;
const GOALS = { pss: 1.3, idle_cpu: 2.0, startup: 1.2, startup_again: 1.2, hidden_cpu: 0.3 };
const MEETINGS = 3;
// The program's own default; the driver's launches ask for debug lines.
const LOG_FILTER = 'tovelin=info,warn';

const program = process.env.TOVELIN_SHELL_PROGRAM;
if (!program) throw new Error('run through scripts/shell-test (it builds the program and starts the stand-in)');
const floor = join(dirname(program), '..', '..', 'bench', 'window', 'tovelin_one_window');
const scratch = scratchDirs('tovelin-window-bench');
const tempDir = (label) => scratch.tempDir(label);
const idleWindow = (pid) => cpuWindow(pid, IDLE_MS);
const freshHome = (label) => homeIn(scratch, label);
const baseEnv = (home) => envOn(home, LOG_FILTER);
const startMapped = (binary, home, label) => startWith(binary, baseEnv(home), label);

// A fresh start on the sign-in screen: start-up, then memory and the idle window; then a second
// start on the data it left, as every later start of the program is.
async function signedOut(binary, label) {
  const home = freshHome(label);
  const { child, startup } = await startMapped(binary, home, label);
  let measured;
  try {
    await sleep(SETTLE_MS);
    const pss = pssMiB(child.pid);
    const idle = await idleWindow(child.pid);
    measured = { startup, pss, ...idle };
  } finally {
    await stop(child);
  }
  const again = await startMapped(binary, home, `${label} again`);
  await stop(again.child);
  return { ...measured, startup_again: again.startup };
}

// The service's test host names resolve nowhere: the floor's web view reaches them through this
// proxy, which sends every tunnel to the stand-in's port on loopback.
function startProxy(apiPort) {
  const server = createServer((req, res) => {
    res.writeHead(405).end();
  });
  server.on('connect', (req, socket, head) => {
    const [host, port] = String(req.url).split(':');
    if (!host.endsWith('.tovelin.test') || Number(port) !== apiPort) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    const upstream = connect(apiPort, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const drop = () => {
      upstream.destroy();
      socket.destroy();
    };
    upstream.on('error', drop);
    socket.on('error', drop);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Typed into the floor's sign-in screen once the page has loaded, as a person would fill it.
const floorSignIn = (email, password) => `(() => {
  const setValue = (input, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const attempt = () => {
    const email = document.querySelector('input[type=email]');
    const password = document.querySelector('input[type=password]');
    if (!email || !password) return setTimeout(attempt, 100);
    setValue(email, ${JSON.stringify(email)});
    setValue(password, ${JSON.stringify(password)});
    setTimeout(() => email.form.requestSubmit(), 100);
  };
  attempt();
})();`;

// Until the user's page has fetched its meetings from the service since `since`.
async function waitForMeetings(standin, userId, since, what) {
  const until = Date.now() + 60_000;
  for (;;) {
    const seen = (await standin.requests(since)).some(
      (r) => r.user_id === userId && r.method === 'GET' && r.path.startsWith('/v1/meetings') && r.status === 200,
    );
    if (seen) return;
    if (Date.now() > until) throw new Error(`${what}: no meetings list fetched within 60 s`);
    await sleep(200);
  }
}

const lastSeq = async (standin) => (await standin.requests()).at(-1)?.seq ?? 0;
const requestsOf = async (standin, userId, since) =>
  (await standin.requests(since)).filter((r) => r.user_id === userId).length;

async function floorSignedIn(standin, user, proxy, pki) {
  const home = freshHome('floor-in');
  const script = join(home, 'sign-in.js');
  writeFileSync(script, floorSignIn(user.email, user.password));
  const env = {
    ...baseEnv(home),
    TOVELIN_FLOOR_PROXY: `http://127.0.0.1:${proxy.address().port}`,
    TOVELIN_FLOOR_CERT: join(pki, 'server.pem'),
    TOVELIN_FLOOR_CERT_HOSTS: 'api.tovelin.test,storage.tovelin.test',
    TOVELIN_FLOOR_SCRIPT: script,
  };
  const since = await lastSeq(standin);
  const child = spawn(floor, [], { env, stdio: 'ignore' });
  try {
    await waitForMeetings(standin, user.id, since, 'the floor');
    await sleep(SETTLE_MS);
    const pss = pssMiB(child.pid);
    const before = await lastSeq(standin);
    const idle = await idleWindow(child.pid);
    return { pss, ...idle, requests: await requestsOf(standin, user.id, before) };
  } finally {
    await stop(child);
  }
}

async function programSignedIn(standin, user, home, round) {
  const since = await lastSeq(standin);
  const app = await launch({ home, env: { TOVELIN_LOG: LOG_FILTER }, name: `signed-in-${round}` });
  try {
    await app.waitForPath('main', '/');
    await waitForMeetings(standin, user.id, since, 'the program');
    await app.waitForText('main', user.meetingTitle);
    await sleep(SETTLE_MS);
    const pss = pssMiB(app.pid);
    const before = await lastSeq(standin);
    const { idle } = await idleWithCalls(app, 'signed in at home');
    const path = await app.eval('main', 'return location.pathname;');
    if (path !== '/') throw new Error(`the program left its home screen during the idle window (${path})`);
    if (round === 0) await app.snapshot('main', 'signed-in-home');
    const requests = await requestsOf(standin, user.id, before);
    const hidden = await hiddenToTray(app, standin, user);
    return { pss, ...idle, requests, hidden };
  } finally {
    await app.quit().catch(() => app.kill());
  }
}

// The idle window, with the main page's bridge calls over it from the log the test build's page
// keeps (lib/testHooks.ts); NaN calls when the page keeps none.
async function idleWithCalls(app, label) {
  const { calls, ...idle } = await cpuWindowWithCalls(app, IDLE_MS);
  const seen = calls.main;
  if (seen) console.log(`${label}: the main page is ${seen.visibility}; its bridge calls ${JSON.stringify(seen.names)}`);
  return { idle, calls: seen ? seen.count : NaN };
}

// The same program hidden to an XEmbed system tray (trayer, started for this phase only, so the
// other figures are taken without a tray as before): its close button hides the main window,
// and the tree idles with no window shown. The main page's bridge calls are counted over the
// window.
async function hiddenToTray(app, standin, user) {
  const tray = await trayFor(app);
  try {
    await hideMainToTray(app);
    await sleep(SETTLE_MS);
    const before = await lastSeq(standin);
    const { idle, calls } = await idleWithCalls(app, 'hidden to the tray');
    return { ...idle, callsPerMinute: (calls * 60_000) / IDLE_MS, requests: await requestsOf(standin, user.id, before) };
  } finally {
    await tray.end();
  }
}

// ---------------------------------------------------------------- the run

const standin = await useStandin();
const pki = dirname(standin.info.ca_file);
const apiPort = Number(new URL(standin.apiUrl).port);
const proxy = await startProxy(apiPort);
const programUser = await seededUser(standin, 'program', MEETINGS);
const floorUser = await seededUser(standin, 'floor', MEETINGS);

// The program's data folder with its user signed in, reused by every signed-in round.
const signedInHome = tempDir('program-in');
{
  const app = await launch({ home: signedInHome, name: 'sign-in' });
  await app.signIn(programUser.email, programUser.password);
  await app.waitForPath('main', '/');
  await app.waitForText('main', programUser.meetingTitle);
  await app.quit();
}

const rounds = { out: [], in: [] };
try {
  for (let round = 0; round < ROUNDS; round++) {
    const pOut = await signedOut(program, 'program-out');
    const fOut = await signedOut(floor, 'floor-out');
    rounds.out.push([pOut, fOut]);
    const pIn = await programSignedIn(standin, programUser, signedInHome, round);
    const fIn = await floorSignedIn(standin, floorUser, proxy, pki);
    rounds.in.push([pIn, fIn]);
    console.log(
      `round ${round + 1}: signed out ${fmt(pOut.cpu, 3)} / ${fmt(fOut.cpu, 3)} % core, ` +
        `signed in ${fmt(pIn.cpu, 3)} / ${fmt(fIn.cpu, 3)} % core (program / floor; ` +
        `service requests in the idle window ${pIn.requests} / ${fIn.requests}), ` +
        `hidden to the tray ${fmt(pIn.hidden.cpu, 3)} % core (${fmt(pIn.hidden.callsPerMinute, 0)} bridge calls a minute ` +
        `from the main page, ${pIn.hidden.requests} service requests), load ${fmt(loadavg()[0], 1)}`,
    );
  }
} finally {
  proxy.close();
  scratch.removeAll();
}

// key, state, unit, title, name in the summary table
const figures = [
  ['pss', 'out', 'MiB', 'memory, signed out (PSS of the tree)', 'window PSS signed out / floor'],
  ['pss', 'in', 'MiB', 'memory, signed in at home (PSS of the tree)', 'window PSS signed in / floor'],
  ['idle_cpu', 'out', '% core', 'idle processor time, signed out', 'window idle CPU signed out / floor'],
  ['idle_cpu', 'in', '% core', 'idle processor time, signed in at home', 'window idle CPU signed in / floor'],
  ['startup', 'out', 'ms', 'start-up to the window mapped', 'window start-up / floor'],
  ['startup_again', 'out', 'ms', 'start-up again, on the data it left', 'window start-up again / floor'],
];
const loads = (state) => rounds[state].map(([p]) => fmt(p.load, 0)).join('/');
console.log(`${'figure'.padEnd(46)} ${'program'.padStart(9)} ${'floor'.padStart(9)}  ratio min/median/max  goal   loads`);
const results = [];
for (const [key, state, unit, title, name] of figures) {
  const pairs = rounds[state];
  const value = (r) => (key === 'idle_cpu' ? r.cpu : r[key]);
  const ratios = pairs.map(([p, f]) => (value(f) > 0 ? value(p) / value(f) : Infinity));
  const med = median(ratios);
  console.log(
    `${title.padEnd(46)} ${fmt(median(pairs.map(([p]) => value(p)))).padStart(9)} ` +
      `${fmt(median(pairs.map(([, f]) => value(f)))).padStart(9)}  ` +
      `${fmt(Math.min(...ratios))}/${fmt(med)}/${fmt(Math.max(...ratios))}`.padEnd(22) +
      ` ${fmt(GOALS[key])}x  ${med <= GOALS[key] ? 'met' : 'NOT met'}  ${loads(state)}  (${unit})`,
  );
  results.push(`result\t${name}\t${fmt(Math.min(...ratios))}\t${fmt(med)}\t${fmt(Math.max(...ratios))}\t${GOALS[key]}`);
}
{
  // Hidden to the tray: the program's whole tree in % of a core (an absolute goal: the range of
  // other desktop recorders at rest), beside the floor's visible signed-in idle of the same rounds.
  const hidden = rounds.in.map(([p]) => p.hidden.cpu);
  const floorIdle = median(rounds.in.map(([, f]) => f.cpu));
  const med = median(hidden);
  console.log(
    `${'idle, signed in, hidden to the tray (% core)'.padEnd(46)} ${fmt(med).padStart(9)} ${fmt(floorIdle).padStart(9)}  ` +
      `${fmt(Math.min(...hidden))}/${fmt(med)}/${fmt(Math.max(...hidden))}`.padEnd(22) +
      ` ${fmt(GOALS.hidden_cpu)}   ${med <= GOALS.hidden_cpu ? 'met' : 'NOT met'}  ${loads('in')}  ` +
      `(% core; bridge calls a minute ${rounds.in.map(([p]) => fmt(p.hidden.callsPerMinute, 0)).join('/')})`,
  );
  results.push(`result\twindow idle CPU signed in, hidden to the tray (% core)\t${fmt(Math.min(...hidden))}\t${fmt(med)}\t${fmt(Math.max(...hidden))}\t${GOALS.hidden_cpu}`);
}
console.log(`processes in the tree: program ${rounds.out.map(([p]) => p.processes)}, floor ${rounds.out.map(([, f]) => f.processes)}`);
breakdown('program, signed out', rounds.out.map(([p]) => p));
breakdown('floor, signed out', rounds.out.map(([, f]) => f));
breakdown('program, signed in', rounds.in.map(([p]) => p));
breakdown('floor, signed in', rounds.in.map(([, f]) => f));
breakdown('program, signed in, hidden to the tray', rounds.in.map(([p]) => p.hidden));
for (const line of results) console.log(line);
