import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { describe, expect, it } from 'vitest';
import {
  base64ToBytes,
  base64ToBytesThroughBinary,
  bytesToBase64,
  bytesToBase64Sliced,
  encodeWav,
  mixToWav,
  sha256Slice,
  type WavPiece,
} from '../src/audio/bufferOps';

// The page's WAV writing and mono mix as they were before the work moved to the worker: the
// results must stay byte for byte the same.
function referenceWav(samples: Float32Array, sampleRate: number): Uint8Array {
  const out = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(out.buffer);
  const ascii = (offset: number, text: string) => [...text].forEach((c, i) => (out[offset + i] = c.charCodeAt(0)));
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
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
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]!));
    view.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return out;
}

function referenceMix(pieces: WavPiece[], length: number): Float32Array {
  const mono = new Float32Array(length);
  const width = Math.max(...pieces.map((p) => p.channels.length));
  for (const p of pieces) {
    const end = Math.min(p.frames, p.channels[0]!.length, mono.length - p.at);
    for (let i = 0; i < end; i++) {
      let sum = 0;
      for (let c = 0; c < width; c++) sum += p.channels[Math.min(c, p.channels.length - 1)]![i]!;
      mono[p.at + i] = sum / width;
    }
  }
  return mono;
}

// A fixed pseudo-random sequence, so a failure can be replayed.
function numbers(seed: number) {
  let x = seed;
  return () => {
    x = (Math.imul(x, 1_103_515_245) + 12_345) >>> 0;
    return x / 2 ** 32;
  };
}

const EDGES = [0, -0, 1, -1, 0.5, -0.5, 1.0001, -1.0001, 3, -3, 1e-7, -1e-7, 0.99999, -0.99999, NaN, Infinity, -Infinity, 1 / 32767, -1 / 32768];

function samplesOf(count: number, seed: number) {
  const next = numbers(seed);
  const samples = new Float32Array(count);
  for (let i = 0; i < count; i++) samples[i] = i < EDGES.length ? EDGES[i]! : (next() * 2.4 - 1.2) * (i % 7 === 0 ? 1 : 0.3);
  return samples;
}

describe('the WAV and the mix are those the page wrote before', () => {
  it.each([
    [0, 16_000],
    [1, 8_000],
    [EDGES.length, 44_100],
    [10_007, 16_000],
  ])('%i samples at %i Hz', (count, rate) => {
    const samples = samplesOf(count, count + 1);
    expect(encodeWav(samples, rate)).toEqual(referenceWav(samples, rate));
  });

  it('mixes placed pieces of different widths, gaps, overlaps and ends past the timeline alike', () => {
    const piece = (at: number, frames: number, widths: number, length: number, seed: number): WavPiece => ({
      at,
      frames,
      channels: Array.from({ length: widths }, (_, c) => samplesOf(length, seed * 10 + c).map((v) => v * 0.8)),
    });
    const cases: { pieces: WavPiece[]; length: number }[] = [
      // end to end, one channel
      { pieces: [piece(0, 50, 1, 50, 1), piece(50, 30, 1, 30, 2)], length: 80 },
      // a stereo piece and a mono one repeating its channel; a gap; the cut to the recorded length
      { pieces: [piece(0, 40, 2, 45, 3), piece(60, 20, 1, 25, 4)], length: 80 },
      // overlapping pieces (the later one wins) and a decoded piece shorter than its place
      { pieces: [piece(0, 30, 3, 30, 5), piece(20, 40, 1, 25, 6), piece(70, 40, 2, 40, 7)], length: 90 },
      // an average that single precision rounds up over a step of the 16-bit scale (512 -> 513)
      { pieces: [{ at: 0, frames: 1, channels: [Float32Array.of(0.031311992555856705), Float32Array.of(-1.8344835650552227e-9)] }], length: 1 },
    ];
    for (const { pieces, length } of cases) {
      expect(mixToWav(pieces, length, 16_000)).toEqual(referenceWav(referenceMix(pieces, length), 16_000));
    }
  });
});

describe('Base64', () => {
  const sizes = [0, 1, 2, 3, 32_767, 32_768, 32_769, 100_001];
  it('both ways, with the engine\'s own and the sliced one, match the standard text', () => {
    for (const n of sizes) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 37 + 11) % 256);
      const text = Buffer.from(bytes).toString('base64');
      expect(bytesToBase64(bytes)).toBe(text);
      expect(bytesToBase64Sliced(bytes)).toBe(text);
      expect(base64ToBytes(text)).toEqual(bytes);
      expect(base64ToBytesThroughBinary(text)).toEqual(bytes);
    }
    // a view encodes only its own bytes
    const whole = new Uint8Array(64).map((_, i) => i);
    expect(bytesToBase64(whole.subarray(10, 20))).toBe(Buffer.from(whole.subarray(10, 20)).toString('base64'));
  });
});

describe('the hash of a file in slices', () => {
  it('is the SHA-256 of the whole, and a slice of a hash not begun fails', () => {
    const bytes = new Uint8Array(10_000).map((_, i) => (i * 7) % 251);
    expect(sha256Slice(1, bytes.subarray(0, 3000), true, false)).toBeNull();
    expect(sha256Slice(1, bytes.subarray(3000), false, false)).toBeNull();
    expect(sha256Slice(1, new Uint8Array(0), false, true)).toBe(bytesToHex(sha256(bytes)));
    expect(sha256Slice(2, new Uint8Array(0), true, true)).toBe(bytesToHex(sha256(new Uint8Array(0))));
    // the hash ended with its last slice
    expect(() => sha256Slice(1, bytes, false, true)).toThrow('hash_lost');
  });
});
