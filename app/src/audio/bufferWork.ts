// The page's side of the buffer worker (buffers.worker.ts). The three windows share one script
// thread, so a long piece of work on the main page would stall the widget's clock and the
// detection prompt: WAV writing, Base64 of large slices, hashing a whole file and mixing a
// recording go to the worker, and the page only awaits them. Buffers handed over are transferred
// (the caller gives them up); a Uint8Array is copied first, so that only its own bytes move.
// Some of it stays on the page because the engine would do it on the page's thread anyway, and
// there it is cut into turns: blobs are read by the page slice by slice (a worker's reads of a
// blob are served through the page's thread, all at once); a blob's bytes go to the engine's
// network side on the page's thread, also for a blob made in a worker, so a WAV becomes a blob of
// 1 MiB blobs made a few at a time; Base64 text is decoded on the page, because handing a string
// to a worker copies it on the page's thread, which costs as much as decoding it.
//
// The worker starts at the first request and says when it is ready; requests wait for that, so a
// worker that cannot start (no Worker in this page, a refused script, no answer in time) has
// taken nothing with it, and the page then runs the same code itself: a slower page, but the same
// results. That fall-back is logged once.
import { debugLog } from '../lib/debug';
import { base64ToBytes, runBufferOp, type BufferAnswers, type BufferOp, type BufferRequests, type WavPiece } from './bufferOps';

/** What the mix needs of a decoded buffer (the page's AudioBuffer has it). */
export interface ChannelSource {
  readonly numberOfChannels: number;
  getChannelData(channel: number): Float32Array;
}

/** A decoded chunk laid on the recording's timeline from frame `at`, cut to `frames`. */
export interface PlacedAudio {
  at: number;
  frames: number;
  audio: ChannelSource;
}

export interface BufferWork {
  /** The mono 16-bit WAV of the placed pieces over `length` frames; their channel data moves. */
  mixToWav(pieces: readonly PlacedAudio[], length: number, sampleRate: number): Promise<Uint8Array>;
  /** Base64 text of the bytes, or of a blob's bytes. */
  base64(data: Uint8Array | Blob): Promise<string>;
  /** The bytes of Base64 text (as the native side writes it: padded, no white space). */
  base64ToBytes(text: string): Promise<Uint8Array>;
  /** SHA-256 of the blob as lowercase hex; `onFraction` follows the bytes read. */
  sha256(file: Blob, onFraction: (fraction: number) => void): Promise<string>;
}

export interface BufferWorkOptions {
  /** Starts the worker; when it throws, the page does the work itself. */
  createWorker?: () => Worker;
  /** How long a starting worker may take to say it is ready. */
  startTimeoutMs?: number;
}

const START_TIMEOUT_MS = 10_000;
/** Slices of a file read for its hash. */
const HASH_SLICE_BYTES = 4 * 1024 * 1024;
/** Base64 decoded at once; four characters make three bytes, so a slice ends on a whole group. */
const DECODE_SLICE_CHARS = 1 << 20;
/** The blobs a large blob is made of; joining blobs copies nothing. */
const BLOB_PART_BYTES = 1 << 20;
/** How long work in turns holds the page before it lets other work in. */
const TURN_MS = 20;

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Runs the steps in turns of about TURN_MS, letting the page's other work in between. */
async function inTurns(count: number, step: (i: number) => void): Promise<void> {
  let turn = performance.now();
  for (let i = 0; i < count; i++) {
    step(i);
    if (performance.now() - turn > TURN_MS) {
      await nextTurn();
      turn = performance.now();
    }
  }
}

/** A blob of the bytes, made of 1 MiB blobs a few at a time. */
export async function blobInTurns(bytes: Uint8Array, type: string): Promise<Blob> {
  const parts: Blob[] = [];
  await inTurns(Math.ceil(bytes.length / BLOB_PART_BYTES), (i) => {
    parts.push(new Blob([bytes.subarray(i * BLOB_PART_BYTES, (i + 1) * BLOB_PART_BYTES) as BlobPart]));
  });
  return new Blob(parts, { type });
}

/** The bytes of long Base64 text, decoded in slices with the page let go between turns. */
export async function base64ToBytesInTurns(text: string): Promise<Uint8Array> {
  if (text.length <= DECODE_SLICE_CHARS || text.length % 4 !== 0) return base64ToBytes(text);
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  await inTurns(text.length / DECODE_SLICE_CHARS, (i) => {
    out.set(base64ToBytes(text.slice(i * DECODE_SLICE_CHARS, (i + 1) * DECODE_SLICE_CHARS)), (i * DECODE_SLICE_CHARS * 3) / 4);
  });
  return out;
}

let nextHashKey = 1;

function programWorker(): Worker {
  if (typeof Worker === 'undefined') throw new Error('no Worker in this page');
  return new Worker(new URL('./buffers.worker.ts', import.meta.url), { type: 'module', name: 'tovelin-buffers' });
}

interface Pending {
  op: BufferOp;
  args: BufferRequests[BufferOp];
  transfer: ArrayBuffer[];
  resolve: (value: never) => void;
  reject: (error: unknown) => void;
}

type Reply = { ready: true } | { id: number; ok: true; value: unknown } | { id: number; ok: false; error: string };

export function createBufferWork({ createWorker = programWorker, startTimeoutMs = START_TIMEOUT_MS }: BufferWorkOptions = {}): BufferWork {
  let state: 'idle' | 'starting' | 'ready' | 'page' = 'idle';
  let worker: Worker | null = null;
  let startTimer: ReturnType<typeof setTimeout> | undefined;
  let nextId = 1;
  const waiting: Pending[] = [];
  const inFlight = new Map<number, Pending>();

  const onPage = (p: Pending) => {
    try {
      p.resolve(runBufferOp(p.op, p.args).value as never);
    } catch (error) {
      p.reject(error);
    }
  };

  function fallBack(reason: string) {
    if (state === 'page') return;
    const wasReady = state === 'ready';
    state = 'page';
    clearTimeout(startTimer);
    worker?.terminate();
    worker = null;
    debugLog('buffer_worker_unavailable', { reason, page_does_the_work: true });
    // Requests already sent took their buffers with them: they fail; waiting ones run here.
    if (wasReady) for (const p of inFlight.values()) p.reject(new Error('buffer_worker_failed'));
    inFlight.clear();
    for (const p of waiting.splice(0)) onPage(p);
  }

  function send(p: Pending) {
    const id = nextId++;
    inFlight.set(id, p);
    const message = { id, op: p.op, args: p.args };
    try {
      worker!.postMessage(message, p.transfer);
    } catch {
      // A buffer the engine will not let go of (it is checked before anything moves): copied.
      try {
        worker!.postMessage(message);
      } catch (error) {
        inFlight.delete(id);
        p.reject(error);
      }
    }
  }

  function start() {
    state = 'starting';
    try {
      worker = createWorker();
    } catch (error) {
      fallBack(error instanceof Error ? error.message : String(error));
      return;
    }
    startTimer = setTimeout(() => fallBack(`not ready within ${startTimeoutMs} ms`), startTimeoutMs);
    worker.onmessage = (event: MessageEvent<Reply>) => {
      const reply = event.data;
      if ('ready' in reply) {
        if (state !== 'starting') return;
        clearTimeout(startTimer);
        state = 'ready';
        for (const p of waiting.splice(0)) send(p);
        return;
      }
      const p = inFlight.get(reply.id);
      if (!p) return;
      inFlight.delete(reply.id);
      if (reply.ok) p.resolve(reply.value as never);
      else p.reject(new Error(reply.error));
    };
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault();
      fallBack(event.message || 'the worker script did not load');
    };
  }

  function request<K extends BufferOp>(op: K, args: BufferRequests[K], transfer: ArrayBuffer[] = []): Promise<BufferAnswers[K]> {
    return new Promise<BufferAnswers[K]>((resolve, reject) => {
      const p: Pending = { op, args, transfer, resolve: resolve as (value: never) => void, reject };
      if (state === 'idle') start();
      if (state === 'page') onPage(p);
      else if (state === 'ready') send(p);
      else waiting.push(p);
    });
  }

  const buffersOf = (arrays: Float32Array[]) => [...new Set(arrays.map((a) => a.buffer as ArrayBuffer))];

  return {
    mixToWav: (placed, length, sampleRate) => {
      const pieces: WavPiece[] = placed.map(({ at, frames, audio }) => ({
        at,
        frames,
        channels: Array.from({ length: audio.numberOfChannels }, (_, c) => audio.getChannelData(c)),
      }));
      return request('mix', { pieces, length, sampleRate }, buffersOf(pieces.flatMap((p) => p.channels)));
    },
    base64: async (data) => {
      const bytes = data instanceof Uint8Array ? data.slice() : new Uint8Array(await data.arrayBuffer());
      return request('base64', { bytes }, [bytes.buffer]);
    },
    base64ToBytes: base64ToBytesInTurns,
    sha256: async (file, onFraction) => {
      // One slice is read while the worker hashes the one before.
      const key = nextHashKey++;
      let first = true;
      let hashed: Promise<unknown> = Promise.resolve();
      try {
        for (let offset = 0; offset < file.size; offset += HASH_SLICE_BYTES) {
          const bytes = new Uint8Array(await file.slice(offset, offset + HASH_SLICE_BYTES).arrayBuffer());
          await hashed;
          const through = offset + bytes.length;
          hashed = request('sha256', { key, bytes, first, last: false }, [bytes.buffer]).then(() => onFraction(through / file.size));
          first = false;
        }
        await hashed;
      } catch (error) {
        hashed.catch(() => {});
        if (!first) request('sha256', { key, bytes: new Uint8Array(0), first: false, last: true }).catch(() => {});
        throw error;
      }
      const digest = await request('sha256', { key, bytes: new Uint8Array(0), first, last: true });
      onFraction(1);
      return digest!;
    },
  };
}

/** The page's one buffer worker, started at its first request. */
export const bufferWork: BufferWork = createBufferWork();
