// How long the page's buffer work holds the script thread that the program's three windows share
// (one web process for main, widget and detection): each piece of the import and player flows is
// run at a realistic size in the main window, on the page itself and through the buffer worker,
// while a 100 ms timer in the widget window notes how late it fires. Prints one JSON line per
// piece: the main page's longest stretch and the widget timer's worst lateness, and a `result`
// line of the lateness for scripts/bench. Not a test: nothing here passes or fails. Runs on the real-shell driver, beside its build:
//   TOVELIN_SHELL_TEST_TIMEOUT_MS=1800000 scripts/shell-test bench/page/shared_thread.mjs
// TOVELIN_PROBE_MODES=page,worker picks the paths; TOVELIN_PROBE_HOURS scales the sizes (1 = the
// sizes below: a 3-hour import, a 2-hour recording).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launch } from '../../app/shell/harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const modes = (process.env.TOVELIN_PROBE_MODES ?? 'page,worker').split(',');
const only = process.env.TOVELIN_PROBE_PIECES?.split(',');
const scale = Number(process.env.TOVELIN_PROBE_HOURS ?? 1);
const IMPORT_S = 3 * 3600 * scale;
const RECORDING_S = 2 * 3600 * scale;
const FROM_BASE64_S = 3600 * scale; // the text of an imported hour as read_chunk gives it

async function probeScript() {
  const out = await build({
    configFile: false,
    logLevel: 'warn',
    worker: { format: 'es' },
    build: {
      write: false,
      lib: { entry: join(root, 'bench/page/shared-thread-probe.ts'), formats: ['iife'], name: 'tovelinProbeBundle', fileName: 'probe' },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

// The program's own worker asset, as the embedded page names it.
function workerUrl() {
  const name = readdirSync(join(root, 'build-shell', 'ui', 'assets')).find((n) => /^buffers\.worker-.*\.js$/.test(n));
  return name ? `/assets/${name}` : null;
}

const WIDGET_TIMER = `
if (!window.__lateness) {
  const l = { worst: 0, last: performance.now() };
  window.__lateness = l;
  setInterval(() => {
    const now = performance.now();
    l.worst = Math.max(l.worst, now - l.last - 100);
    l.last = now;
  }, 100);
}
return true;`;

const folder = mkdtempSync(join(tmpdir(), 'tovelin-shared-thread-'));
const importFile = join(folder, 'import.wav');
execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', importFile, 'synth', String(IMPORT_S), 'sine', '200-900', 'vol', '0.4']);

const app = await launch();
try {
  await app.eval('main', "await window.__TOVELIN__.invoke('set_widget_visible', { visible: true }); return true;");
  await app.waitForWindow('widget');
  await app.eval('widget', WIDGET_TIMER);
  const script = await probeScript();
  await app.eval('main', `${script}\nreturn typeof window.tovelinProbe;`, { timeoutMs: 60_000 });
  console.log(JSON.stringify({ engine: await app.eval('main', 'return await tovelinProbe.engine();') }));
  const url = workerUrl();
  if (modes.includes('worker')) {
    if (!url) throw new Error('the embedded page has no buffer worker');
    await app.eval('main', `return tovelinProbe.useWorker(${JSON.stringify(url)});`);
  }
  const slow = { timeoutMs: 900_000 };
  const measure = async (mode, name, prepare, run) => {
    if (only && !only.some((w) => name.includes(w))) return;
    if (prepare) await app.eval('main', prepare, slow);
    await app.eval('widget', 'const l = window.__lateness; l.worst = 0; l.last = performance.now(); return true;');
    const load = loadavg()[0];
    const result = await app.eval('main', run, slow);
    // A tick held back is noted when it fires: give it the time to.
    const widget = await app.eval('widget', `await new Promise((r) => setTimeout(r, 300));
      const l = window.__lateness; return Math.max(l.worst, performance.now() - l.last - 100);`);
    console.log(JSON.stringify({ mode, piece: name, ...result, widget_worst_late_ms: Math.round(widget), load_average_1min: +load.toFixed(2) }));
    const late = Math.round(widget);
    console.log(`result\twidget timer late (ms), ${mode}: ${name}\t${late}\t${late}\t${late}\t-`);
    await app.eval('main', 'return tovelinProbe.drop();');
  };
  await app.answerOpenDialog([importFile]);
  await measure('engine', 'rendering in pieces against the whole',
    `const p = await window.__TOVELIN__.dialog.open({}); return await tovelinProbe.pickFile(p);`, 'return await tovelinProbe.engineOps.piecesMatchWhole();');
  // The engine's part, the same whichever path the buffer work takes.
  for (const round of [1, 2]) {
    await app.answerOpenDialog([importFile]);
    await measure('engine', `metadata of a ${IMPORT_S / 3600} h WAV file (${round})`,
      `const p = await window.__TOVELIN__.dialog.open({}); return await tovelinProbe.pickFile(p);`, 'return await tovelinProbe.engineOps.metadata();');
  }
  await app.answerOpenDialog([importFile]);
  await measure('engine', `decoding of a ${IMPORT_S / 3600} h WAV file`,
    `const p = await window.__TOVELIN__.dialog.open({}); return await tovelinProbe.pickFile(p);`, 'return await tovelinProbe.engineOps.decode();');
  for (const round of [1, 2]) {
    await app.answerOpenDialog([importFile]);
    await measure('engine', `decoding of a ${IMPORT_S / 3600} h WAV file, then its render's context (${round})`,
      `const p = await window.__TOVELIN__.dialog.open({}); return await tovelinProbe.pickFile(p);`, 'return await tovelinProbe.engineOps.decodeThenContext();');
  }
  for (const mode of modes) {
    const ops = `tovelinProbe.${mode}`;
    await measure(mode, `wav of a ${IMPORT_S / 3600} h import`, `return tovelinProbe.prepareSamples(${IMPORT_S});`, `return await ${ops}.wav();`);
    await measure(mode, 'base64 of 512 KiB slices', `return tovelinProbe.prepareWav(600);`, `return await ${ops}.base64Slices();`);
    await measure(mode, `base64 text of a ${FROM_BASE64_S / 3600} h imported copy to bytes`,
      `tovelinProbe.prepareWav(${FROM_BASE64_S}); return tovelinProbe.prepareBase64();`, `return await ${ops}.base64ToBytes();`);
    await app.answerOpenDialog([importFile]);
    await measure(mode, `sha256 of a ${IMPORT_S / 3600} h WAV file`,
      `const p = await window.__TOVELIN__.dialog.open({}); return await tovelinProbe.pickFile(p);`, `return await ${ops}.hash();`);
    await measure(mode, `assembly of a ${RECORDING_S / 3600} h recording`, null, `return await ${ops}.assemble(${RECORDING_S});`);
    await measure(mode, `blob of a ${RECORDING_S / 3600} h WAV`, `return tovelinProbe.prepareWav(${RECORDING_S});`, `return await ${ops}.blob();`);
  }
  console.log(JSON.stringify({ cores: cpus().length, load_average_1min: loadavg()[0] }));
} finally {
  await app.quit().catch(() => {});
  rmSync(folder, { recursive: true, force: true });
}
