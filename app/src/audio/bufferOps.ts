// The long pieces of buffer work of the import and the player: WAV writing, Base64 both ways, the
// SHA-256 of a whole file and the mono mix of a recording's decoded chunks. They run in the
// buffer worker (buffers.worker.ts), off the one script thread that the program's three windows
// share; the page runs them itself only when the worker cannot start (bufferWork.ts). Nothing
// here touches the DOM, so the same code runs on either side.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

const BASE64_SLICE = 32_768;
export const WAV_HEADER_BYTES = 44;

// The engines' own Base64 (the same RFC 4648 text, some hundred times faster than building a
// binary string), where they have it.
interface NativeBase64 {
  toBase64?: (this: Uint8Array) => string;
}
const nativeToBase64 = (Uint8Array.prototype as NativeBase64).toBase64;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

/** The standard Base64 text of the bytes (RFC 4648 alphabet, padded). */
export function bytesToBase64(bytes: Uint8Array): string {
  if (nativeToBase64) return nativeToBase64.call(bytes);
  return bytesToBase64Sliced(bytes);
}

/** Base64 through a binary string, built in slices so that no call gets an unbounded argument list. */
export function bytesToBase64Sliced(bytes: Uint8Array): string {
  let binary = '';
  for (let offset = 0; offset < bytes.length; offset += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + BASE64_SLICE));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64(text);
  return base64ToBytesThroughBinary(text);
}

export function base64ToBytesThroughBinary(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function wavHeader(frames: number, sampleRate: number): Uint8Array {
  const dataSize = frames * 2;
  const out = new Uint8Array(WAV_HEADER_BYTES + dataSize);
  const view = new DataView(out.buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) out[offset + i] = text.charCodeAt(i);
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataSize, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataSize, true);
  return out;
}

// A sample clamped to [-1, 1], negative ones scaled by 32,768, others by 32,767, the fraction
// dropped towards zero: a typed store of a number in range truncates, and NaN stores 0, as
// DataView.setInt16 of Math.trunc did. The samples are stored in the machine's order and turned
// little-endian afterwards where the machine is not.
const int16 = (s: number) => (s < 0 ? (s <= -1 ? -32768 : s * 32768) : s >= 1 ? 32767 : s * 32767);
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function samplesOf(out: Uint8Array, frames: number): Int16Array {
  return new Int16Array(out.buffer, WAV_HEADER_BYTES, frames);
}

function toLittleEndian(out: Uint8Array): Uint8Array {
  if (!littleEndian) {
    for (let i = WAV_HEADER_BYTES; i + 1 < out.length; i += 2) {
      const b = out[i]!;
      out[i] = out[i + 1]!;
      out[i + 1] = b;
    }
  }
  return out;
}

/** One mono 16-bit PCM WAV file of the samples. */
export function encodeWav(samples: Float32Array, sampleRate: number): Uint8Array {
  const out = wavHeader(samples.length, sampleRate);
  const pcm = samplesOf(out, samples.length);
  for (let i = 0; i < samples.length; i++) pcm[i] = int16(samples[i]!);
  return toLittleEndian(out);
}

/** One decoded chunk laid on the recording's timeline: its channels from frame `at`, `frames` long. */
export interface WavPiece {
  at: number;
  frames: number;
  channels: Float32Array[];
}

/**
 * The mono WAV of pieces laid on a timeline of `length` frames: each frame is the average over the
 * widest piece's channels (a narrower piece repeating its last channel into the extra ones), a
 * later piece overwriting an earlier one where they meet, and silence where none lies. Written
 * straight into the WAV, with the average rounded to single precision as a mono buffer would hold it.
 */
export function mixToWav(pieces: readonly WavPiece[], length: number, sampleRate: number): Uint8Array {
  const out = wavHeader(length, sampleRate);
  const pcm = samplesOf(out, length);
  const width = Math.max(1, ...pieces.map((p) => p.channels.length));
  for (const piece of pieces) {
    const channels = piece.channels;
    if (channels.length === 0) continue;
    const available = Math.min(...channels.map((c) => c.length));
    const end = Math.min(piece.frames, available, length - piece.at);
    const last = channels.length - 1;
    for (let i = 0; i < end; i++) {
      let sum = 0;
      for (let c = 0; c < width; c++) sum += channels[c < last ? c : last]![i]!;
      pcm[piece.at + i] = int16(Math.fround(sum / width));
    }
  }
  return toLittleEndian(out);
}

// Running hashes by the key their requests name: a file's slices arrive one request at a time.
const hashes = new Map<number, ReturnType<typeof sha256.create>>();

/**
 * Adds bytes to the running SHA-256 under `key` (begun by the `first` slice); with `last`, answers
 * its lowercase hex and ends it. A later slice whose hash is not here fails rather than answer the
 * hash of part of a file.
 */
export function sha256Slice(key: number, bytes: Uint8Array, first: boolean, last: boolean): string | null {
  if (first) hashes.set(key, sha256.create());
  const hash = hashes.get(key);
  if (!hash) throw new Error('hash_lost');
  hash.update(bytes);
  if (!last) return null;
  hashes.delete(key);
  return bytesToHex(hash.digest());
}

// ---- The worker's requests: the one table both sides run.

export interface BufferRequests {
  /** The mixed WAV of the pieces. */
  mix: { pieces: WavPiece[]; length: number; sampleRate: number };
  /** Base64 text of the bytes. */
  base64: { bytes: Uint8Array };
  /** The next bytes of the running hash `key`; the last slice answers the digest. */
  sha256: { key: number; bytes: Uint8Array; first: boolean; last: boolean };
}

export interface BufferAnswers {
  mix: Uint8Array;
  base64: string;
  sha256: string | null;
}

export type BufferOp = keyof BufferRequests;

/** Runs one request; answers its value and the buffers that may move with it. */
export function runBufferOp<K extends BufferOp>(op: K, args: BufferRequests[K]): { value: BufferAnswers[K]; transfer: ArrayBuffer[] } {
  let value: BufferAnswers[BufferOp];
  if (op === 'mix') {
    const { pieces, length, sampleRate } = args as BufferRequests['mix'];
    value = mixToWav(pieces, length, sampleRate);
  } else if (op === 'base64') {
    value = bytesToBase64((args as BufferRequests['base64']).bytes);
  } else if (op === 'sha256') {
    const { key, bytes, first, last } = args as BufferRequests['sha256'];
    value = sha256Slice(key, bytes, first, last);
  } else {
    throw new Error(`unknown buffer request ${String(op)}`);
  }
  const transfer = value instanceof Uint8Array ? [value.buffer as ArrayBuffer] : [];
  return { value: value as BufferAnswers[K], transfer };
}

/** The worker's end of the exchange (postMessage and onmessage of its global scope). */
export interface BufferWorkerScope {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<{ id: number; op: BufferOp; args: never }>) => void) | null;
}

/**
 * Serves requests on the scope: it says it is ready first; then each request {id, op, args} gets
 * one answer, {id, ok: true, value} or {id, ok: false, error}, in the order the requests came.
 * Buffers of the answers are transferred, not copied.
 */
export function serveBufferRequests(scope: BufferWorkerScope): void {
  scope.onmessage = (event) => {
    const { id, op, args } = event.data;
    try {
      const { value, transfer } = runBufferOp(op, args);
      scope.postMessage({ id, ok: true, value }, transfer);
    } catch (error) {
      scope.postMessage({ id, ok: false, error: error instanceof Error ? error.message : String(error) });
    }
  };
  scope.postMessage({ ready: true });
}
