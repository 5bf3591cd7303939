// Local audio for playback and import. A meeting plays from this computer: its chunks are
// decrypted by the native side, decoded by the page and laid on one timeline in one WAV held in
// memory, so seeking never crosses the separate clocks of the chunk files. Also the decoding of an
// imported media file to 16 kHz mono WAV, and the Base64 conversion the uploads use. The long
// buffer work (the mix and the WAV) runs in the buffer worker; decoding stays with the page's
// audio contexts, which do it off the page's thread.

import { blobInTurns, bufferWork, type BufferWork, type PlacedAudio } from './bufferWork';

export { base64ToBytes, bytesToBase64, encodeWav } from './bufferOps';

export const IMPORT_SAMPLE_RATE = 16_000;
/** Chunks are decoded at the rate they were recorded at: a third of the memory of a 48 kHz copy. */
export const PLAYBACK_SAMPLE_RATE = 16_000;
const CHUNK_RATE = 16_000;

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
  work?: BufferWork;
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
  const work = options.work ?? bufferWork;
  try {
    const decoded: DecodedAudio[] = [];
    for (const chunk of chunks) {
      const bytes = await work.base64ToBytes(await readChunk(typeof chunk === 'string' ? chunk : chunk.id));
      decoded.push(await decoder.decode(bytes.buffer as ArrayBuffer));
    }
    const rate = decoded[0]!.sampleRate;
    const placed = chunks.every((c) => typeof c !== 'string' && c.sample_count > 0);

    let pieces: PlacedAudio[];
    if (placed) {
      pieces = (chunks as ChunkPlacement[]).map((c, i) => ({
        at: Math.round((c.start_monotonic_ns * rate) / 1e9),
        frames: Math.round((c.sample_count * rate) / CHUNK_RATE),
        audio: decoded[i]!,
      }));
    } else {
      let at = 0;
      pieces = decoded.map((audio) => {
        const piece = { at, frames: audio.length, audio };
        at += audio.length;
        return piece;
      });
    }
    const length = Math.max(...pieces.map((p) => p.at + p.frames));
    const blob = await blobInTurns(await work.mixToWav(pieces, length, rate), 'audio/wav');
    return { url: (options.createUrl ?? URL.createObjectURL)(blob), duration: length / rate };
  } finally {
    await closeQuietly(decoder);
  }
}

export interface MonoWav {
  bytes: Uint8Array;
  /** The source's duration in seconds. */
  duration: number;
}

/** Renders decoded audio to one channel at the given rate (resampled and mixed down), in pieces. */
export type MonoRenderer = (audio: DecodedAudio, sampleRate: number) => Promise<Float32Array[]>;

/** Frames rendered by one offline context when the decoded audio is already at the rate. */
const RENDER_SEGMENT_FRAMES = 30 * IMPORT_SAMPLE_RATE;

async function renderMono(audio: AudioBuffer, frames: number, sampleRate: number): Promise<Float32Array> {
  const offline = new OfflineAudioContext(1, frames, sampleRate);
  const source = offline.createBufferSource();
  source.buffer = audio;
  source.connect(offline.destination);
  source.start();
  return (await offline.startRendering()).getChannelData(0);
}

// An offline context allocates its whole output when it is made, on the page's thread: for an
// import of hours that held the page for seconds. Audio decoded at the rate already needs no
// resampling, only the mix of its channels, frame by frame, so it is rendered in pieces of 30
// seconds with the same result; audio at another rate is rendered whole, as resampling needs
// its neighbours.
const pageRenderer: MonoRenderer = async (decoded, sampleRate) => {
  const audio = decoded as AudioBuffer;
  const frames = Math.max(1, Math.ceil(audio.duration * sampleRate));
  if (audio.sampleRate !== sampleRate) return [await renderMono(audio, frames, sampleRate)];
  const pieces: Float32Array[] = [];
  for (let at = 0; at < frames; at += RENDER_SEGMENT_FRAMES) {
    const length = Math.min(RENDER_SEGMENT_FRAMES, frames - at);
    const part = new AudioBuffer({ length, numberOfChannels: audio.numberOfChannels, sampleRate });
    for (let c = 0; c < audio.numberOfChannels; c++) {
      part.copyToChannel(audio.getChannelData(c).subarray(at, at + length), c);
    }
    pieces.push(await renderMono(part, length, sampleRate));
  }
  return pieces;
};

export interface MediaDecodeOptions {
  createDecoder?: DecoderFactory;
  render?: MonoRenderer;
  work?: BufferWork;
}

/** The media file as mono 16-bit WAV at 16 kHz, with its duration in seconds (fractional). */
export async function mediaFileToMonoWav(file: Blob, options: MediaDecodeOptions = {}): Promise<MonoWav> {
  const decoder = (options.createDecoder ?? (() => pageDecoder(IMPORT_SAMPLE_RATE)))();
  try {
    const audio = await decoder.decode(await file.arrayBuffer());
    const rendered = await (options.render ?? pageRenderer)(audio, IMPORT_SAMPLE_RATE);
    let at = 0;
    const pieces = rendered.map((samples) => {
      const piece = { at, frames: samples.length, audio: { numberOfChannels: 1, getChannelData: () => samples } };
      at += samples.length;
      return piece;
    });
    const bytes = await (options.work ?? bufferWork).mixToWav(pieces, at, IMPORT_SAMPLE_RATE);
    return { bytes, duration: audio.duration };
  } finally {
    await closeQuietly(decoder);
  }
}
