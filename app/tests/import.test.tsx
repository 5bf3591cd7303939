import { afterEach, describe, expect, it, vi } from 'vitest';
import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import type { ImportResponse } from '@tovelin/shared-types';
import { api } from '../src/api';
import { ApiError } from '../src/lib/apiError';
import { ImportScreen } from '../src/screens/import/ImportScreen';
import { ImportNoticeToast, useImportNotice } from '../src/screens/import/importNotice';
import type { ImportDeps } from '../src/screens/import/importFlow';
import { hashFile } from '../src/screens/import/importFlow';
import {
  IMPORT_SLICE_BYTES,
  choiceFor,
  fileNameOfPath,
  formatFileSize,
  importErrorText,
  mimeTypeFor,
  refusalOf,
  titleFromFileName,
  type ImportRequestKey,
  type PendingImport,
} from '../src/screens/import/importRules';
import { installStandInShell, type StandIn } from './support/standInShell';
import { renderScreen } from './meetings/render';

afterEach(() => {
  delete window.__TOVELIN__;
  vi.restoreAllMocks();
  useImportNotice.getState().clear();
});

describe('which files are taken', () => {
  it.each<[string, number, string | null]>([
    ['talk.mp3', 10, null],
    ['TALK.M4A', 10, null],
    ['a.b.wav', 10, null],
    ['video.mp4', 2_147_483_648, null],
    ['talk.ogg', 10, 'סוג הקובץ אינו נתמך. אפשר MP3, M4A, WAV או MP4.'],
    ['talk.opus', 10, 'סוג הקובץ אינו נתמך. אפשר MP3, M4A, WAV או MP4.'],
    ['mp3', 10, 'סוג הקובץ אינו נתמך. אפשר MP3, M4A, WAV או MP4.'],
    ['huge.wav', 2_147_483_649, 'הקובץ גדול מ-2GB.'],
  ])('%s of %d bytes → %s', (name, size, refusal) => {
    expect(refusalOf({ name, size })).toBe(refusal);
  });

  it('types, titles, sizes and path names', () => {
    expect(mimeTypeFor('a.MP3')).toBe('audio/mpeg');
    expect(mimeTypeFor('a.m4a')).toBe('audio/mp4');
    expect(mimeTypeFor('a.wav')).toBe('audio/wav');
    expect(mimeTypeFor('a.mp4')).toBe('video/mp4');
    expect(mimeTypeFor('a.xyz')).toBe('application/octet-stream');
    expect(mimeTypeFor('a.wav', 'audio/x-wav')).toBe('audio/x-wav');
    expect(titleFromFileName('board.meeting.mp3')).toBe('board.meeting');
    expect(titleFromFileName('.wav')).toBe('.wav');
    expect(formatFileSize(5_347_737)).toBe('5.1 MB');
    expect(formatFileSize(1_073_741_824)).toBe('1.0 GB');
    expect(formatFileSize(1_610_612_736)).toBe('1.5 GB');
    expect(fileNameOfPath('/home/dana/רשומות/talk.mp3')).toBe('talk.mp3');
    expect(fileNameOfPath('/home/dana/')).toBe('import.bin');
  });
});

describe('failure texts', () => {
  it.each<[string, unknown, string]>([
    ['too large', new ApiError({ code: 'file_too_large', status: 413, retryable: false }), 'הקובץ גדול מ-2GB.'],
    ['too long', new Error('meeting_too_long'), 'הקובץ ארוך מ-3 שעות.'],
    ['unsupported', new ApiError({ code: 'unsupported_media', status: 415, retryable: false }), 'סוג הקובץ אינו נתמך. אפשר MP3, M4A, WAV או MP4.'],
    ['corrupt', new Error('corrupt_media'), 'הקובץ פגום או שאין בו ערוץ אודיו.'],
    ['timeout', new Error('media_timeout'), 'הקובץ פגום או שאין בו ערוץ אודיו.'],
    ['offline with detail', new ApiError({ code: 'offline', status: 0, retryable: true, detail: 'no route' }), 'אין חיבור לאינטרנט\nno route'],
    ['unauthorized', new ApiError({ code: 'unauthorized', status: 401, retryable: false }), 'צריך להתחבר מחדש.'],
    ['upload failed', new ApiError({ code: 'upload_failed', status: 403, retryable: false, detail: 'status 403 from s' }), 'ההעלאה נכשלה.\nstatus 403 from s'],
    ['anything else', new Error('boom'), 'ההעלאה נכשלה.'],
  ])('%s', (_name, error, text) => {
    expect(importErrorText(error)).toBe(text);
  });
});

describe('a left-behind import on the next attempt', () => {
  const key: ImportRequestKey = {
    sha256: 'ab'.repeat(32),
    sizeBytes: 100,
    filename: 'talk.mp3',
    mimeType: 'audio/mpeg',
    durationSeconds: 600,
    title: 'talk',
    entityId: '',
  };
  const now = Date.parse('2026-05-01T10:00:00Z');
  const left = (expiresAt: string, uploaded = false): PendingImport => ({
    key,
    record: { expires_at: expiresAt } as ImportResponse,
    uploaded,
    finalizeSent: uploaded,
  });
  it.each<[string, PendingImport, ImportRequestKey, string]>([
    ['same request, URL valid for 10 more minutes', left('2026-05-01T10:10:00Z'), key, 'upload'],
    ['same request, URL about to run out', left('2026-05-01T10:01:00Z'), key, 'replace'],
    ['same request, URL ran out after the upload', left('2026-05-01T09:00:00Z', true), key, 'finalize'],
    ['another title', left('2026-05-01T10:10:00Z'), { ...key, title: 'other' }, 'replace'],
    ['another file', left('2026-05-01T10:10:00Z'), { ...key, sha256: 'cd'.repeat(32) }, 'replace'],
  ])('%s → %s', (_name, pending, next, choice) => {
    expect(choiceFor(pending, next, now)).toBe(choice);
  });
});

it('hashes a file as a stream, and an empty file as complete', async () => {
  const bytes = new Uint8Array(300_000).map((_, i) => i % 251);
  const fractions: number[] = [];
  expect(await hashFile(new Blob([bytes]), (f) => fractions.push(f))).toBe(bytesToHex(sha256(bytes)));
  expect(fractions.at(-1)).toBe(1);
  const empty: number[] = [];
  expect(await hashFile(new Blob([]), (f) => empty.push(f))).toBe(bytesToHex(sha256(new Uint8Array(0))));
  expect(empty).toEqual([1]);
});

// The screen, inside the desktop shell, against a recording shell and the API spied on.
const MEETING = '11111111-1111-4111-8111-111111111111';
const record = (n: number, expiresInMs = 15 * 60_000): ImportResponse => ({
  import_id: `2222222${n}-2222-4222-8222-222222222222`,
  meeting_id: n === 1 ? MEETING : `3333333${n}-3333-4333-8333-333333333333`,
  upload_url: `https://storage.tovelin.test/o/imports/${n}?method=PUT`,
  method: 'PUT',
  headers: { 'Content-Type': 'audio/mpeg' },
  object_key: `imports/${n}`,
  expires_at: new Date(Date.now() + expiresInMs).toISOString(),
});

const fileBytes = new Uint8Array(IMPORT_SLICE_BYTES + 1000).map((_, i) => i % 199);

function deps(overrides: Partial<ImportDeps> = {}): ImportDeps {
  return {
    probeDuration: async () => 600.2,
    decode: async () => ({ bytes: new Uint8Array(IMPORT_SLICE_BYTES * 2 + 10), duration: 600.25 }),
    now: () => Date.now(),
    ...overrides,
  };
}

function desktopShell(handlers: Parameters<typeof installStandInShell>[1] = {}): StandIn {
  const stand = installStandInShell('main', {
    begin_http_upload_buffer: () => 'buf-1',
    http_put_upload_buffer: () => ({ status: 200, headers: {}, body: '' }),
    begin_import_audio_store: () => 'stage-1',
    ...handlers,
  });
  stand.shell.dialog.open = async () => '/home/dana/רשומות/board talk.mp3';
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) => {
    expect(String(input)).toBe(stand.shell.convertFileSrc('/home/dana/רשומות/board talk.mp3'));
    // The page's own Blob (jsdom's), as a browser's response gives.
    return { ok: true, status: 200, headers: new Headers({ 'content-type': 'audio/mpeg' }), blob: async () => new Blob([fileBytes]) } as Response;
  });
  vi.spyOn(api, 'listEntities').mockResolvedValue([{ id: '44444444-4444-4444-8444-444444444444', name: 'אקמה', type: 'company' }] as never);
  return stand;
}

function renderImport(d = deps()) {
  return renderScreen(
    [
      { path: '/import', element: <><ImportScreen deps={d} /><ImportNoticeToast /></> },
      { path: '/processing/:id', element: <ImportNoticeToast /> },
    ],
    '/import',
  );
}

async function chooseAndStart(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole('button', { name: /גררו קובץ לכאן/ }));
  expect(await screen.findByText('board talk.mp3')).toBeInTheDocument();
  await user.click(screen.getByRole('button', { name: 'התחלת ייבוא' }));
}

describe('the import screen in the desktop shell', () => {
  it('uploads the file through an upload buffer, finalizes, keeps the local copy and goes to processing', async () => {
    const stand = desktopShell();
    const create = vi.spyOn(api, 'createImport').mockResolvedValue(record(1));
    const finalize = vi.spyOn(api, 'finalizeImport').mockResolvedValue({} as never);
    const user = userEvent.setup();
    renderImport();

    await chooseAndStart(user);
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent(`/processing/${MEETING}`));

    const digest = bytesToHex(sha256(fileBytes));
    expect(create).toHaveBeenCalledWith({
      filename: 'board talk.mp3',
      size_bytes: fileBytes.length,
      mime_type: 'audio/mpeg',
      sha256: digest,
      duration_seconds: 601,
      title: 'board talk',
    });
    const appended = stand.commands('append_http_upload_buffer');
    expect(appended).toHaveLength(2);
    expect(stand.commands('http_put_upload_buffer')[0]!.args).toEqual({
      request: { bufferId: 'buf-1', url: record(1).upload_url, headers: { 'Content-Type': 'audio/mpeg' } },
    });
    expect(finalize).toHaveBeenCalledWith(record(1).import_id, {
      duration_seconds: 601,
      idempotency_key: `import:${record(1).import_id}:${digest.slice(0, 16)}`,
    });
    expect(stand.commands('append_import_audio_store')).toHaveLength(3);
    expect(stand.commands('finish_import_audio_store')[0]!.args).toEqual({
      stagingId: 'stage-1',
      meetingId: MEETING,
      title: 'board talk',
      durationMs: 600_250,
    });
    expect(stand.commands('discard_http_upload_buffer')).toHaveLength(0);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('goes on to processing with a warning when the local copy fails after the finalize', async () => {
    const stand = desktopShell({
      finish_import_audio_store: () => {
        throw { code: 'storage_failure', hint: null };
      },
    });
    const create = vi.spyOn(api, 'createImport').mockResolvedValue(record(1));
    vi.spyOn(api, 'finalizeImport').mockResolvedValue({} as never);
    const user = userEvent.setup();
    renderImport();

    await chooseAndStart(user);
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent(`/processing/${MEETING}`));
    expect(await screen.findByRole('alert')).toHaveTextContent('לא נשמר ממנו העתק מקומי');
    expect(create).toHaveBeenCalledTimes(1);
    expect(stand.commands('finish_import_audio_store')).toHaveLength(1);
  });

  it('after a failed upload shows the status, leaves no buffer, and the retry reuses the import', async () => {
    let putStatus = 503;
    const stand = desktopShell({ http_put_upload_buffer: () => ({ status: putStatus, headers: {}, body: 'busy' }) });
    const create = vi.spyOn(api, 'createImport').mockResolvedValue(record(1));
    const remove = vi.spyOn(api, 'deleteMeeting').mockResolvedValue({} as never);
    vi.spyOn(api, 'finalizeImport').mockResolvedValue({} as never);
    const user = userEvent.setup();
    renderImport();

    await chooseAndStart(user);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('ההעלאה נכשלה.\nstatus 503 from storage.tovelin.test: busy');
    expect(stand.commands('discard_http_upload_buffer').map((c) => c.args)).toEqual([{ bufferId: 'buf-1' }]);
    expect(screen.getByText('board talk.mp3')).toBeInTheDocument();
    expect(screen.getByRole('textbox')).toHaveValue('board talk');

    putStatus = 200;
    await user.click(screen.getByRole('button', { name: 'התחלת ייבוא' }));
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent(`/processing/${MEETING}`));
    expect(create).toHaveBeenCalledTimes(1);
    expect(remove).not.toHaveBeenCalled();
  });

  it('deletes the left-behind draft when its upload URL ran out, and creates a new import', async () => {
    let putStatus = 500;
    desktopShell({ http_put_upload_buffer: () => ({ status: putStatus, headers: {}, body: '' }) });
    const create = vi
      .spyOn(api, 'createImport')
      .mockResolvedValueOnce(record(2, 30_000))
      .mockResolvedValueOnce(record(1));
    const remove = vi.spyOn(api, 'deleteMeeting').mockResolvedValue({} as never);
    vi.spyOn(api, 'finalizeImport').mockResolvedValue({} as never);
    const user = userEvent.setup();
    renderImport();

    await chooseAndStart(user);
    await screen.findByRole('alert');
    putStatus = 200;
    await user.click(screen.getByRole('button', { name: 'התחלת ייבוא' }));
    await waitFor(() => expect(screen.getByTestId('location')).toHaveTextContent(`/processing/${MEETING}`));
    expect(create).toHaveBeenCalledTimes(2);
    expect(remove).toHaveBeenCalledWith(record(2).meeting_id);
  });

  it('refuses a file over three hours before anything is sent', async () => {
    desktopShell();
    const create = vi.spyOn(api, 'createImport');
    const user = userEvent.setup();
    renderImport(deps({ probeDuration: async () => 10_800.5 }));

    await chooseAndStart(user);
    expect(await screen.findByRole('alert')).toHaveTextContent('הקובץ ארוך מ-3 שעות.');
    expect(create).not.toHaveBeenCalled();
  });

  it('keeps the previous choice when a refused file is chosen, and offers the page chooser when the dialog fails', async () => {
    const stand = desktopShell();
    const user = userEvent.setup();
    renderImport();
    await user.click(screen.getByRole('button', { name: /גררו קובץ לכאן/ }));
    expect(await screen.findByText('board talk.mp3')).toBeInTheDocument();

    stand.shell.dialog.open = async () => '/tmp/talk.ogg';
    vi.mocked(globalThis.fetch).mockResolvedValue({ ok: true, status: 200, headers: new Headers(), blob: async () => new Blob(['x']) } as Response);
    await user.click(screen.getByRole('button', { name: /board talk\.mp3/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('סוג הקובץ אינו נתמך');
    expect(screen.getByText('board talk.mp3')).toBeInTheDocument();

    stand.shell.dialog.open = () => Promise.reject(new Error('no portal'));
    await user.click(screen.getByRole('button', { name: /board talk\.mp3/ }));
    const input = screen.getByTestId('import-file-input') as HTMLInputElement;
    const opened = vi.spyOn(input, 'click');
    await user.click(await screen.findByRole('button', { name: 'בחירת קובץ' }));
    expect(opened).toHaveBeenCalledTimes(1);

    await user.upload(input, new File([new Uint8Array(10)], 'other.wav', { type: 'audio/wav' }));
    expect(await screen.findByText('other.wav')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'בחירת קובץ' })).toBeNull();
    expect(input.value).toBe('');
  });
});
