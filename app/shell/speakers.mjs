// What comes out of the test sound server's speakers: their monitor recorded from the moment this
// starts (16 kHz mono, small fragments), with the wall-clock time (Date.now()) at which the first
// block holding sound arrived after a given moment. The null sink's silence is exact zeros.
import { spawn } from 'node:child_process';
import { until } from './harness.mjs';

const RATE = 16_000;
const BYTES_PER_MS = (RATE * 2) / 1000;

/** Listens to the speakers; `stop` ends the recorder. */
export function listenToSpeakers({ level = 0.02 } = {}) {
  const threshold = level * 32768;
  const child = spawn(
    'parec',
    ['--device=speakers.monitor', '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=5'],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let received = 0;
  let waiting = null;
  let carry = Buffer.alloc(0);
  child.stdout.on('data', (data) => {
    const now = Date.now();
    received += data.length;
    if (!waiting) return;
    const bytes = carry.length ? Buffer.concat([carry, data]) : data;
    const whole = bytes.length & ~1;
    carry = bytes.subarray(whole);
    for (let i = 0; i < whole; i += 2) {
      if (Math.abs(bytes.readInt16LE(i)) > threshold) {
        const w = waiting;
        waiting = null;
        w.resolve({ at: now, silentMs: (w.scanned + i) / BYTES_PER_MS });
        return;
      }
    }
    waiting.scanned += whole;
  });
  return {
    /** Once the recorder delivers. */
    ready: () => until(() => received > 0, 'the monitor of the speakers to deliver', 10_000, 20),
    /**
     * The first sound from now on: { at: its arrival (Date.now()), silentMs: the audio recorded
     * before it since this call }, or null when none comes within timeoutMs.
     */
    next(timeoutMs) {
      carry = Buffer.alloc(0);
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          waiting = null;
          resolve(null);
        }, timeoutMs);
        waiting = {
          scanned: 0,
          resolve: (v) => {
            clearTimeout(timer);
            resolve(v);
          },
        };
      });
    },
    stop: () => child.kill('SIGTERM'),
  };
}
