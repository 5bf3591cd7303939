// The page's chunk assembly alone, bundled as one classic script that a real-shell test runs
// inside the program's main window (through its test hooks): it assembles a meeting's local
// microphone chunks, read through the program's own commands, and measures the WAV it made.
import { assembleChunksToWavUrl } from '../src/audio/audioAssemble';

interface Row {
  id: string;
  channel: string;
  sequence: number;
  start_monotonic_ns: number;
  sample_count: number;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
const invoke: Invoke = (command, args) =>
  (window as unknown as { __TOVELIN__: { invoke: Invoke } }).__TOVELIN__.invoke(command, args);

// The largest absolute sample of each second of a mono 16-bit WAV.
function peaks(wav: Uint8Array) {
  const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
  const rate = view.getUint32(24, true);
  const frames = (wav.length - 44) / 2;
  const out: number[] = [];
  for (let start = 0; start < frames; start += rate) {
    let peak = 0;
    for (let i = start; i < Math.min(frames, start + rate); i++) peak = Math.max(peak, Math.abs(view.getInt16(44 + i * 2, true)));
    out.push(peak / 32768);
  }
  return { rate, frames, peaks: out };
}

/** Assembles the meeting's microphone chunks, leaving out the given sequences. */
async function assembleLocal(meetingId: string, leaveOut: number[] = []) {
  const rows = ((await invoke('local_audio_for_meeting', { meetingId })) as Row[])
    .filter((r) => r.channel === 'microphone')
    .sort((a, b) => a.sequence - b.sequence);
  const recorded = rows.reduce((n, r) => n + r.sample_count, 0) / 16_000;
  const played = rows.filter((r) => !leaveOut.includes(r.sequence));
  // The page's policy lets no script fetch a blob URL: keep the blob that the URL is made of.
  let made: Blob | undefined;
  const { url, duration } = await assembleChunksToWavUrl(
    async (chunkId) => (await invoke('read_chunk', { chunkId })) as string,
    played.map(({ id, start_monotonic_ns, sample_count }) => ({ id, start_monotonic_ns, sample_count })),
    {
      createUrl: (blob) => {
        made = blob;
        return URL.createObjectURL(blob);
      },
    },
  );
  URL.revokeObjectURL(url);
  const wav = new Uint8Array(await made!.arrayBuffer());
  return {
    duration,
    recorded,
    chunks: rows.map(({ sequence, start_monotonic_ns, sample_count }) => ({ sequence, start_monotonic_ns, sample_count })),
    ...peaks(wav),
  };
}

Object.assign(window, { tovelinAudioProbe: { assembleLocal } });
