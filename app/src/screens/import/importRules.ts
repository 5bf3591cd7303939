// The rules of importing a media file: which files are taken, how a size reads, what each phase
// shows, which text a failure gets, and when a failed attempt's server import can be used again.
import { he } from '@tovelin/shared-config';
import type { ImportResponse } from '@tovelin/shared-types';
import { isApiError } from '../../lib/apiError';

export const IMPORT_EXTENSIONS = ['mp3', 'm4a', 'wav', 'mp4'] as const;
export const MAX_IMPORT_BYTES = 2_147_483_648;
export const MAX_IMPORT_SECONDS = 10_800;
export const METADATA_TIMEOUT_MS = 20_000;
export const IMPORT_SLICE_BYTES = 524_288;
export const MAX_TITLE_CHARS = 200;
export const FILE_INPUT_ACCEPT = '.mp3,.m4a,.wav,.mp4,audio/mpeg,audio/mp4,audio/wav,video/mp4';
export const DIALOG_FILTER = { name: 'Audio / Video', extensions: [...IMPORT_EXTENSIONS] };
/** A reused upload URL must stay valid at least this long, so the upload does not run into its end. */
export const UPLOAD_URL_MARGIN_MS = 120_000;

const MIME_BY_EXTENSION: Record<string, string> = {
  mp3: 'audio/mpeg',
  m4a: 'audio/mp4',
  wav: 'audio/wav',
  mp4: 'video/mp4',
};

export type ImportPhase = 'idle' | 'hashing' | 'uploading' | 'verifying' | 'saving';

/** The text after the last dot, in lower case ('' without a dot). */
export function fileExtension(name: string): string {
  const at = name.lastIndexOf('.');
  return at < 0 ? '' : name.slice(at + 1).toLowerCase();
}

export function mimeTypeFor(name: string, ownType = ''): string {
  if (ownType) return ownType;
  return MIME_BY_EXTENSION[fileExtension(name)] ?? 'application/octet-stream';
}

/** The error text for a file that cannot be chosen, or null when it is accepted. */
export function refusalOf(file: { name: string; size: number }): string | null {
  if (!(IMPORT_EXTENSIONS as readonly string[]).includes(fileExtension(file.name))) return he.import.errors.unsupported;
  if (file.size > MAX_IMPORT_BYTES) return he.import.errors.tooLarge;
  return null;
}

/** The file name without its last extension: the title a chosen file suggests. */
export function titleFromFileName(name: string): string {
  const at = name.lastIndexOf('.');
  return at > 0 ? name.slice(0, at) : name;
}

/** "12.3 MB", and from 1,024 MB on "1.2 GB". */
export function formatFileSize(bytes: number): string {
  const mb = bytes / 1_048_576;
  if (mb >= 1_024) return `${(mb / 1_024).toFixed(1)} GB`;
  return `${mb.toFixed(1)} MB`;
}

/** The last component of a path, or "import.bin" when it has none. */
export function fileNameOfPath(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? '';
  return last || 'import.bin';
}

export function durationSecondsFor(duration: number): number {
  return Math.max(1, Math.ceil(duration));
}

export function finalizeKey(importId: string, sha256: string): string {
  return `import:${importId}:${sha256.slice(0, 16)}`;
}

export const progressOf = {
  hashing: (fraction: number) => Math.round(Math.min(1, Math.max(0, fraction)) * 15),
  uploading: (fraction: number) => 15 + Math.round(Math.min(1, Math.max(0, fraction)) * 55),
  verifying: 72,
  saving: 78,
  decoded: 88,
  stored: (offset: number, length: number) => 88 + Math.round((length > 0 ? Math.min(1, offset / length) : 1) * 10),
  done: 100,
};

/** The status line of a busy phase. */
export function phaseText(phase: ImportPhase, percent: number): string {
  if (phase === 'verifying') return he.import.verifying;
  if (phase === 'saving') return he.import.savingLocal;
  return he.import.uploading.replace('{percent}', String(percent));
}

/** The code of a failure: the API error's code, else the error's message. */
export function failureCode(error: unknown): string {
  if (isApiError(error)) return error.code;
  if (error instanceof Error) return error.message;
  return String(error);
}

function withDetail(text: string, error: unknown): string {
  const detail = isApiError(error) ? error.detail : undefined;
  return detail ? `${text}\n${detail}` : text;
}

export function importErrorText(error: unknown): string {
  switch (failureCode(error)) {
    case 'file_too_large':
      return he.import.errors.tooLarge;
    case 'meeting_too_long':
      return he.import.errors.tooLong;
    case 'unsupported_media':
      return he.import.errors.unsupported;
    case 'corrupt_media':
    case 'media_timeout':
      return he.import.errors.corrupt;
    case 'offline':
      return withDetail(he.errors.offline, error);
    case 'unauthorized':
      return he.errors.unauthorized;
    default:
      return withDetail(he.import.errors.failed, error);
  }
}

/** What a started import sent to the service; a later attempt compares itself with it. */
export interface ImportRequestKey {
  sha256: string;
  sizeBytes: number;
  filename: string;
  mimeType: string;
  durationSeconds: number;
  title: string;
  entityId: string;
}

export function sameRequest(a: ImportRequestKey, b: ImportRequestKey): boolean {
  return (Object.keys(a) as (keyof ImportRequestKey)[]).every((k) => a[k] === b[k]);
}

/** A server import created by an attempt that did not finish. */
export interface PendingImport {
  key: ImportRequestKey;
  record: ImportResponse;
  /** The file reached the storage: every later step is the finalize. */
  uploaded: boolean;
  /** A finalize was sent; whether the service took it is not known. */
  finalizeSent: boolean;
}

/**
 * What a new attempt does with the import an earlier one left behind:
 * - `upload`: the same request while its upload URL is still valid: upload again and finalize;
 * - `finalize`: the same request whose file is already stored but whose URL ran out: finalize only
 *   (the finalize is idempotent and needs no URL);
 * - `replace`: anything else: create a new import and delete the left-behind draft, unless a
 *   finalize was sent for it, in which case it may already be processing and is left alone.
 */
export type PendingChoice = 'upload' | 'finalize' | 'replace';

export function choiceFor(pending: PendingImport, key: ImportRequestKey, nowMs: number): PendingChoice {
  if (!sameRequest(pending.key, key)) return 'replace';
  const expires = Date.parse(pending.record.expires_at);
  if (Number.isFinite(expires) && expires - nowMs > UPLOAD_URL_MARGIN_MS) return 'upload';
  return pending.uploaded ? 'finalize' : 'replace';
}
