// One import attempt, from the chosen file to the meeting the service processes: the duration
// check, the hash, the server import, the upload of the file unchanged, the finalize and, inside
// the desktop shell, the local sealed copy for playback. The steps that need a real media stack
// (the duration and the decoding) can be handed in, so the order and the failures are testable.
import { api } from '../../api';
import { ApiError } from '../../lib/apiError';
import { bridge, isDesktop } from '../../lib/bridge';
import { debugLog } from '../../lib/debug';
import { shell } from '../../lib/shell';
import { mediaFileToMonoWav, type MonoWav } from '../../audio/audioAssemble';
import { bufferWork } from '../../audio/bufferWork';
import {
  IMPORT_SLICE_BYTES,
  MAX_IMPORT_SECONDS,
  METADATA_TIMEOUT_MS,
  choiceFor,
  durationSecondsFor,
  failureCode,
  fileNameOfPath,
  finalizeKey,
  mimeTypeFor,
  progressOf,
  type ImportPhase,
  type ImportRequestKey,
  type PendingImport,
} from './importRules';

export interface ImportInput {
  file: File;
  title: string;
  entityId: string;
}

export interface ImportProgress {
  phase: ImportPhase;
  percent: number;
}

export interface ImportDeps {
  probeDuration(file: File): Promise<number>;
  decode(file: File): Promise<MonoWav>;
  now(): number;
}

export interface ImportResult {
  meetingId: string;
  /** The local copy for playback could not be kept; the service processes the import anyway. */
  localCopyFailed: boolean;
}

/** A failure that ends the attempt before anything is sent: the file's own fault. */
export class ImportRefused extends Error {}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

function pageOrigin(): string {
  return typeof window === 'undefined' ? '' : window.location.origin;
}

/** Loads only the file's metadata in a hidden media element and answers its duration in seconds. */
export function probeMediaDuration(file: File, timeoutMs = METADATA_TIMEOUT_MS): Promise<number> {
  const video = file.type.startsWith('video/') || file.name.toLowerCase().endsWith('.mp4');
  const element = document.createElement(video ? 'video' : 'audio');
  element.preload = 'metadata';
  element.muted = true;
  const url = URL.createObjectURL(file);
  let timer: ReturnType<typeof setTimeout> | undefined;
  return new Promise<number>((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('media_timeout')), timeoutMs);
    element.onloadedmetadata = () => {
      const duration = element.duration;
      if (Number.isFinite(duration) && duration > 0) resolve(duration);
      else reject(new Error('corrupt_media'));
    };
    element.onerror = () => reject(new Error('corrupt_media'));
    element.src = url;
  }).finally(() => {
    clearTimeout(timer);
    element.onloadedmetadata = null;
    element.onerror = null;
    element.removeAttribute('src');
    URL.revokeObjectURL(url);
  });
}

export const pageImportDeps: ImportDeps = {
  probeDuration: (file) => probeMediaDuration(file),
  decode: (file) => mediaFileToMonoWav(file),
  now: () => Date.now(),
};

/** The SHA-256 of the whole file as lowercase hex, read slice by slice and hashed in the buffer worker. */
export function hashFile(file: Blob, onFraction: (fraction: number) => void): Promise<string> {
  return bufferWork.sha256(file, onFraction);
}

/** Reads a path chosen in the native dialog through the shell's asset protocol. */
export async function readChosenPath(path: string): Promise<File> {
  const s = shell();
  if (!s) throw new Error('no desktop shell');
  const response = await fetch(s.convertFileSrc(path));
  if (!response.ok) throw new ApiError({ code: 'upload_failed', status: response.status, retryable: false });
  const blob = await response.blob();
  const name = fileNameOfPath(path);
  const contentType = response.headers.get('content-type')?.split(';')[0]?.trim() ?? '';
  const type = contentType && contentType !== 'application/octet-stream' ? contentType : mimeTypeFor(name);
  return new File([blob], name, { type });
}

function uploadFailure(status: number, detail: string): ApiError {
  return new ApiError({ code: 'upload_failed', status, retryable: status === 0 || status >= 500, detail });
}

async function uploadThroughBuffer(file: File, url: string, headers: Record<string, string>, onFraction: (f: number) => void) {
  const host = hostOf(url);
  debugLog('import_upload_begin', { host, method: 'PUT', size: file.size });
  const bufferId = await bridge.beginHttpUploadBuffer();
  try {
    for (let offset = 0; offset < file.size; offset += IMPORT_SLICE_BYTES) {
      const slice = file.slice(offset, offset + IMPORT_SLICE_BYTES);
      await bridge.appendHttpUploadBuffer(bufferId, await bufferWork.base64(slice));
      onFraction(Math.min(offset + slice.size, file.size) / Math.max(1, file.size));
    }
    const response = await bridge.httpPutUploadBuffer({ bufferId, url, headers });
    debugLog('import_upload_put_status', { status: response.status });
    if (response.status < 200 || response.status > 299) {
      throw uploadFailure(response.status, `status ${response.status} from ${host}: ${(response.body ?? '').slice(0, 200)}`);
    }
  } catch (error) {
    await bridge.discardHttpUploadBuffer(bufferId).catch(() => {});
    throw error;
  }
}

async function uploadWithFetch(file: File, url: string, method: string, headers: Record<string, string>) {
  const host = hostOf(url);
  let response: Response;
  try {
    response = await fetch(url, { method, headers, body: file });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    throw uploadFailure(0, `${message} (${host} from ${pageOrigin()})`);
  }
  debugLog('import_upload_fetch_done', { status: response.status });
  if (response.status < 200 || response.status > 299) throw uploadFailure(response.status, `status ${response.status} from ${host}`);
}

function uploadFromPage(file: File, url: string, method: string, headers: Record<string, string>, onFraction: (f: number) => void) {
  const host = hostOf(url);
  debugLog('import_upload_begin', { host, method, size: file.size });
  let request: XMLHttpRequest;
  try {
    request = new XMLHttpRequest();
    request.open(method, url);
    for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
  } catch {
    return uploadWithFetch(file, url, method, headers);
  }
  return new Promise<void>((resolve, reject) => {
    request.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onFraction(e.loaded / e.total);
    };
    request.onload = () => {
      debugLog('import_upload_xhr_done', { status: request.status });
      if (request.status >= 200 && request.status <= 299) resolve();
      else reject(uploadFailure(request.status, `status ${request.status} from ${host}`));
    };
    request.onerror = () => {
      debugLog('import_upload_xhr_error', { host });
      reject(uploadFailure(0, `${host} from ${pageOrigin()}`));
    };
    try {
      request.send(file);
    } catch {
      uploadWithFetch(file, url, method, headers).then(resolve, reject);
    }
  });
}

async function keepLocalCopy(
  decode: ImportDeps['decode'],
  file: File,
  meetingId: string,
  title: string,
  report: (percent: number) => void,
) {
  const wav = await decode(file);
  report(progressOf.decoded);
  const stagingId = await bridge.beginImportAudioStore();
  const bytes = wav.bytes;
  for (let offset = 0; offset < bytes.length; offset += IMPORT_SLICE_BYTES) {
    await bridge.appendImportAudioStore(stagingId, await bufferWork.base64(bytes.subarray(offset, offset + IMPORT_SLICE_BYTES)));
    report(progressOf.stored(Math.min(offset + IMPORT_SLICE_BYTES, bytes.length), bytes.length));
  }
  await bridge.finishImportAudioStore(stagingId, meetingId, title, Math.max(1, Math.round(wav.duration * 1000)));
}

/**
 * Runs one attempt. `pending` holds the server import an earlier failed attempt left behind and is
 * updated as this one goes, so the caller can hand it to the next attempt. Throws the failure.
 */
export async function runImport(
  input: ImportInput,
  pending: { current: PendingImport | null },
  onProgress: (progress: ImportProgress) => void,
  deps: ImportDeps = pageImportDeps,
): Promise<ImportResult> {
  const { file } = input;
  const desktop = isDesktop();
  const mimeType = mimeTypeFor(file.name, file.type);
  const title = input.title.trim();
  debugLog('import_start', { name: file.name, size: file.size, type: mimeType, origin: pageOrigin() });
  try {
    const duration = await deps.probeDuration(file);
    if (duration > MAX_IMPORT_SECONDS) throw new ImportRefused('meeting_too_long');
    const durationSeconds = durationSecondsFor(duration);

    onProgress({ phase: 'hashing', percent: 0 });
    const digest = await hashFile(file, (f) => onProgress({ phase: 'hashing', percent: progressOf.hashing(f) }));
    debugLog('import_hashed', { sha256: digest.slice(0, 12), duration });

    const key: ImportRequestKey = {
      sha256: digest,
      sizeBytes: file.size,
      filename: file.name,
      mimeType,
      durationSeconds,
      title,
      entityId: input.entityId,
    };
    const left = pending.current;
    const choice = left ? choiceFor(left, key, deps.now()) : 'replace';
    let current: PendingImport;
    if (left && choice !== 'replace') {
      current = left;
    } else {
      if (left && !left.finalizeSent) {
        // The draft of an attempt that never reached its finalize: nothing will ever finish it.
        await api.deleteMeeting(left.record.meeting_id).catch(() => {});
      }
      pending.current = null;
      const record = await api.createImport({
        filename: file.name,
        size_bytes: file.size,
        mime_type: mimeType,
        sha256: digest,
        duration_seconds: durationSeconds,
        ...(title ? { title } : {}),
        ...(input.entityId ? { entity_id: input.entityId } : {}),
      });
      current = { key, record, uploaded: false, finalizeSent: false };
      pending.current = current;
    }
    const record = current.record;
    debugLog('import_created', {
      import_id: record.import_id,
      meeting_id: record.meeting_id,
      host: hostOf(record.upload_url),
      method: record.method,
      headers: Object.keys(record.headers ?? {}),
    });

    if (choice !== 'finalize') {
      onProgress({ phase: 'uploading', percent: progressOf.uploading(0) });
      const onFraction = (f: number) => onProgress({ phase: 'uploading', percent: progressOf.uploading(f) });
      const headers = record.headers ?? {};
      if (desktop && record.method === 'PUT') await uploadThroughBuffer(file, record.upload_url, headers, onFraction);
      else await uploadFromPage(file, record.upload_url, record.method, headers, onFraction);
      current.uploaded = true;
      debugLog('import_upload_ok');
    }

    onProgress({ phase: 'verifying', percent: progressOf.verifying });
    current.finalizeSent = true;
    await api.finalizeImport(record.import_id, {
      duration_seconds: durationSeconds,
      idempotency_key: finalizeKey(record.import_id, digest),
    });
    pending.current = null;
    debugLog('import_finalize_ok');

    let localCopyFailed = false;
    if (desktop) {
      onProgress({ phase: 'saving', percent: progressOf.saving });
      try {
        await keepLocalCopy(deps.decode, file, record.meeting_id, title || file.name, (percent) => onProgress({ phase: 'saving', percent }));
      } catch (error) {
        // The service already processes the import: the meeting only lacks local playback.
        localCopyFailed = true;
        debugLog('import_local_copy_failed', { code: failureCode(error) });
      }
    }
    onProgress({ phase: 'saving', percent: progressOf.done });
    return { meetingId: record.meeting_id, localCopyFailed };
  } catch (error) {
    debugLog('import_failed', {
      code: failureCode(error),
      status: error instanceof ApiError ? error.status : undefined,
      detail: error instanceof ApiError ? error.detail : undefined,
      message: error instanceof Error ? error.message : String(error),
    });
    throw error;
  }
}
