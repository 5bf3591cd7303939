// What the benchmarks on the real-shell machinery share: the processor time of a process tree from
// /proc, per process and per thread; the start and end of a program on a private data folder; a
// user with finished meetings on the stand-in; the XEmbed tray the main window hides to; the
// medians and the per-thread account they print.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { PASSWORD, uniqueEmail } from '../../app/shell/harness.mjs';

const run = promisify(execFile);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- what /proc tells

function readStat(path) {
  try {
    const stat = readFileSync(path, 'utf8');
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    return { name: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

/** The process and every process below it (bubblewrap, the web and network processes). */
export function tree(rootPid) {
  const all = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = readStat(`/proc/${d}/stat`);
    if (s) all.set(Number(d), s);
  }
  const members = new Map();
  if (all.has(rootPid)) members.set(rootPid, all.get(rootPid));
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, s] of all) {
      if (!members.has(pid) && members.has(s.ppid)) {
        members.set(pid, s);
        grew = true;
      }
    }
  }
  return members;
}

/**
 * Nanoseconds on the processor of every thread of the tree, keyed "process\tthread\ttid"; the
 * scheduler's own account, finer than the clock ticks of /proc/<pid>/stat. The root process is
 * named "native".
 */
export function threadTimes(rootPid) {
  const out = new Map();
  for (const [pid, p] of tree(rootPid)) {
    const kind = pid === rootPid ? 'native' : p.name;
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        const name = readStat(`/proc/${pid}/task/${tid}/stat`)?.name ?? '?';
        out.set(`${kind}\t${name}\t${tid}`, ns);
      } catch {
        // the thread ended
      }
    }
  }
  return out;
}

export function pssMiB(rootPid) {
  let kib = 0;
  for (const pid of tree(rootPid).keys()) {
    try {
      const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch {
      // gone
    }
  }
  return kib / 1024;
}

/**
 * The processor time of the tree over `ms` of wall time, in % of one core: in all, per process
 * kind and per thread, with the number of processes and the load average.
 */
export async function cpuWindow(pid, ms) {
  const before = threadTimes(pid);
  const t0 = performance.now();
  await sleep(ms);
  const after = threadTimes(pid);
  const wall = (performance.now() - t0) * 1e6;
  const threads = new Map();
  const kinds = new Map();
  let total = 0;
  for (const [key, ns] of after) {
    const used = ns - (before.get(key) ?? 0);
    const [kind, name] = key.split('\t');
    const share = (100 * used) / wall;
    total += share;
    kinds.set(kind, (kinds.get(kind) ?? 0) + share);
    threads.set(`${kind}/${name}`, (threads.get(`${kind}/${name}`) ?? 0) + share);
  }
  return { cpu: total, kinds, threads, processes: tree(pid).size, load: loadavg()[0] };
}

// ---------------------------------------------------------------- programs on private folders

/** Temporary folders, all removed by `removeAll`. */
export function scratchDirs(prefix) {
  const made = [];
  return {
    tempDir(label) {
      const dir = mkdtempSync(join(tmpdir(), `${prefix}-${label}-`));
      made.push(dir);
      return dir;
    },
    removeAll() {
      for (const dir of made) rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    },
  };
}

export function freshHome(dirs, label) {
  const home = dirs.tempDir(label);
  for (const d of ['run', 'config', 'data', 'cache']) mkdirSync(join(home, d), { mode: 0o700 });
  return home;
}

/** The environment of a program started outside the harness on `home`, logging at `logFilter`. */
export function baseEnv(home, logFilter) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_|HOME$|TOVELIN_)/.test(k)));
  return {
    ...env,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    GDK_BACKEND: 'x11',
    NO_COLOR: '1',
    TOVELIN_LOG: logFilter,
  };
}

export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const late = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await ended;
  clearTimeout(late);
}

async function mapped(pid) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
    return stdout.trim() !== '';
  } catch {
    return false;
  }
}

/** Starts `binary` with `env` and gives it with the time until its first window was mapped. */
export async function startMapped(binary, env, label) {
  const t0 = performance.now();
  const child = spawn(binary, [], { env, stdio: 'ignore' });
  try {
    for (;;) {
      if (child.exitCode !== null) throw new Error(`${label}: ended before a window was mapped`);
      if (await mapped(child.pid)) break;
      if (performance.now() - t0 > 120_000) throw new Error(`${label}: no window mapped within 120 s`);
      await sleep(10);
    }
  } catch (e) {
    await stop(child);
    throw e;
  }
  return { child, startup: performance.now() - t0 };
}

// ---------------------------------------------------------------- the stand-in and the tray

/** A user of the stand-in with `meetings` finished meetings, the newest first in `meetingIds`. */
export async function seededUser(standin, label, meetings = 3) {
  const email = uniqueEmail(label);
  const token = await standin.seedUser(email);
  const me = await standin.apiCall(token, 'GET', '/v1/me');
  const titles = [];
  const meetingIds = [];
  for (let i = 0; i < meetings; i++) {
    const title = `פגישת צוות ${i + 1}`;
    const m = await standin.apiCall(token, 'POST', '/v1/meetings', {
      client_meeting_id: crypto.randomUUID(),
      title,
      source: 'zoom',
      recording_mode: 'manual',
      entity_id: null,
      started_at: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(),
    });
    await standin.control(`/_test/meetings/${m.id}/status`, { status: 'ready' });
    titles.push(title);
    meetingIds.push(m.id);
  }
  return { email, password: PASSWORD, id: me.profile.id, meetingTitle: titles[0], meetingIds };
}

/**
 * An XEmbed system tray (trayer) on the display, with the program's icon embedded in it; `end`
 * stops it.
 */
export async function trayFor(app, timeoutMs = 30_000) {
  const tray = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32',
    '--SetDockType', 'false', '--transparent', 'false'], { stdio: 'ignore' });
  const end = () => stop(tray);
  try {
    const deadline = Date.now() + timeoutMs;
    while (!(await app.tray())?.xembed_embedded) {
      if (Date.now() > deadline) throw new Error('the tray icon was not embedded in trayer');
      await sleep(200);
    }
  } catch (e) {
    await end();
    throw e;
  }
  return { end };
}

/** Hides the main window to the tray by its close button, as a person would. */
export async function hideMainToTray(app, timeoutMs = 30_000) {
  await app.close('main');
  const deadline = Date.now() + timeoutMs;
  while ((await app.state('main')).visible) {
    if (Date.now() > deadline) throw new Error('the main window did not hide to the tray');
    await sleep(200);
  }
}

// ---------------------------------------------------------------- figures

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
export const fmt = (x, digits = 2) => (Number.isFinite(x) ? x.toFixed(digits) : String(x));

/** Where the processor time of these windows went: per process kind and the busiest threads. */
export function breakdown(title, runs, top = 12) {
  const keys = new Set(runs.flatMap((r) => [...r.threads.keys()]));
  const rows = [...keys]
    .map((k) => [k, median(runs.map((r) => r.threads.get(k) ?? 0))])
    .filter(([, v]) => v >= 0.005)
    .sort((a, b) => b[1] - a[1])
    .slice(0, top);
  const kinds = new Set(runs.flatMap((r) => [...r.kinds.keys()]));
  const perKind = [...kinds].map((k) => `${k} ${fmt(median(runs.map((r) => r.kinds.get(k) ?? 0)), 3)}`).join(', ');
  console.log(`${title}: per process (median % of a core) ${perKind}`);
  for (const [k, v] of rows) console.log(`    ${k.padEnd(44)} ${fmt(v, 3)}`);
}

/** A "result" line for scripts/bench: name, min, median, max, goal ("-" when only reported). */
export function resultLine(name, values, goal, digits = 2) {
  return `result\t${name}\t${fmt(Math.min(...values), digits)}\t${fmt(median(values), digits)}\t${fmt(Math.max(...values), digits)}\t${goal}`;
}

/**
 * The processor time of the program's tree over `ms` (as cpuWindow), with the bridge calls each
 * of `windows` made over it, from the log the test build's page keeps (lib/testHooks.ts): per
 * window { count, names, visibility }, or null when its page keeps none.
 */
export async function cpuWindowWithCalls(app, ms, windows = ['main']) {
  const since = {};
  for (const w of windows) since[w] = await app.eval(w, 'return window.__tovelinTest?.now() ?? null;');
  const cpu = await cpuWindow(app.pid, ms);
  const calls = {};
  for (const w of windows) {
    calls[w] = await app.eval(w, `const calls = window.__tovelinTest?.bridgeCalls(${since[w] ?? 0}) ?? null;
      if (calls === null) return null;
      const names = {};
      for (const c of calls) names[c.name] = (names[c.name] ?? 0) + 1;
      return { count: calls.length, names, visibility: document.visibilityState };`);
  }
  return { ...cpu, calls };
}
