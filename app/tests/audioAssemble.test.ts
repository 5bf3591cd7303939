import { describe, expect, it, vi } from 'vitest';
import {
  assembleChunksToWavUrl,
  base64ToBytes,
  bytesToBase64,
  encodeWav,
  mediaFileToMonoWav,
  type AudioDecoder,
  type DecodedAudio,
} from '../src/audio/audioAssemble';

// A decoder stand-in: the "file" bytes name a buffer in a table (jsdom has no Web Audio).
function decodedOf(channels: number[][], sampleRate = 16_000): DecodedAudio {
  const data = channels.map((c) => Float32Array.from(c));
  return {
    numberOfChannels: data.length,
    length: data[0]!.length,
    sampleRate,
    duration: data[0]!.length / sampleRate,
    getChannelData: (c) => data[c]!,
  };
}

function tableDecoder(table: Record<string, DecodedAudio>) {
  const closed = vi.fn();
  const factory = (): AudioDecoder => ({
    decode: async (bytes) => {
      const name = new TextDecoder().decode(bytes);
      const found = table[name];
      if (!found) throw new Error(`cannot decode ${name}`);
      return found;
    },
    close: closed,
  });
  return { factory, closed };
}

const textB64 = (text: string) => bytesToBase64(new TextEncoder().encode(text));

function readWav(bytes: Uint8Array) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  const samples: number[] = [];
  for (let at = 44; at < bytes.length; at += 2) samples.push(view.getInt16(at, true));
  return {
    riff: text(0),
    riffSize: view.getUint32(4, true),
    wave: text(8),
    fmt: text(12),
    fmtSize: view.getUint32(16, true),
    format: view.getUint16(20, true),
    channels: view.getUint16(22, true),
    rate: view.getUint32(24, true),
    byteRate: view.getUint32(28, true),
    align: view.getUint16(32, true),
    bits: view.getUint16(34, true),
    data: text(36),
    dataSize: view.getUint32(40, true),
    samples,
  };
}

// Captures the WAV blob behind the URL the assembly makes.
async function assemble(...args: Parameters<typeof assembleChunksToWavUrl>) {
  let blob: Blob | undefined;
  const result = await assembleChunksToWavUrl(args[0], args[1], {
    ...args[2],
    createUrl: (b) => {
      blob = b;
      return 'blob:test';
    },
  });
  return { ...result, blob: blob!, wav: readWav(new Uint8Array(await blob!.arrayBuffer())) };
}

describe('WAV and Base64', () => {
  it('writes the 44-byte mono 16-bit header: 16,000 samples make 32,044 bytes', () => {
    const wav = encodeWav(new Float32Array(16_000), 16_000);
    expect(wav.length).toBe(32_044);
    const h = readWav(wav);
    expect({ ...h, samples: undefined }).toEqual({
      riff: 'RIFF',
      riffSize: 36 + 32_000,
      wave: 'WAVE',
      fmt: 'fmt ',
      fmtSize: 16,
      format: 1,
      channels: 1,
      rate: 16_000,
      byteRate: 32_000,
      align: 2,
      bits: 16,
      data: 'data',
      dataSize: 32_000,
      samples: undefined,
    });
  });

  it('clamps and scales samples, dropping the fraction towards zero', () => {
    const { samples } = readWav(encodeWav(Float32Array.from([-2, -1, -0.5, 0, 0.5, 1, 3, 0.00001, -0.00001]), 8000));
    expect(samples).toEqual([-32768, -32768, -16384, 0, 16383, 32767, 32767, 0, 0]);
  });

  it('Base64 matches the standard alphabet across slice boundaries', () => {
    for (const n of [0, 1, 2, 3, 32_767, 32_768, 32_769, 100_001]) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 37 + 11) % 256);
      const text = bytesToBase64(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64'));
      expect(base64ToBytes(text)).toEqual(bytes);
    }
  });
});

describe('chunk assembly', () => {
  it('lays chunks at their place on the timeline, cuts each to its length and leaves a missing one silent', async () => {
    const { factory, closed } = tableDecoder({
      // decoded lengths differ a little from the recorded ones, as they do for real
      c0: decodedOf([[0.5, 0.5, 0.5, 0.5, 0.5]]),
      c2: decodedOf([[0.25, 0.25, 0.25]]),
    });
    const ns = (samples: number) => (samples * 1e9) / 16_000;
    const out = await assemble(
      (id) => Promise.resolve(textB64(id)),
      [
        { id: 'c0', start_monotonic_ns: 0, sample_count: 4 },
        // c1 (samples 4..7) is gone
        { id: 'c2', start_monotonic_ns: ns(8), sample_count: 4 },
      ],
      { createDecoder: factory },
    );
    const half = 16383;
    const quarter = 8191;
    expect(out.wav.samples).toEqual([half, half, half, half, 0, 0, 0, 0, quarter, quarter, quarter, 0]);
    expect(out.duration).toBe(12 / 16_000);
    expect(out.blob.type).toBe('audio/wav');
    expect(closed).toHaveBeenCalledOnce();
  });

  it('joins chunks given by id end to end, averaging channels with a narrow one repeating its last', async () => {
    const { factory } = tableDecoder({
      a: decodedOf([
        [1, 1],
        [0, 0],
        [0.5, 0.5],
      ], 8000),
      b: decodedOf([[0.3, 0.3, 0.3]], 8000),
    });
    const out = await assemble((id) => Promise.resolve(textB64(id)), ['a', 'b'], { createDecoder: factory });
    expect(out.wav.rate).toBe(8000);
    expect(out.wav.samples).toEqual([16383, 16383, 9830, 9830, 9830]);
    expect(out.duration).toBe(5 / 8000);
  });

  it('fails on no chunks and on an undecodable chunk, closing the decoder', async () => {
    const { factory, closed } = tableDecoder({ a: decodedOf([[0]]) });
    await expect(assembleChunksToWavUrl(() => Promise.resolve(''), [], { createDecoder: factory })).rejects.toThrow('no chunks');
    await expect(
      assembleChunksToWavUrl((id) => Promise.resolve(textB64(id)), ['a', 'broken'], { createDecoder: factory, createUrl: () => 'x' }),
    ).rejects.toThrow('cannot decode broken');
    expect(closed).toHaveBeenCalledOnce();
  });

  it('a decoder that fails to close does not fail the assembly', async () => {
    const factory = (): AudioDecoder => ({
      decode: async () => decodedOf([[0.1]]),
      close: () => Promise.reject(new Error('closed twice')),
    });
    await expect(assembleChunksToWavUrl(() => Promise.resolve(''), ['x'], { createDecoder: factory, createUrl: () => 'u' })).resolves.toEqual({
      url: 'u',
      duration: 1 / 16_000,
    });
  });
});

describe('import decoding', () => {
  it('renders the decoded file to mono at 16 kHz, joins the rendered pieces and gives the source duration', async () => {
    const source = decodedOf([[0, 0, 0]], 44_100);
    // the rendering comes in pieces; the WAV holds them end to end
    const render = vi.fn(async (_audio: DecodedAudio, rate: number) => [
      new Float32Array(rate * 2).fill(0.5),
      new Float32Array(Math.ceil(0.5 * rate)).fill(-0.25),
    ]);
    const factory = (): AudioDecoder => ({ decode: async () => ({ ...source, duration: 2.5 }), close: () => {} });
    const out = await mediaFileToMonoWav(new Blob(['x']), { createDecoder: factory, render });
    expect(render).toHaveBeenCalledWith(expect.objectContaining({ duration: 2.5 }), 16_000);
    expect(out.duration).toBe(2.5);
    const wav = readWav(out.bytes);
    expect(wav.rate).toBe(16_000);
    expect(wav.dataSize).toBe(40_000 * 2);
    expect([wav.samples[0], wav.samples[31_999], wav.samples[32_000], wav.samples[39_999]]).toEqual([16383, 16383, -8192, -8192]);
  });
});
