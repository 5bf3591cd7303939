import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { encodeWav, mixToWav, type BufferWorkerScope } from '../src/audio/bufferOps';
import { base64ToBytesInTurns, blobInTurns, createBufferWork, type BufferWork } from '../src/audio/bufferWork';

// The worker's side runs its own copy of the module, as a worker has its own: nothing the page
// holds (a running hash) is there.
vi.resetModules();
const { serveBufferRequests } = await import('../src/audio/bufferOps');

// A worker in this process: the worker's own request handler on one end, messages crossing as a
// real worker's do (structured clones, transferred buffers detached on the sending side, each
// delivery a task of its own). `broken` makes it a worker whose script never runs.
class FakeWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  sent: { message: unknown; transfer: Transferable[] }[] = [];
  terminated = false;
  private scope: BufferWorkerScope = {
    onmessage: null,
    postMessage: (message, transfer = []) => {
      const data = structuredClone(message, { transfer });
      setTimeout(() => !this.terminated && this.onmessage?.({ data } as MessageEvent));
    },
  };

  constructor(mode: 'working' | 'broken' | 'silent' = 'working') {
    if (mode === 'working') setTimeout(() => serveBufferRequests(this.scope));
    if (mode === 'broken') setTimeout(() => this.onerror?.(Object.assign(new Event('error'), { message: '' }) as ErrorEvent));
  }

  postMessage(message: unknown, transfer: Transferable[] = []) {
    this.sent.push({ message, transfer });
    const data = structuredClone(message, { transfer });
    setTimeout(() => this.scope.onmessage?.({ data } as MessageEvent));
  }

  /** The worker script fails after it started. */
  fail() {
    this.onerror?.(Object.assign(new Event('error'), { message: 'worker crashed' }) as ErrorEvent);
  }

  terminate() {
    this.terminated = true;
  }
}

function withWorker(mode?: 'working' | 'broken' | 'silent', options: { startTimeoutMs?: number } = {}) {
  const workers: FakeWorker[] = [];
  const work = createBufferWork({
    ...options,
    createWorker: () => {
      const w = new FakeWorker(mode);
      workers.push(w);
      return w as unknown as Worker;
    },
  });
  return { work, workers };
}

const tone = (n: number) => Float32Array.from({ length: n }, (_, i) => Math.sin(i / 3) * 1.2);
const pattern = (n: number, step = 37) => new Uint8Array(n).map((_, i) => (i * step + 11) % 256);
const bytesOf = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());

// Every request the helper makes, and what each must answer.
async function answersOf(work: BufferWork) {
  const samples = tone(1000);
  const expectedWav = encodeWav(samples, 16_000);
  const mono = { numberOfChannels: 1, getChannelData: () => samples };
  const stereo = { numberOfChannels: 2, getChannelData: (c: number) => [tone(300), tone(300).map((v) => -v / 2)][c]! };
  const expectedMix = mixToWav([{ at: 10, frames: 250, channels: [stereo.getChannelData(0), stereo.getChannelData(1)] }], 400, 8000);
  const whole = pattern(2000);
  const big = pattern(9 * 1024 * 1024 + 5, 13); // three slices of the hash
  const fractions: number[] = [];
  return {
    samples,
    wav: await work.mixToWav([{ at: 0, frames: 1000, audio: mono }], 1000, 16_000).then((b) => b.length === expectedWav.length && b.every((x, i) => x === expectedWav[i])),
    mix: await work.mixToWav([{ at: 10, frames: 250, audio: stereo }], 400, 8000).then((b) => b.length === expectedMix.length && b.every((x, i) => x === expectedMix[i])),
    slice: await work.base64(whole.subarray(100, 1100)),
    sliceExpected: Buffer.from(whole.subarray(100, 1100)).toString('base64'),
    sourceKept: whole.length === 2000 && whole[150] === pattern(2000)[150],
    blob: await work.base64(new Blob([whole.subarray(0, 700) as BlobPart])),
    blobExpected: Buffer.from(whole.subarray(0, 700)).toString('base64'),
    hash: await work.sha256(new Blob([big as BlobPart]), (f) => fractions.push(f)),
    hashExpected: bytesToHex(sha256(big)),
    fractions,
    empty: await work.sha256(new Blob([]), () => {}),
  };
}

function expectRight(a: Awaited<ReturnType<typeof answersOf>>) {
  expect(a.wav).toBe(true);
  expect(a.mix).toBe(true);
  expect(a.slice).toBe(a.sliceExpected);
  expect(a.sourceKept).toBe(true);
  expect(a.blob).toBe(a.blobExpected);
  expect(a.hash).toBe(a.hashExpected);
  expect(a.fractions).toEqual([(4 * 2 ** 20) / (9 * 2 ** 20 + 5), (8 * 2 ** 20) / (9 * 2 ** 20 + 5), 1, 1]);
  expect(a.empty).toBe(bytesToHex(sha256(new Uint8Array(0))));
}

afterEach(() => vi.restoreAllMocks());

describe('the buffer worker from the page', () => {
  it('answers every request as the functions themselves do, the page giving up what it handed over', async () => {
    const info = vi.spyOn(console, 'info');
    const { work, workers } = withWorker();
    const a = await answersOf(work);
    expectRight(a);
    // one worker for everything; the samples moved to it (the caller's copy is gone), a slice
    // went as its own bytes, a blob's bytes were read here and moved
    expect(workers).toHaveLength(1);
    expect(a.samples.length).toBe(0);
    const sent = workers[0]!.sent.map((s) => s.message as { op: string; args: { bytes?: Uint8Array } });
    expect(sent.map((m) => m.op)).toEqual(['mix', 'mix', 'base64', 'base64', 'sha256', 'sha256', 'sha256', 'sha256', 'sha256']);
    expect(workers[0]!.sent[2]!.transfer).toHaveLength(1);
    expect((workers[0]!.sent[2]!.transfer[0] as ArrayBuffer).byteLength).toBe(0);
    expect(info.mock.calls.flat().join(' ')).not.toMatch(/buffer_worker_unavailable/);
  });

  it.each([
    ['cannot be made', 'throws'],
    ['fails to load its script', 'broken'],
    ['never says it is ready', 'silent'],
  ] as const)('when the worker %s, the page does the same work itself and says so once', async (_what, mode) => {
    const info = vi.spyOn(console, 'info');
    const { work, workers } =
      mode === 'throws'
        ? {
            work: createBufferWork({
              createWorker: () => {
                throw new Error('refused by the policy');
              },
            }),
            workers: [],
          }
        : withWorker(mode, { startTimeoutMs: 50 });
    // requests made before the worker could start lose nothing to it
    const early = work.base64(pattern(10));
    expectRight(await answersOf(work));
    expect(await early).toBe(Buffer.from(pattern(10)).toString('base64'));
    const lines = info.mock.calls.flat().filter((l) => String(l).includes('buffer_worker_unavailable'));
    expect(lines).toHaveLength(1);
    expect(workers.every((w) => w.terminated)).toBe(true);
  });

  it('fails what a worker that breaks had taken, and does the rest on the page; a hash begun there is not finished here', async () => {
    vi.spyOn(console, 'info');
    const one = withWorker();
    expect(await one.work.base64(pattern(3))).toBe(Buffer.from(pattern(3)).toString('base64'));
    const taken = one.work.mixToWav([{ at: 0, frames: 10, audio: { numberOfChannels: 1, getChannelData: () => tone(10) } }], 10, 16_000);
    one.workers[0]!.fail();
    await expect(taken).rejects.toThrow('buffer_worker_failed');
    expect(await one.work.base64(pattern(4))).toBe(Buffer.from(pattern(4)).toString('base64'));

    const two = withWorker();
    const big = new Blob([pattern(5 * 1024 * 1024) as BlobPart]);
    // the worker breaks once it has hashed the first slice
    await expect(two.work.sha256(big, () => two.workers[0]!.fail())).rejects.toThrow('hash_lost');
    expect(await two.work.sha256(big, () => {})).toBe(bytesToHex(sha256(pattern(5 * 1024 * 1024))));
  });

  it('rejects with the worker\'s message when a request fails there', async () => {
    const { work } = withWorker();
    await expect(work.mixToWav([], -100, 8000)).rejects.toThrow(/length/i);
    expect(await work.base64(pattern(2))).toBe(Buffer.from(pattern(2)).toString('base64'));
  });
});

describe('work the page does in turns', () => {
  it('decodes long Base64 text slice by slice to the same bytes, whatever its padding', async () => {
    for (const n of [3 * 2 ** 18 * 3, 3 * 2 ** 18 * 3 + 1, 3 * 2 ** 18 * 3 + 2, 1000]) {
      const bytes = pattern(n);
      const back = await base64ToBytesInTurns(Buffer.from(bytes).toString('base64'));
      expect(back.length).toBe(n);
      expect(Buffer.from(back).equals(Buffer.from(bytes))).toBe(true);
    }
  });

  it('makes a blob of 1 MiB blobs with the same bytes and type', async () => {
    const bytes = pattern(2.5 * 1024 * 1024);
    const blob = await blobInTurns(bytes, 'audio/wav');
    expect(blob.type).toBe('audio/wav');
    expect(Buffer.from(await bytesOf(blob)).equals(Buffer.from(bytes))).toBe(true);
  });
});
