// Whether the import's decoding, which renders audio already at 16 kHz in pieces, gives the very
// bytes of one render of the whole file (the way the page did it before), in this engine.
import { encodeWav, mediaFileToMonoWav } from '../../src/audio/audioAssemble';

const RATE = 16_000;

async function wholeRender(bytes: Uint8Array): Promise<Uint8Array> {
  const decoded = await new OfflineAudioContext(1, 1, RATE).decodeAudioData(bytes.slice().buffer);
  const offline = new OfflineAudioContext(1, Math.max(1, Math.ceil(decoded.duration * RATE)), RATE);
  const source = offline.createBufferSource();
  source.buffer = decoded;
  source.connect(offline.destination);
  source.start();
  return encodeWav((await offline.startRendering()).getChannelData(0), RATE);
}

// A stereo WAV of two tones at the rate, long enough for several pieces.
export function stereoWav(seconds: number, rate: number): Uint8Array {
  const frames = Math.round(seconds * rate);
  const out = new Uint8Array(44 + frames * 4);
  const view = new DataView(out.buffer);
  [...'RIFF'].forEach((c, i) => (out[i] = c.charCodeAt(0)));
  view.setUint32(4, 36 + frames * 4, true);
  [...'WAVEfmt '].forEach((c, i) => (out[8 + i] = c.charCodeAt(0)));
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 2, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 4, true);
  view.setUint16(32, 4, true);
  view.setUint16(34, 16, true);
  [...'data'].forEach((c, i) => (out[36 + i] = c.charCodeAt(0)));
  view.setUint32(40, frames * 4, true);
  for (let i = 0; i < frames; i++) {
    view.setInt16(44 + i * 4, Math.round(12_000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
    view.setInt16(46 + i * 4, Math.round(9_000 * Math.sin((2 * Math.PI * 523 * i) / rate + 1)), true);
  }
  return out;
}

export async function renderMatchesWhole(bytes: Uint8Array, type: string) {
  const whole = await wholeRender(bytes);
  const { bytes: pieces } = await mediaFileToMonoWav(new Blob([bytes as BlobPart], { type }));
  let differing = 0;
  for (let i = 0; i < Math.max(whole.length, pieces.length); i++) if (whole[i] !== pieces[i]) differing++;
  return { wholeBytes: whole.length, piecesBytes: pieces.length, differing };
}
