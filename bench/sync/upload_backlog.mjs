// How fast the sync loop drains a backlog: an hour of recording on both channels (900 chunks of
// 8 seconds), written into the program's data folder by the native chunk writer as one recorded
// while the service was unreachable, is registered, uploaded through the native upload buffers,
// confirmed and finalized against the stand-in on loopback once a user signs in. Prints the chunks
// per second and the processor time of the program and of its web processes (the page runs in
// one of them) over the drain, with the machine's load. Not a test: nothing here passes or fails.
// Runs on the real-shell driver, beside its build and stand-in (the JSON line comes out as a
// comment of the test runner's output):
//   [TOVELIN_BACKLOG_SECONDS=3600] TOVELIN_SHELL_TEST_TIMEOUT_MS=2400000 scripts/shell-test bench/sync/upload_backlog.mjs
import { execFile } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg, cpus } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { launch, uniqueEmail, useStandin } from '../../app/shell/harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const run = promisify(execFile);
const seconds = Number(process.env.TOVELIN_BACKLOG_SECONDS ?? 3600);
const TICKS = 100; // clock ticks per second (_SC_CLK_TCK on Linux)

// utime + stime of a process, in seconds; its command name and parent.
function processTimes(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    const name = stat.slice(stat.indexOf('(') + 1, close);
    const fields = stat.slice(close + 2).split(' ');
    return { pid, name, ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / TICKS };
  } catch {
    return null;
  }
}

// The program and every process below it (the web processes, the network process).
function tree(rootPid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).map(processTimes).filter(Boolean);
  const found = new Map([[rootPid, all.find((p) => p.pid === rootPid)]]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!found.has(p.pid) && found.has(p.ppid)) {
        found.set(p.pid, p);
        grew = true;
      }
    }
  }
  return [...found.values()].filter(Boolean);
}

async function meetingOf(sessionId) {
  const { meetings } = await standin.get('meetings');
  return meetings.find((m) => m.client_meeting_id === sessionId);
}

const standin = await useStandin();
const requestLog = () => standin.requests();
const email = uniqueEmail('bench');
await standin.seedUser(email);
const app = await launch();
try {
  const madeAt = Date.now();
  const tool = join(root, 'build-shell', 'bench', 'sync', 'tovelin_backlog_fixture');
  const { stdout } = await run(tool, [app.paths.data, String(seconds)], { env: app.env });
  const backlog = JSON.parse(stdout);
  const chunks = backlog.microphone_chunks + backlog.system_chunks;
  console.error(`backlog of ${chunks} chunks written in ${((Date.now() - madeAt) / 1000).toFixed(1)} s`);

  const pid = app.pid;
  const before = tree(pid);
  const load = [loadavg()[0]];
  const startedAt = Date.now();
  const mark = (await requestLog()).at(-1)?.seq ?? 0;
  await app.signIn(email);
  let meeting;
  let looked = false;
  while (!(meeting = await meetingOf(backlog.session_id))?.finalization_key) {
    if (Date.now() - startedAt > 60 * 60_000) throw new Error('the backlog did not drain within an hour');
    await new Promise((r) => setTimeout(r, 1000));
    load.push(loadavg()[0]);
    if (!looked && Date.now() - startedAt > 30_000) {
      // the main window while the loop drains the backlog
      looked = true;
      console.error(`the main window: ${await app.snapshot('main', 'backlog-draining')}`);
    }
  }
  const elapsed = (Date.now() - startedAt) / 1000;
  const after = tree(pid);

  const log = (await requestLog()).filter((r) => r.seq > mark);
  const firstSign = log.find((r) => /\/chunks\/sign$/.test(r.path));
  const lastConfirm = log.filter((r) => /\/chunks\/confirm$/.test(r.path)).at(-1);
  const drain = (Date.parse(lastConfirm.at) - Date.parse(firstSign.at)) / 1000;
  const puts = log.filter((r) => r.method === 'PUT' && r.path.startsWith('/o/'));

  const cpuOf = (list, p) => list.find((x) => x.pid === p.pid)?.cpu ?? 0;
  const treeCpu = after.reduce((sum, p) => sum + p.cpu - cpuOf(before, p), 0);
  const delta = after.map((p) => ({ pid: p.pid, name: p.name, cpu: +(p.cpu - cpuOf(before, p)).toFixed(2) }));
  const web = delta.filter((p) => p.name.startsWith('WebKitWebProces')).sort((a, b) => b.cpu - a.cpu);
  console.log(JSON.stringify({
    recorded_seconds: seconds,
    chunks,
    puts: puts.length,
    sign_in_to_finalized_s: +elapsed.toFixed(1),
    first_sign_to_last_confirm_s: +drain.toFixed(1),
    chunks_per_second: +(chunks / drain).toFixed(2),
    program_cpu_s: delta.find((p) => p.pid === pid)?.cpu,
    page_web_process_cpu_s: web[0]?.cpu,
    other_web_processes_cpu_s: web.slice(1).map((p) => p.cpu),
    network_process_cpu_s: delta.filter((p) => p.name.startsWith('WebKitNetwork')).map((p) => p.cpu),
    load_average_1min: { min: Math.min(...load), max: Math.max(...load) },
    cores: cpus().length,
  }));
  // One drain gives one figure: min, median and max are the same. A recording makes a chunk
  // every 4 s (two channels of 8-second chunks); draining at 100 times that pace leaves 40 ms
  // of wall time per chunk. The processor time is the whole tree's, sign-in included.
  const wallMs = (drain * 1000) / chunks;
  const cpuMs = (treeCpu * 1000) / chunks;
  const result = (name, value, goal) => console.log(['result', name, value, value, value, goal].join('\t'));
  result(`backlog drain, wall ms per chunk (${(4000 / wallMs).toFixed(0)}x production)`, wallMs.toFixed(1), '40');
  result('backlog drain, processor ms per chunk (whole tree)', cpuMs.toFixed(1), '20');
} finally {
  await app.quit();
}
