// Local audio for playback and import. A meeting plays from this computer: its chunks are
// decrypted by the native side, decoded by the page and laid on one timeline in one WAV held in
// memory, so seeking never crosses the separate clocks of the chunk files. Also the decoding of an
// imported media file to 16 kHz mono WAV, and the Base64 conversion the uploads use.

export const IMPORT_SAMPLE_RATE = 16_000;
/** Chunks are decoded at the rate they were recorded at: a third of the memory of a 48 kHz copy. */
export const PLAYBACK_SAMPLE_RATE = 16_000;
const CHUNK_RATE = 16_000;
const BASE64_SLICE = 32_768;
const WAV_HEADER_BYTES = 44;

/** The standard Base64 text of the bytes (RFC 4648 alphabet, padded). */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let offset = 0; offset < bytes.length; offset += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + BASE64_SLICE));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** One mono 16-bit PCM WAV file of the samples. */
export function encodeWav(samples: Float32Array, sampleRate: number): Uint8Array {
  const dataSize = samples.length * 2;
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
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]!));
    view.setInt16(WAV_HEADER_BYTES + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return out;
}

/** What the assembly needs of a decoded buffer (the page's AudioBuffer has it). */
export interface DecodedAudio {
  readonly numberOfChannels: number;
  readonly length: number;
  readonly sampleRate: number;
  readonly duration: number;
  getChannelData(channel: number): Float32Array;
}

export interface AudioDecoder {
  decode(bytes: ArrayBuffer): Promise<DecodedAudio>;
  close(): Promise<void> | void;
}

export type DecoderFactory = () => AudioDecoder;

function pageDecoder(sampleRate?: number): AudioDecoder {
  // An offline context decodes at the rate it is given; a live one at the output device's rate.
  const context: BaseAudioContext =
    sampleRate !== undefined ? new OfflineAudioContext(1, 1, sampleRate) : new AudioContext();
  return {
    decode: (bytes) => context.decodeAudioData(bytes),
    close: () => {
      if ('close' in context && typeof (context as AudioContext).close === 'function') {
        return (context as AudioContext).close();
      }
    },
  };
}

export const playbackDecoder: DecoderFactory = () => pageDecoder(PLAYBACK_SAMPLE_RATE);

async function closeQuietly(decoder: AudioDecoder): Promise<void> {
  try {
    await decoder.close();
  } catch {
    // a context that fails to close is of no consequence
  }
}

/** Where a chunk sits on its session's timeline, as the chunk rows give it. */
export interface ChunkPlacement {
  id: string;
  start_monotonic_ns: number;
  sample_count: number;
}

export interface AssembledAudio {
  url: string;
  duration: number;
}

export interface AssembleOptions {
  createDecoder?: DecoderFactory;
  createUrl?: (blob: Blob) => string;
}

// Mono of one frame: the average over the widest buffer's channels, a narrower buffer repeating
// its last channel into the extra ones.
function mixInto(target: Float32Array, at: number, buffer: DecodedAudio, frames: number, width: number): void {
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
  const end = Math.min(frames, buffer.length, target.length - at);
  for (let i = 0; i < end; i++) {
    let sum = 0;
    for (let c = 0; c < width; c++) sum += channels[Math.min(c, channels.length - 1)]![i]!;
    target[at + i] = sum / width;
  }
}

/**
 * Decodes the chunks one after another and joins them into one mono WAV (an object URL) with its
 * duration in seconds. Chunks given with their placement are laid at their place on the session's
 * timeline, each cut to its recorded length, so a missing chunk is silence of its length and does
 * not shift the later ones; chunks given by id alone are joined end to end in the order given.
 */
export async function assembleChunksToWavUrl(
  readChunk: (chunkId: string) => Promise<string>,
  chunks: readonly (string | ChunkPlacement)[],
  options: AssembleOptions = {},
): Promise<AssembledAudio> {
  if (chunks.length === 0) throw new Error('no chunks');
  const decoder = (options.createDecoder ?? playbackDecoder)();
  try {
    const decoded: DecodedAudio[] = [];
    for (const chunk of chunks) {
      const bytes = base64ToBytes(await readChunk(typeof chunk === 'string' ? chunk : chunk.id));
      decoded.push(await decoder.decode(bytes.buffer as ArrayBuffer));
    }
    const rate = decoded[0]!.sampleRate;
    const width = Math.max(...decoded.map((b) => b.numberOfChannels));
    const placed = chunks.every((c) => typeof c !== 'string' && c.sample_count > 0);

    let mono: Float32Array;
    if (placed) {
      const spans = (chunks as ChunkPlacement[]).map((c) => ({
        at: Math.round((c.start_monotonic_ns * rate) / 1e9),
        frames: Math.round((c.sample_count * rate) / CHUNK_RATE),
      }));
      mono = new Float32Array(Math.max(...spans.map((s) => s.at + s.frames)));
      spans.forEach((s, i) => mixInto(mono, s.at, decoded[i]!, s.frames, width));
    } else {
      mono = new Float32Array(decoded.reduce((n, b) => n + b.length, 0));
      let at = 0;
      for (const buffer of decoded) {
        mixInto(mono, at, buffer, buffer.length, width);
        at += buffer.length;
      }
    }
    const wav = encodeWav(mono, rate);
    const blob = new Blob([wav as BlobPart], { type: 'audio/wav' });
    return { url: (options.createUrl ?? URL.createObjectURL)(blob), duration: mono.length / rate };
  } finally {
    await closeQuietly(decoder);
  }
}

export interface MonoWav {
  bytes: Uint8Array;
  /** The source's duration in seconds. */
  duration: number;
}

/** Renders decoded audio to one channel at the given rate (resampled and mixed down). */
export type MonoRenderer = (audio: DecodedAudio, sampleRate: number) => Promise<Float32Array>;

const pageRenderer: MonoRenderer = async (audio, sampleRate) => {
  const frames = Math.max(1, Math.ceil(audio.duration * sampleRate));
  const offline = new OfflineAudioContext(1, frames, sampleRate);
  const source = offline.createBufferSource();
  source.buffer = audio as AudioBuffer;
  source.connect(offline.destination);
  source.start();
  const rendered = await offline.startRendering();
  return rendered.getChannelData(0);
};

export interface MediaDecodeOptions {
  createDecoder?: DecoderFactory;
  render?: MonoRenderer;
}

/** The media file as mono 16-bit WAV at 16 kHz, with its duration in seconds (fractional). */
export async function mediaFileToMonoWav(file: Blob, options: MediaDecodeOptions = {}): Promise<MonoWav> {
  const decoder = (options.createDecoder ?? (() => pageDecoder(IMPORT_SAMPLE_RATE)))();
  try {
    const audio = await decoder.decode(await file.arrayBuffer());
    const samples = await (options.render ?? pageRenderer)(audio, IMPORT_SAMPLE_RATE);
    return { bytes: encodeWav(samples, IMPORT_SAMPLE_RATE), duration: audio.duration };
  } finally {
    await closeQuietly(decoder);
  }
}
