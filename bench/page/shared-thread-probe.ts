// The page's buffer work in isolation, bundled as one classic script so that the benchmark can run
// it inside the desktop shell's own main window (through its test hooks) and time each piece at a
// realistic size. Each function answers how long the page's own thread was held: `syncMs` for
// work that runs in one stretch, `longestMs` for work cut into pieces.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { assembleChunksToWavUrl, base64ToBytes, bytesToBase64, encodeWav, type DecodedAudio } from '../../app/src/audio/audioAssemble';
import { blobInTurns, createBufferWork, type BufferWork } from '../../app/src/audio/bufferWork';
import { renderMatchesWhole, stereoWav } from '../../app/browser/audio-harness/renderCheck';

const RATE = 16_000;
const SLICE = 524_288;

function tone(frames: number): Float32Array {
  const samples = new Float32Array(frames);
  for (let i = 0; i < frames; i++) samples[i] = 0.3 * Math.sin((2 * Math.PI * 440 * i) / RATE);
  return samples;
}

const time = <T>(fn: () => T): [T, number] => {
  const started = performance.now();
  const value = fn();
  return [value, performance.now() - started];
};

// The longest stretch between two turns of the page's event loop while `work` runs: a zero-delay
// message loop notes each turn it gets.
async function longestStretch<T>(work: () => Promise<T>): Promise<{ value: T; longestMs: number; totalMs: number }> {
  const channel = new MessageChannel();
  let last = performance.now();
  let longest = 0;
  let running = true;
  channel.port1.onmessage = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) channel.port2.postMessage(0);
  };
  channel.port2.postMessage(0);
  const started = performance.now();
  try {
    const value = await work();
    return { value, longestMs: Math.max(longest, performance.now() - last), totalMs: performance.now() - started };
  } finally {
    running = false;
    channel.port1.close();
  }
}

const held: { samples?: Float32Array; wav?: Uint8Array; text?: string; file?: File; work?: BufferWork } = {};

// How long each hand-over to the worker held the page.
const posts: number[] = [];
function useWorker(url: string) {
  held.work = createBufferWork({
    createWorker: () => {
      const worker = new Worker(url, { type: 'module' });
      const post = worker.postMessage.bind(worker) as (m: unknown, t: Transferable[]) => void;
      worker.postMessage = ((m: unknown, t: Transferable[]) => posts.push(time(() => post(m, t))[1])) as Worker['postMessage'];
      return worker;
    },
  });
  return true;
}

function longestPost() {
  const longest = Math.max(0, ...posts);
  posts.length = 0;
  return longest;
}

function prepareSamples(seconds: number) {
  held.samples = tone(Math.round(seconds * RATE));
  return held.samples.length;
}

function prepareWav(seconds: number) {
  held.wav = encodeWav(tone(Math.round(seconds * RATE)), RATE);
  return held.wav.length;
}

function prepareBase64() {
  held.text = bytesToBase64(held.wav!);
  return held.text.length;
}

function drop() {
  delete held.samples;
  delete held.wav;
  delete held.text;
  delete held.file;
  return true;
}

const pageOps = {
  wav: () => {
    const [wav, ms] = time(() => encodeWav(held.samples!, RATE));
    return { syncMs: ms, bytes: wav.length };
  },
  base64Slices: () => {
    const bytes = held.wav!;
    const times: number[] = [];
    for (let offset = 0; offset < Math.min(bytes.length, 40 * SLICE); offset += SLICE) {
      times.push(time(() => bytesToBase64(bytes.subarray(offset, offset + SLICE)))[1]);
    }
    times.sort((a, b) => a - b);
    return { slices: times.length, medianMs: times[times.length >> 1], maxMs: times[times.length - 1] };
  },
  base64ToBytes: () => {
    const [bytes, ms] = time(() => base64ToBytes(held.text!));
    return { syncMs: ms, bytes: bytes.length };
  },
  blob: async () => {
    const r = await longestStretch(async () => new Blob([held.wav! as BlobPart], { type: 'audio/wav' }));
    return { bytes: r.value.size, longestMs: r.longestMs };
  },
  // Hashing as the import does it: the file's stream, one update per piece the stream gives.
  hash: async () => {
    const file = held.file!;
    const pieces: number[] = [];
    let longestUpdate = 0;
    const r = await longestStretch(async () => {
      const hash = sha256.create();
      const reader = file.stream().getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        pieces.push(value.length);
        longestUpdate = Math.max(longestUpdate, time(() => hash.update(value))[1]);
      }
      return bytesToHex(hash.digest());
    });
    pieces.sort((a, b) => a - b);
    return {
      bytes: file.size,
      digest: r.value.slice(0, 12),
      pieces: pieces.length,
      medianPiece: pieces[pieces.length >> 1],
      largestPiece: pieces[pieces.length - 1],
      longestUpdateMs: longestUpdate,
      longestMs: r.longestMs,
      totalMs: r.totalMs,
    };
  },
  // The player's assembly of a recording of 8-second chunks, with decoding taken out (each chunk
  // is handed over already decoded): what remains is the mixing, the WAV and the blob.
  assemble: async (seconds: number) => {
    const count = Math.ceil(seconds / 8);
    const buffers: DecodedAudio[] = [];
    for (let i = 0; i < count; i++) {
      const b = new AudioBuffer({ length: 8 * RATE, numberOfChannels: 1, sampleRate: RATE });
      b.getChannelData(0).fill(0.25);
      buffers.push(b);
    }
    const chunks = buffers.map((_, i) => ({ id: String(i), start_monotonic_ns: i * 8e9, sample_count: 8 * RATE }));
    const r = await longestStretch(() =>
      assembleChunksToWavUrl(async () => '', chunks, {
        createDecoder: () => ({ decode: async (bytes) => buffers[Number(new TextDecoder().decode(bytes) || 0)]!, close: () => {} }),
        createUrl: (blob) => String(blob.size),
      }),
    );
    return { chunks: count, wavBytes: Number(r.value.url), longestMs: r.longestMs, totalMs: r.totalMs };
  },
};

// The same pieces as the program now does them (the buffer worker, Base64 text decoded in turns):
// what the page's thread still holds.
const workerOps = {
  blob: async () => {
    const r = await longestStretch(() => blobInTurns(held.wav!, 'audio/wav'));
    return { bytes: r.value.size, longestMs: r.longestMs, totalMs: r.totalMs };
  },
  wav: async () => {
    const samples = held.samples!;
    delete held.samples;
    const r = await longestStretch(() => held.work!.mixToWav([{ at: 0, frames: samples.length, audio: { numberOfChannels: 1, getChannelData: () => samples } }], samples.length, RATE));
    return { bytes: r.value.length, longestMs: r.longestMs, totalMs: r.totalMs };
  },
  base64Slices: async () => {
    const bytes = held.wav!;
    const r = await longestStretch(async () => {
      let n = 0;
      for (let offset = 0; offset < Math.min(bytes.length, 40 * SLICE); offset += SLICE, n++) {
        await held.work!.base64(bytes.subarray(offset, offset + SLICE));
      }
      return n;
    });
    return { slices: r.value, longestMs: r.longestMs, totalMs: r.totalMs };
  },
  base64ToBytes: async () => {
    const r = await longestStretch(() => held.work!.base64ToBytes(held.text!));
    return { bytes: r.value.length, longestMs: r.longestMs, totalMs: r.totalMs };
  },
  hash: async () => {
    const r = await longestStretch(() => held.work!.sha256(held.file!, () => {}));
    return { bytes: held.file!.size, digest: r.value.slice(0, 12), longestMs: r.longestMs, totalMs: r.totalMs };
  },
  assemble: async (seconds: number) => {
    const count = Math.ceil(seconds / 8);
    const r = await longestStretch(async () => {
      const pieces = [];
      for (let i = 0; i < count; i++) {
        const b = new AudioBuffer({ length: 8 * RATE, numberOfChannels: 1, sampleRate: RATE });
        b.getChannelData(0).fill(0.25);
        pieces.push({ at: i * 8 * RATE, frames: 8 * RATE, audio: b });
        // as the chunks come from the decoder, one at a time
        if (i % 20 === 0) await new Promise((resolve) => setTimeout(resolve, 0));
      }
      return blobInTurns(await held.work!.mixToWav(pieces, count * 8 * RATE, RATE), 'audio/wav');
    });
    return { chunks: count, wavBytes: r.value.size, longestMs: r.longestMs, totalMs: r.totalMs, longestPostMs: longestPost() };
  },
};

// The engine's own work that the import asks of the page: the media element reading the file's
// metadata (its duration), the decoding, and the offline context that mixes the result to mono.
const engineOps = {
  // The import's rendering in pieces against one render of the whole, byte for byte.
  piecesMatchWhole: async () => ({
    stereo44k: await renderMatchesWhole(stereoWav(70, 44_100), 'audio/wav'),
    mono16k: await renderMatchesWhole(encodeWav(tone(65 * RATE), RATE), 'audio/wav'),
    importFile: await renderMatchesWhole(new Uint8Array(await held.file!.slice(0, 44 + 2 * 95 * RATE).arrayBuffer()), 'audio/wav'),
  }),
  metadata: async () => {
    const r = await longestStretch(
      () =>
        new Promise<number>((resolve, reject) => {
          const element = document.createElement('audio');
          element.preload = 'metadata';
          element.muted = true;
          const url = URL.createObjectURL(held.file!);
          element.onloadedmetadata = () => resolve(element.duration);
          element.onerror = () => reject(new Error('corrupt_media'));
          element.src = url;
        }),
    );
    return { duration: r.value, longestMs: r.longestMs, totalMs: r.totalMs };
  },
  decode: async () => {
    const bytes = await held.file!.arrayBuffer();
    const context = new OfflineAudioContext(1, 1, RATE);
    const r = await longestStretch(() => context.decodeAudioData(bytes));
    return { frames: r.value.length, longestMs: r.longestMs, totalMs: r.totalMs };
  },
  // The render's offline context, made right after a decoding as the import makes it: one for the
  // whole file, and one for a piece of 30 seconds.
  decodeThenContext: async () => {
    const bytes = await held.file!.arrayBuffer();
    const decoded = await new OfflineAudioContext(1, 1, RATE).decodeAudioData(bytes);
    const frames = Math.ceil(decoded.duration * RATE);
    const [, wholeMs] = time(() => new OfflineAudioContext(1, frames, RATE));
    const [, pieceMs] = time(() => new OfflineAudioContext(1, 30 * RATE, RATE));
    return { frames, wholeMs, pieceMs };
  },
};

// Whether the engine lets a decoded buffer's channel data move to another thread, and has the
// native Base64 of typed arrays.
async function engine() {
  const tryMove = (array: Float32Array) => {
    const port = new MessageChannel().port1;
    try {
      port.postMessage(array, [array.buffer]);
      return array.buffer.byteLength === 0 ? 'moved' : 'copied';
    } catch (e) {
      return `refused: ${String(e)}`;
    } finally {
      port.close();
    }
  };
  const decoded = new AudioBuffer({ length: 16, numberOfChannels: 1, sampleRate: RATE });
  const offline = new OfflineAudioContext(1, 160, RATE);
  const rendered = await offline.startRendering();
  return {
    audioBufferChannel: tryMove(decoded.getChannelData(0)),
    renderedChannel: tryMove(rendered.getChannelData(0)),
    nativeToBase64: typeof (Uint8Array.prototype as { toBase64?: unknown }).toBase64 === 'function',
    nativeFromBase64: typeof (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64 === 'function',
  };
}

// Reads a file the user picked, as the import screen does: through the shell's asset protocol.
async function pickFile(path: string) {
  const shell = (window as unknown as { __TOVELIN__: { convertFileSrc(p: string): string } }).__TOVELIN__;
  const response = await fetch(shell.convertFileSrc(path));
  const blob = await response.blob();
  held.file = new File([blob], 'import.wav', { type: 'audio/wav' });
  return held.file.size;
}

Object.assign(window, {
  tovelinProbe: { engine, engineOps, useWorker, prepareSamples, prepareWav, prepareBase64, pickFile, drop, page: pageOps, worker: workerOps },
});
