// What a recording costs in the desktop program as a person leaves it running, and what one
// pulsing status badge costs its home screen, in rounds that interleave each with its baseline:
//
//   recording    the program signed in, a recording started from its home screen with a tone on
//                both channels (the microphone feed and the speakers of the test sound server),
//                the widget shown and the main window hidden to an XEmbed tray (trayer) by its
//                close button: the processor time of the whole tree (program, web and network
//                processes) over a fixed window, against the sum of the floor recorder
//                (bench/recording/floor_run.cpp: the same two channels through the project's own
//                chunk writer, for the same time) and the one-window program at rest on its
//                sign-in screen (bench/window/one_window.cpp)
//   badge        the program signed in at its home screen with three meetings, one of which the
//                service reports as recording (its pulsing "מקליטה" badge), against the same
//                screen with that meeting finished: the difference in % of one core
//
// Per round and in all, where the time went per process and per thread, with the windows' bridge
// calls and the service requests over each window. Not a test: nothing here passes or fails. It
// runs on the real-shell machinery:
//
//   scripts/shell-test bench/window/recording_tree.mjs
//
// TOVELIN_TREE_BENCH_ROUNDS (4), TOVELIN_TREE_BENCH_SETTLE_S (10), TOVELIN_TREE_BENCH_WINDOW_S
// (30 for the recording and the floor recorder; the other windows take two thirds of it). With
// TOVELIN_TREE_BENCH_PROFILE=1 the first round also samples the recording tree (perf, the
// processor clock) for one more window after the measured one, and the home screen with the
// badge likewise, and prints where the samples fell; the data stays in the artifacts folder. The
// figures come out as "result" lines, shown by the test runner as comments; scripts/bench reads
// them from there.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { artifacts, launch, until as waitUntil, useStandin } from '../../app/shell/harness.mjs';
import {
  baseEnv,
  breakdown,
  cpuWindow,
  cpuWindowWithCalls,
  fmt,
  freshHome,
  hideMainToTray,
  median,
  resultLine,
  scratchDirs,
  seededUser,
  sleep,
  startMapped,
  stop,
  trayFor,
  tree,
} from './measure.mjs';

const ROUNDS = Number(process.env.TOVELIN_TREE_BENCH_ROUNDS ?? 4);
const SETTLE_MS = Number(process.env.TOVELIN_TREE_BENCH_SETTLE_S ?? 10) * 1000;
const WINDOW_S = Number(process.env.TOVELIN_TREE_BENCH_WINDOW_S ?? 30);
const IDLE_MS = Math.round((WINDOW_S * 2000) / 3);
const GOALS = { tree: 2.0, badge: 3.0 };
const PROFILE = process.env.TOVELIN_TREE_BENCH_PROFILE === '1';
const PROFILE_HZ = 499;
const LOG_FILTER = 'tovelin=info,warn';
const he = { homeStart: 'התחל תיעוד' };

const program = process.env.TOVELIN_SHELL_PROGRAM;
if (!program) throw new Error('run through scripts/shell-test (it builds the program and starts the stand-in)');
const built = join(dirname(program), '..', '..');
const oneWindow = join(built, 'bench', 'window', 'tovelin_one_window');
const floorRecorder = join(built, 'bench', 'recording', 'tovelin_floor_recorder');
const scratch = scratchDirs('tovelin-tree-bench');

// ---------------------------------------------------------------- sound

// A tone played without end into a device of the test sound server; the file is played again
// as soon as it ends. Stopped by its process group.
function playForever(device, file) {
  const child = spawn('sh', ['-c', `while :; do paplay --device=${device} '${file}' || sleep 1; done`], {
    stdio: 'ignore',
    detached: true,
  });
  return () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // ended already
    }
  };
}

// ---------------------------------------------------------------- the service

const lastSeq = async (standin) => (await standin.requests()).at(-1)?.seq ?? 0;
async function requestsOf(standin, userId, since) {
  const mine = (await standin.requests(since)).filter((r) => r.user_id === userId);
  const paths = {};
  for (const r of mine) {
    const key = `${r.method} ${r.path.replace(/[0-9a-f-]{36}/g, ':id').replace(/\?.*/, '')}`;
    paths[key] = (paths[key] ?? 0) + 1;
  }
  return { count: mine.length, paths };
}

async function signedInHome(standin, user, label) {
  const home = scratch.tempDir(label);
  const app = await launch({ home, name: `${label}-sign-in` });
  await app.signIn(user.email, user.password);
  await app.waitForPath('main', '/');
  await app.waitForText('main', user.meetingTitle);
  await app.quit();
  return home;
}

const until = (check, what, timeoutMs = 60_000) => waitUntil(check, what, timeoutMs, 200);

const snapshot = (app) => app.eval('main', "return await window.__TOVELIN__.invoke('recording_snapshot');");

function describeCalls(calls) {
  return Object.entries(calls)
    .map(([w, c]) => `${w} (${c?.visibility ?? '?'}) ${c ? JSON.stringify(c.names) : 'no log'}`)
    .join('; ');
}

// Samples every thread of the tree on the processor clock for `ms` and prints where the samples
// fell, in % of one core: per process, per library and per function.
async function profileTree(pid, ms, name) {
  const run = promisify(execFile);
  const data = join(artifacts, `${name}.perf`);
  const pids = [...tree(pid).keys()].join(',');
  try {
    await run('perf', ['record', '-e', 'cpu-clock', '-F', String(PROFILE_HZ), '-g', '-p', pids, '-o', data,
      '--', 'sleep', String(ms / 1000)]);
  } catch (e) {
    // A profile is an aside: the measured figures stand without it.
    console.log(`no profile of ${name}: ${String(e.stderr || e.message).trim().split('\n').slice(-3).join(' ')}`);
    return;
  }
  // The processor clock counts nanoseconds: the event count is the time sampled.
  for (const [sort, limit, rows] of [['comm,dso', '0.5', 25], ['comm,dso,sym', '0.4', 60]]) {
    const { stdout } = await run('perf', ['report', '-i', data, '--no-children', '--stdio', '--sort', sort, '-g', 'none',
      '--percent-limit', limit], { maxBuffer: 64 << 20 });
    const sampled = Number(/^# Event count \(approx\.\): (\d+)/m.exec(stdout)?.[1] ?? 0);
    const share = (percent) => fmt((percent * sampled) / (ms * 1e6), 2);
    console.log(`profile of ${name} by ${sort} (% of a core over ${ms / 1000} s; in all ${share(100)}):`);
    const lines = stdout.split('\n').filter((l) => /^\s+\d+\.\d+%/.test(l)).slice(0, rows);
    for (const l of lines) {
      const [, percent, rest] = /^\s+(\d+\.\d+)%\s+(.*)$/.exec(l);
      console.log(`    ${share(Number(percent)).padStart(6)}  ${rest.replace(/\s+/g, ' ')}`);
    }
  }
}

// ---------------------------------------------------------------- the measured states

// The program recording with its widget shown and its main window hidden to the tray.
async function programRecording(standin, user, home, round) {
  const app = await launch({ home, env: { TOVELIN_LOG: LOG_FILTER }, name: `recording-${round}` });
  let tray = null;
  try {
    await app.waitForPath('main', '/');
    await app.waitForText('main', user.meetingTitle);
    await app.click('main', { text: he.homeStart, selector: 'main button' });
    await app.waitFor('main', "return !!document.querySelector('[role=dialog] form');", { what: 'the start dialog' });
    await app.click('main', '[role=dialog] button[type=submit]');
    await until(async () => (await snapshot(app)).state === 'recording', 'the recorder to record');
    await until(async () => (await app.state('widget')).visible, 'the widget to be shown');
    await until(async () => {
      const s = await snapshot(app);
      return s.microphone_level > 0 && s.system_level > 0;
    }, 'sound on both channels');
    tray = await trayFor(app);
    await hideMainToTray(app);
    await sleep(SETTLE_MS);
    const since = await lastSeq(standin);
    const measured = await cpuWindowWithCalls(app, WINDOW_S * 1000, ['main', 'widget']);
    const requests = await requestsOf(standin, user.id, since);
    const after = await snapshot(app);
    if (after.state !== 'recording') throw new Error(`the recording ended during the window (${after.state})`);
    if (!(await app.state('widget')).visible || (await app.state('main')).visible) {
      throw new Error('the windows changed during the window: the widget must stay shown and the main window hidden');
    }
    if (round === 0) await app.snapshot('widget', 'widget-recording');
    if (round === 0 && PROFILE) await profileTree(app.pid, WINDOW_S * 1000, 'recording');
    await app.trayChoose('stop');
    await until(async () => (await snapshot(app)).state === 'idle', 'the recording to stop');
    return { ...measured, requests };
  } finally {
    await tray?.end();
    await app.quit().catch(() => app.kill());
  }
}

// The floor recorder on the same two channels for the same time.
function floorRecording() {
  const out = execFileSync(floorRecorder, ['--seconds', String(WINDOW_S)], { encoding: 'utf8', timeout: (WINDOW_S + 60) * 1000 });
  const line = out.split('\n').find((l) => l.startsWith('floor\t'));
  if (!line) throw new Error(`the floor recorder printed no figures: ${out}`);
  const [, cpu, loop] = line.split('\t').map(Number);
  return { cpu, loop, load: loadavg()[0] };
}

// The one-window program on its sign-in screen, at rest.
async function oneWindowAtRest(round) {
  const home = freshHome(scratch, `one-window-${round}`);
  const { child } = await startMapped(oneWindow, baseEnv(home, LOG_FILTER), 'the one-window program');
  try {
    await sleep(SETTLE_MS);
    return await cpuWindow(child.pid, IDLE_MS);
  } finally {
    await stop(child);
  }
}

const BADGE = "document.querySelectorAll('.status-badge[data-status=recording]').length";
const READY = "document.querySelectorAll('.status-badge[data-status=ready]').length";

// The home screen with the first meeting recording on the service (pulsing = true) or finished.
async function homeScreen(standin, user, home, pulsing, round) {
  await standin.control(`/_test/meetings/${user.meetingIds[0]}/status`, { status: pulsing ? 'recording' : 'ready' });
  const app = await launch({ home, env: { TOVELIN_LOG: LOG_FILTER }, name: `home-${pulsing ? 'badge' : 'still'}-${round}` });
  try {
    await app.waitForPath('main', '/');
    const shown = `return location.pathname === '/' && ${BADGE} === ${pulsing ? 1 : 0} && ${READY} === ${pulsing ? 2 : 3};`;
    await app.waitFor('main', shown, { what: pulsing ? 'one recording badge on the home screen' : 'three finished meetings on the home screen' });
    await sleep(SETTLE_MS);
    const since = await lastSeq(standin);
    const measured = await cpuWindowWithCalls(app, IDLE_MS, ['main']);
    const requests = await requestsOf(standin, user.id, since);
    if (!(await app.eval('main', shown))) throw new Error('the home screen changed during the window');
    if (round === 0 && pulsing) await app.snapshot('main', 'home-badge');
    if (round === 0 && PROFILE) await profileTree(app.pid, IDLE_MS, pulsing ? 'home-badge' : 'home-still');
    return { ...measured, requests };
  } finally {
    await app.quit().catch(() => app.kill());
  }
}

// ---------------------------------------------------------------- the run

const standin = await useStandin();
const recordingUser = await seededUser(standin, 'recording');
const badgeUser = await seededUser(standin, 'badge');
const recordingHome = await signedInHome(standin, recordingUser, 'recording');
const badgeHome = await signedInHome(standin, badgeUser, 'badge');

const toneFile = join(scratch.tempDir('sound'), 'tone.wav');
execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', toneFile, 'synth', '300', 'sine', '440', 'vol', '0.5']);
const players = [playForever('micfeed', toneFile), playForever('speakers', toneFile)];

const rounds = [];
try {
  await sleep(1000);
  for (let round = 0; round < ROUNDS; round++) {
    const recording = await programRecording(standin, recordingUser, recordingHome, round);
    const floor = floorRecording();
    const rest = await oneWindowAtRest(round);
    // The two home screens in turns, the one first in a round last in the next.
    const order = round % 2 ? [false, true] : [true, false];
    const home = {};
    for (const pulsing of order) home[pulsing] = await homeScreen(standin, badgeUser, badgeHome, pulsing, round);
    const r = { recording, floor, rest, badge: home[true], still: home[false] };
    rounds.push(r);
    console.log(
      `round ${round + 1}: recording ${fmt(recording.cpu, 3)} % core against floor recorder ${fmt(floor.cpu, 3)} ` +
        `+ one window ${fmt(rest.cpu, 3)} (ratio ${fmt(recording.cpu / (floor.cpu + rest.cpu), 3)}); ` +
        `home with the badge ${fmt(r.badge.cpu, 3)}, without ${fmt(r.still.cpu, 3)} (+${fmt(r.badge.cpu - r.still.cpu, 3)}); ` +
        `load ${fmt(loadavg()[0], 1)}`,
    );
    console.log(`    recording: bridge calls ${describeCalls(recording.calls)}; service ${JSON.stringify(recording.requests.paths)}`);
    console.log(`    home with the badge: bridge calls ${describeCalls(r.badge.calls)}; service ${JSON.stringify(r.badge.requests.paths)}`);
    console.log(`    home without: bridge calls ${describeCalls(r.still.calls)}; service ${JSON.stringify(r.still.requests.paths)}`);
  }
} finally {
  for (const end of players) end();
  scratch.removeAll();
}

const treeRatios = rounds.map((r) => r.recording.cpu / (r.floor.cpu + r.rest.cpu));
const badgeAbove = rounds.map((r) => r.badge.cpu - r.still.cpu);
const loads = rounds.map((r) => fmt(r.recording.load, 0)).join('/');
const m = (pick) => fmt(median(rounds.map(pick)), 3);
console.log(`medians (% of a core): recording tree ${m((r) => r.recording.cpu)}, floor recorder ${m((r) => r.floor.cpu)} ` +
  `(its loop ${m((r) => r.floor.loop)}), one window at rest ${m((r) => r.rest.cpu)}; home with the badge ${m((r) => r.badge.cpu)}, ` +
  `without ${m((r) => r.still.cpu)}; loads ${loads}`);
console.log(`recording tree / (floor recorder + one window): ${fmt(Math.min(...treeRatios))}/${fmt(median(treeRatios))}/${fmt(Math.max(...treeRatios))} ` +
  `goal ${GOALS.tree}x ${median(treeRatios) <= GOALS.tree ? 'met' : 'NOT met'}`);
console.log(`home screen, the pulsing badge above none (% core): ${fmt(Math.min(...badgeAbove))}/${fmt(median(badgeAbove))}/${fmt(Math.max(...badgeAbove))} ` +
  `goal ${GOALS.badge} ${median(badgeAbove) <= GOALS.badge ? 'met' : 'NOT met'}`);
breakdown('program recording, widget shown, main window hidden', rounds.map((r) => r.recording), 16);
breakdown('one window at rest', rounds.map((r) => r.rest), 6);
breakdown('home screen with the pulsing badge', rounds.map((r) => r.badge));
breakdown('home screen without it', rounds.map((r) => r.still));
console.log(resultLine('recording tree / (floor recorder + one window at rest)', treeRatios, GOALS.tree));
console.log(resultLine('recording tree, widget shown, main hidden (% core)', rounds.map((r) => r.recording.cpu), '-'));
console.log(resultLine('home screen: pulsing badge above none (% core)', badgeAbove, GOALS.badge));
