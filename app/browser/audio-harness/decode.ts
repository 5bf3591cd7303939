// The import decoding alone, bundled as one classic script so that a test can run it inside a
// page it does not serve (the desktop shell's own window, through its test hooks).
import { mediaFileToMonoWav, base64ToBytes } from '../../src/audio/audioAssemble';

async function decodeBase64(text: string, type: string) {
  const started = performance.now();
  const { bytes, duration } = await mediaFileToMonoWav(new Blob([base64ToBytes(text) as BlobPart], { type }));
  return { duration, wavBytes: bytes.length, ms: Math.round(performance.now() - started) };
}

Object.assign(window, { tovelinDecode: { decodeBase64 } });
