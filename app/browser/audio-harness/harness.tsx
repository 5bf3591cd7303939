// A page for the browser tests of the audio module: it exposes the module's functions and mounts
// the player over a stand-in of the shell that answers from chunk files the test hands in.
import { createRoot } from 'react-dom/client';
import { AudioPlayer } from '../../src/audio/AudioPlayer';
import { assembleChunksToWavUrl, mediaFileToMonoWav, encodeWav, base64ToBytes, bytesToBase64 } from '../../src/audio/audioAssemble';
import { renderMatchesWhole, stereoWav } from './renderCheck';

interface Chunk {
  id: string;
  sequence: number;
  start_monotonic_ns: number;
  sample_count: number;
  base64: string;
}

// Level of each window of a mono 16-bit WAV: the largest absolute sample per `seconds`.
function peaks(wav: Uint8Array, seconds: number) {
  const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
  const rate = view.getUint32(24, true);
  const frames = (wav.length - 44) / 2;
  const step = Math.round(rate * seconds);
  const out: number[] = [];
  for (let start = 0; start < frames; start += step) {
    let peak = 0;
    for (let i = start; i < Math.min(frames, start + step); i++) peak = Math.max(peak, Math.abs(view.getInt16(44 + i * 2, true)));
    out.push(peak / 32768);
  }
  return { rate, frames, peaks: out };
}

const files = new Map<string, string>();

async function assemble(chunks: Chunk[], placed: boolean) {
  for (const c of chunks) files.set(c.id, c.base64);
  const { url, duration } = await assembleChunksToWavUrl(
    async (id) => files.get(id)!,
    placed ? chunks.map(({ id, start_monotonic_ns, sample_count }) => ({ id, start_monotonic_ns, sample_count })) : chunks.map((c) => c.id),
  );
  const wav = new Uint8Array(await (await fetch(url)).arrayBuffer());
  URL.revokeObjectURL(url);
  return { duration, ...peaks(wav, 1) };
}

async function decodeFile(bytes: Uint8Array, type: string) {
  const started = performance.now();
  const { bytes: wav, duration } = await mediaFileToMonoWav(new Blob([bytes as BlobPart], { type }));
  const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
  return { duration, rate: view.getUint32(24, true), frames: (wav.length - 44) / 2, ms: performance.now() - started };
}

// A WAV of a tone, made in the page so that large files need not cross from the test.
function toneWav(seconds: number, rate: number) {
  const samples = new Float32Array(Math.round(seconds * rate));
  for (let i = 0; i < samples.length; i++) samples[i] = 0.3 * Math.sin((2 * Math.PI * 440 * i) / rate);
  return encodeWav(samples, rate);
}

function mountPlayer(chunks: Chunk[], meetingDuration: number) {
  for (const c of chunks) files.set(c.id, c.base64);
  const rows = chunks.map((c) => ({
    id: c.id,
    session_id: 's',
    channel: 'microphone',
    path: '',
    sha256: '',
    state: 'verified',
    sequence: c.sequence,
    start_monotonic_ns: c.start_monotonic_ns,
    sample_count: c.sample_count,
    duration_ms: Math.round(c.sample_count / 16),
    size_bytes: 0,
  }));
  const answer = (command: string, args?: Record<string, unknown>): unknown => {
    if (command === 'local_audio_for_meeting') return rows;
    if (command === 'read_chunk') return files.get(String(args?.chunkId));
    return null;
  };
  const nothing = () => Promise.resolve(() => {});
  (window as unknown as { __TOVELIN__: unknown }).__TOVELIN__ = {
    label: 'main',
    invoke: (command: string, args?: Record<string, unknown>) => Promise.resolve(answer(command, args)),
    listen: nothing,
    emit: () => Promise.resolve(),
  };
  createRoot(document.getElementById('player')!).render(<AudioPlayer meetingId="m" durationSeconds={meetingDuration} />);
}

Object.assign(window, { harness: { assemble, decodeFile, toneWav, mountPlayer, base64ToBytes, bytesToBase64, renderMatchesWhole, stereoWav } });
