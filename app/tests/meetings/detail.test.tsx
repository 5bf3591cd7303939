import { afterEach, describe, expect, it, vi } from 'vitest';
import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { MeetingOutputs } from '@tovelin/shared-types';
import { api } from '../../src/api';
import { ApiError } from '../../src/lib/apiError';
import { MeetingDetailScreen } from '../../src/screens/meetings/detail/MeetingDetailScreen';
import { installStandInShell } from '../support/standInShell';
import { meeting, uuid } from './fixtures';
import { renderScreen } from './render';

afterEach(() => vi.restoreAllMocks());

const location = () => screen.getByTestId('location').textContent;
const at = (id: string) => renderScreen([{ path: '/meetings/:id', element: <MeetingDetailScreen /> }], `/meetings/${id}`);

function outputs(over: Partial<MeetingOutputs> = {}): MeetingOutputs {
  const output = (type: MeetingOutputs['outputs'][number]['output_type'], content: string) => ({
    id: uuid(),
    output_type: type,
    content_markdown: content,
    source_segment_ids: [],
    status: 'current' as const,
    is_user_edited: false,
    generation_version: 'v1',
    updated_at: '2026-12-10T09:00:00.000Z',
  });
  return {
    meeting_id: 'm',
    outputs: [output('short_summary', 'שורה ראשונה\nשורה שנייה <img src=x onerror="window.__hit=1">'), output('next_steps', '')],
    uncertainties: [{ text: 'לא ברור מי אחראי', source_segment_ids: [] }],
    suggested_questions: [],
    ...over,
  };
}

describe('opening a meeting', () => {
  it('shows a meeting that is not there as not found, without a retry', async () => {
    vi.spyOn(api, 'getMeeting').mockRejectedValue(new ApiError({ code: 'not_found', status: 404, retryable: false }));
    at('gone');
    expect(await screen.findByText('הפגישה לא נמצאה.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'ניסיון נוסף' })).not.toBeInTheDocument();
  });

  it('shows only the busy dialog for a meeting in processing, and its first button goes to the list', async () => {
    const m = meeting({ status: 'transcribing' });
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    const user = userEvent.setup();
    at(m.id);
    const dialog = await screen.findByRole('dialog', { name: 'העיבוד עדיין בעיצומו' });
    expect(screen.queryByRole('tablist')).not.toBeInTheDocument();
    await user.click(within(dialog).getByRole('button', { name: 'הבנתי' }));
    expect(location()).toBe('/meetings');
  });

  it('sends a failed meeting to its processing screen', async () => {
    const m = meeting({ status: 'failed' });
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    at(m.id);
    await waitFor(() => expect(location()).toBe(`/processing/${m.id}`));
  });

  it('shows a recording meeting on the not-ready card, with export disabled and no tabs', async () => {
    const m = meeting({ status: 'recording' });
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    at(m.id);
    expect(await screen.findByText('הפגישה עדיין מקליטה. נציג את התמלול והסיכום ברגע שהם יהיו מוכנים.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'ייצוא' })).toBeDisabled();
    expect(screen.queryByRole('tablist')).not.toBeInTheDocument();
  });
});

describe('a ready meeting', () => {
  it('shows summaries as plain text with their line breaks, never as markup', async () => {
    const m = meeting({ title: 'סקירה' });
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    vi.spyOn(api, 'outputs').mockResolvedValue(outputs());
    at(m.id);
    const body = await screen.findByText(/שורה ראשונה/);
    expect(body.textContent).toBe('שורה ראשונה\nשורה שנייה <img src=x onerror="window.__hit=1">');
    expect(document.querySelector('.tab-panel img')).toBeNull();
    expect(screen.getByText('צעדים להמשך הם טקסט בלבד — Tovelin לא מנהלת משימות.')).toBeInTheDocument();
    expect(screen.getByText('לא ברור מי אחראי')).toBeInTheDocument();
  });

  it('moves between tabs with right-to-left arrow keys, Home and End, without wrapping', async () => {
    const m = meeting();
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    vi.spyOn(api, 'outputs').mockResolvedValue(outputs());
    vi.spyOn(api, 'transcript').mockResolvedValue({ meeting_id: m.id, speakers: [], segments: [] });
    const user = userEvent.setup();
    at(m.id);
    const summary = await screen.findByRole('tab', { name: 'סיכום' });
    expect(summary).toHaveAttribute('tabindex', '0');
    expect(screen.getByRole('tab', { name: 'תמלול' })).toHaveAttribute('tabindex', '-1');
    summary.focus();
    await user.keyboard('{ArrowRight}');
    expect(summary).toHaveFocus();
    await user.keyboard('{ArrowLeft}');
    expect(screen.getByRole('tab', { name: 'תמלול' })).toHaveFocus();
    expect(screen.getByRole('tab', { name: 'תמלול' })).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('{End}');
    expect(screen.getByRole('tab', { name: 'שאלות' })).toHaveFocus();
    await user.keyboard('{ArrowLeft}');
    expect(screen.getByRole('tab', { name: 'שאלות' })).toHaveFocus();
    await user.keyboard('{Home}');
    expect(summary).toHaveFocus();
  });

  it('regenerates a summary from its menu and saves an edit', async () => {
    const m = meeting();
    const data = outputs();
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    const read = vi.spyOn(api, 'outputs').mockResolvedValue(data);
    const regenerate = vi.spyOn(api, 'regenerateOutput').mockResolvedValue(undefined);
    const update = vi.spyOn(api, 'updateOutput').mockResolvedValue(undefined);
    const user = userEvent.setup();
    at(m.id);
    await screen.findByText(/שורה ראשונה/);
    const card = screen.getByRole('heading', { name: 'סיכום קצר' }).closest('article')!;
    await user.click(within(card).getByRole('button', { name: 'יצירה מחדש' }));
    await user.click(screen.getByRole('menuitem', { name: 'יצירת גרסה קצרה יותר' }));
    expect(regenerate).toHaveBeenCalledWith(m.id, 'short_summary', { variant: 'shorter' });
    await waitFor(() => expect(read).toHaveBeenCalledTimes(2));

    await user.click(within(card).getByRole('button', { name: 'עריכה' }));
    const area = within(card).getByRole('textbox');
    expect(area).toHaveFocus();
    await user.clear(area);
    await user.type(area, 'סיכום חדש');
    await user.click(within(card).getByRole('button', { name: 'שמירת העריכה' }));
    expect(update).toHaveBeenCalledWith(m.id, data.outputs[0]!.id, { content_markdown: 'סיכום חדש' });
    await waitFor(() => expect(within(card).queryByRole('textbox')).not.toBeInTheDocument());
  });

  it('offers to update summaries that speaker names made stale', async () => {
    const m = meeting();
    const data = outputs();
    data.outputs[0] = { ...data.outputs[0]!, status: 'stale' };
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    const read = vi.spyOn(api, 'outputs').mockResolvedValue(data);
    const all = vi.spyOn(api, 'regenerateAll').mockResolvedValue(outputs());
    const user = userEvent.setup();
    at(m.id);
    expect(await screen.findByText('שמות הדוברים השתנו. אפשר ליצור את הסיכום מחדש.')).toBeInTheDocument();
    expect(screen.getByText('לא מעודכן')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'עדכון הסיכומים' }));
    expect(all).toHaveBeenCalledWith(m.id);
    await waitFor(() => expect(read).toHaveBeenCalledTimes(2));
  });

  it('renames the meeting with the trimmed title', async () => {
    const m = meeting({ title: 'ישן' });
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    vi.spyOn(api, 'outputs').mockResolvedValue(outputs());
    const update = vi.spyOn(api, 'updateMeeting').mockResolvedValue({ ...m, title: 'חדש' });
    const user = userEvent.setup();
    at(m.id);
    await user.click(await screen.findByRole('button', { name: 'שינוי שם הפגישה' }));
    const dialog = screen.getByRole('dialog', { name: 'שינוי שם הפגישה' });
    const field = within(dialog).getByRole('textbox', { name: 'שם הפגישה' });
    expect(field).toHaveValue('ישן');
    await user.clear(field);
    await user.type(field, '  חדש  ');
    await user.click(within(dialog).getByRole('button', { name: 'שמירה' }));
    expect(update).toHaveBeenCalledWith(m.id, { title: 'חדש' });
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  });
});

describe('export', () => {
  const job = (over: object) => ({ id: uuid(), status: 'ready', format: 'docx', download_url: 'https://files.example/x', filename: 'פגישה.docx', expires_at: null, ...over });

  async function openExport() {
    const m = meeting();
    vi.spyOn(api, 'getMeeting').mockResolvedValue(m);
    vi.spyOn(api, 'outputs').mockResolvedValue(outputs());
    const user = userEvent.setup();
    at(m.id);
    await user.click(await screen.findByRole('button', { name: 'ייצוא' }));
    return { m, user, dialog: screen.getByRole('dialog', { name: 'ייצוא הפגישה' }) };
  }

  it('saves through the native save dialog and says so', async () => {
    const shell = installStandInShell('main', { save_export_download: () => true });
    const create = vi.spyOn(api, 'createExport').mockResolvedValue(job({}) as never);
    const { m, user, dialog } = await openExport();
    await user.selectOptions(within(dialog).getByRole('combobox', { name: 'פורמט' }), 'srt');
    await user.click(within(dialog).getByRole('button', { name: 'ייצוא' }));
    expect(create).toHaveBeenCalledWith(m.id, { format: 'srt' });
    expect(await screen.findByText('הקובץ נשמר.')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(shell.commands('save_export_download')[0]!.args).toStrictEqual({
      url: 'https://files.example/x',
      defaultFilename: 'פגישה.docx',
    });
  });

  it('stays open without a message when the save dialog is cancelled', async () => {
    installStandInShell('main', { save_export_download: () => false });
    vi.spyOn(api, 'createExport').mockResolvedValue(job({}) as never);
    const { user, dialog } = await openExport();
    await user.click(within(dialog).getByRole('button', { name: 'ייצוא' }));
    await waitFor(() => expect(within(dialog).getByRole('button', { name: 'ייצוא' })).toBeEnabled());
    expect(screen.getByRole('dialog', { name: 'ייצוא הפגישה' })).toBeInTheDocument();
    expect(within(dialog).queryByRole('alert')).not.toBeInTheDocument();
  });

  it('shows its alert for an answer without a file name', async () => {
    const shell = installStandInShell('main', { save_export_download: () => true });
    vi.spyOn(api, 'createExport').mockResolvedValue(job({ filename: null }) as never);
    const { user, dialog } = await openExport();
    await user.click(within(dialog).getByRole('button', { name: 'ייצוא' }));
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('נסו שוב. אם זה חוזר, פנו אלינו.');
    expect(shell.commands('save_export_download')).toHaveLength(0);
  });
});
