import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { Transcript } from '@tovelin/shared-types';
import { api } from '../../src/api';
import { ApiError } from '../../src/lib/apiError';
import { TranscriptTab } from '../../src/screens/meetings/transcript/TranscriptTab';
import { QuestionsTab } from '../../src/screens/meetings/questions/QuestionsTab';
import { renderScreen } from './render';

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const speaker = (id: string, name: string, token: string) => ({
  id,
  role: 'remote' as const,
  diarization_label: id,
  display_name: name,
  entity_id: null,
  color_token: token,
  sort_order: 0,
  sample_start_ms: null,
  sample_end_ms: null,
});
const segment = (id: string, speakerId: string | null, start: number, end: number, text: string) => ({
  id,
  speaker_id: speakerId,
  start_ms: start,
  end_ms: end,
  text,
  original_text: text,
  is_user_edited: false,
  confidence: null,
});
const transcript: Transcript = {
  meeting_id: 'm-1',
  speakers: [speaker('sp-1', 'נועה', 'speaker-2'), speaker('sp-2', 'אורי', 'not-a-token')],
  segments: [
    segment('g1', 'sp-1', 0, 5000, 'The budget was approved'),
    segment('g2', null, 5000, 9000, 'בלי דובר'),
    segment('g3', 'sp-2', 9000, 15000, 'budget for next year'),
  ],
};

function renderTranscript(currentTime = 0, onSeek = vi.fn()) {
  renderScreen([{ path: '/', element: <TranscriptTab meetingId="m-1" currentTime={currentTime} onSeek={onSeek} /> }], '/');
  return onSeek;
}

describe('the transcript tab', () => {
  it('finds capital letters in small ones, wraps from the last match, and clears', async () => {
    vi.spyOn(api, 'transcript').mockResolvedValue(transcript);
    const user = userEvent.setup();
    renderTranscript();
    const search = await screen.findByRole('searchbox', { name: 'חיפוש בתמלול' });
    await user.type(search, 'BUDGET');
    expect(screen.getByRole('status')).toHaveTextContent('1 מתוך 2');
    await user.click(screen.getByRole('button', { name: 'התוצאה הבאה' }));
    expect(screen.getByRole('status')).toHaveTextContent('2 מתוך 2');
    expect(document.querySelector('[data-segment-id="g3"]')).toHaveClass('segment-match-current');
    await user.click(screen.getByRole('button', { name: 'התוצאה הבאה' }));
    expect(screen.getByRole('status')).toHaveTextContent('1 מתוך 2');
    await user.type(search, 'zzz');
    expect(screen.getByRole('status')).toHaveTextContent('לא נמצאו תוצאות בפגישה הזו.');
    expect(screen.getByRole('button', { name: 'התוצאה הבאה' })).toBeDisabled();
    await user.click(screen.getByRole('button', { name: 'ניקוי חיפוש' }));
    expect(search).toHaveValue('');
  });

  it('shows a segment without a speaker as a dash in the first speaker colour, highlights the playing one and seeks', async () => {
    vi.spyOn(api, 'transcript').mockResolvedValue(transcript);
    const user = userEvent.setup();
    const onSeek = renderTranscript(6);
    const row = (await screen.findByText('בלי דובר')).closest('li')!;
    expect(row).toHaveClass('segment-playing');
    expect(within(row).getByText('—')).toBeInTheDocument();
    expect((row.querySelector('.speaker-dot') as HTMLElement).style.background).toBe('var(--color-speaker-1)');
    const other = document.querySelector('[data-segment-id="g3"] .speaker-dot') as HTMLElement;
    expect(other.style.background).toBe('var(--color-speaker-1)');
    await user.click(within(row).getByRole('button', { name: /ניגון מהנקודה הזו/ }));
    await user.click(within(row).getByRole('button', { name: 'בלי דובר' }));
    expect(onSeek.mock.calls).toStrictEqual([[5], [5]]);
  });

  it('saves a corrected segment and reads the transcript again', async () => {
    const read = vi.spyOn(api, 'transcript').mockResolvedValue(transcript);
    const update = vi.spyOn(api, 'updateSegment').mockResolvedValue(undefined);
    const user = userEvent.setup();
    renderTranscript();
    const row = (await screen.findByText('The budget was approved')).closest('li')!;
    await user.click(within(row).getByRole('button', { name: 'עריכה' }));
    const area = within(row).getByRole('textbox', { name: 'עריכת הטקסט' });
    expect(area).toHaveFocus();
    await user.clear(area);
    await user.type(area, 'התקציב אושר');
    await user.click(within(row).getByRole('button', { name: 'שמירה' }));
    expect(update).toHaveBeenCalledWith('m-1', 'g1', { edited_text: 'התקציב אושר' });
    await waitFor(() => expect(read).toHaveBeenCalledTimes(2));
  });

  it('renames a speaker: the same name keeps save off, a long name counts, a failure says so until the next key', async () => {
    vi.spyOn(api, 'transcript').mockResolvedValue(transcript);
    const update = vi.spyOn(api, 'updateSpeaker').mockRejectedValueOnce(new ApiError({ code: 'internal_error', status: 500, retryable: true }));
    update.mockResolvedValueOnce(undefined);
    const user = userEvent.setup();
    renderTranscript();
    await user.click((await screen.findAllByRole('button', { name: 'שינוי שם הדובר' }))[0]!);
    const dialog = screen.getByRole('dialog', { name: 'שינוי שם הדובר' });
    const field = within(dialog).getByRole('textbox', { name: 'שם הדובר' });
    await waitFor(() => expect(field).toHaveFocus());
    expect(field).toHaveValue('נועה');
    const save = within(dialog).getByRole('button', { name: 'שמירה' });
    await user.type(field, '  ');
    expect(save).toBeDisabled();

    await user.clear(field);
    await user.type(field, 'א'.repeat(75));
    const counter = within(dialog).getByText(/מתוך/);
    expect(counter).toHaveTextContent('75 מתוך 80');
    expect([...counter.querySelectorAll('[dir=ltr]')].map((e) => e.textContent)).toEqual(['75', '80']);
    await user.type(field, 'א'.repeat(6));
    expect(within(dialog).getByRole('alert')).toHaveTextContent('שם הדובר ארוך מדי.');
    expect(save).toBeDisabled();
    await user.clear(field);
    expect(within(dialog).getByRole('alert')).toHaveTextContent('יש להזין שם לדובר.');

    await user.type(field, 'נועה כהן{Enter}');
    expect(update).toHaveBeenLastCalledWith('m-1', 'sp-1', { display_name: 'נועה כהן' });
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('לא הצלחנו לשמור את השם. נסו שוב.');
    await user.type(field, '!');
    expect(within(dialog).queryByRole('alert')).not.toBeInTheDocument();
    await user.click(save);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  });
});

const outputsWith = (suggested: unknown[]) => ({ meeting_id: 'm-1', outputs: [], uncertainties: [], suggested_questions: suggested }) as never;
const answer = (threadId: string) => ({
  thread_id: threadId,
  message: { id: 'msg-a', role: 'assistant', content: 'כן', status: 'complete', created_at: '', sources: [] },
});
const thread = (threadId: string) => ({
  id: threadId,
  meeting_id: 'm-1',
  title: '',
  created_at: '',
  updated_at: '',
  messages: [
    { id: 'msg-u', role: 'user', content: 'מה סוכם?', status: 'complete', created_at: '', sources: [] },
    {
      id: 'msg-a',
      role: 'assistant',
      content: 'התקציב אושר.',
      status: 'complete',
      created_at: '',
      sources: [
        { transcript_segment_id: 'g1', meeting_id: 'm-1', meeting_title: '', start_ms: 65000, end_ms: 70000, speaker_name: 'נועה', quote: 'אושר', rank: 1 },
      ],
    },
  ],
});

function renderQuestions(onOpenSource = vi.fn()) {
  renderScreen([{ path: '/', element: <QuestionsTab meetingId="m-1" durationSeconds={1200} onOpenSource={onOpenSource} /> }], '/');
  return onOpenSource;
}

describe('the questions tab', () => {
  it('reports the fallback chips once, and a chip clicked with text in the box only replaces the text', async () => {
    vi.spyOn(api, 'outputs').mockResolvedValue(outputsWith([]));
    const track = vi.spyOn(api, 'trackEvent').mockResolvedValue(undefined);
    const ask = vi.spyOn(api, 'askMeeting');
    const user = userEvent.setup();
    renderQuestions();
    const chip = await screen.findByRole('button', { name: 'מה חשוב לזכור לפני הפגישה הבאה?' });
    const box = screen.getByRole('textbox', { name: 'שליחת שאלה' });
    await user.type(box, 'טיוטה');
    const shown = track.mock.calls.filter(([event]) => event === 'suggested_question_shown');
    expect(shown).toHaveLength(4);
    expect(shown[3]).toStrictEqual([
      'suggested_question_shown',
      { intent: 'fallback', meeting_duration_bucket: '15-30m', source: 'fallback', was_personalized: false, position_index: 3 },
    ]);
    await user.click(chip);
    expect(box).toHaveValue('מה חשוב לזכור לפני הפגישה הבאה?');
    expect(ask).not.toHaveBeenCalled();
    expect(track).toHaveBeenLastCalledWith('suggested_question_clicked', expect.objectContaining({ source: 'fallback', position_index: 3 }));
  });

  it('answers with sources that open the transcript at their time', async () => {
    vi.spyOn(api, 'outputs').mockResolvedValue(outputsWith([]));
    vi.spyOn(api, 'trackEvent').mockResolvedValue(undefined);
    const ask = vi.spyOn(api, 'askMeeting').mockResolvedValue(answer('11111111-1111-4111-8111-111111111111') as never);
    vi.spyOn(api, 'thread').mockResolvedValue(thread('11111111-1111-4111-8111-111111111111') as never);
    const user = userEvent.setup();
    const onOpenSource = renderQuestions();
    await user.type(await screen.findByRole('textbox', { name: 'שליחת שאלה' }), '  מה סוכם?  ');
    await user.keyboard('{Control>}{Enter}{/Control}');
    expect(ask).toHaveBeenCalledWith('m-1', { question: 'מה סוכם?', idempotency_key: expect.any(String) });
    expect(await screen.findByText('התקציב אושר.')).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'שליחת שאלה' })).toHaveValue('');
    await user.click(screen.getByRole('button', { name: /נועה · 1:05/ }));
    expect(onOpenSource).toHaveBeenCalledWith(65000);
  });

  it('retries a fallback question: with the same key when no answer came, with a new key after an error answer', async () => {
    vi.spyOn(api, 'outputs').mockResolvedValue(outputsWith([]));
    vi.spyOn(api, 'trackEvent').mockResolvedValue(undefined);
    const ask = vi
      .spyOn(api, 'askMeeting')
      .mockRejectedValueOnce(new ApiError({ code: 'offline', status: 0, retryable: true }))
      .mockRejectedValueOnce(new ApiError({ code: 'internal_error', status: 500, retryable: true }))
      .mockResolvedValueOnce(answer('11111111-1111-4111-8111-111111111111') as never);
    vi.spyOn(api, 'thread').mockResolvedValue(thread('11111111-1111-4111-8111-111111111111') as never);
    const user = userEvent.setup();
    renderQuestions();
    await user.click(await screen.findByRole('button', { name: 'אילו החלטות התקבלו ומה עדיין לא הוכרע?' }));
    await user.click(await screen.findByRole('button', { name: 'ניסיון נוסף' }));
    await screen.findByText('לא הצלחנו לענות על השאלה. נסו שוב.');
    await user.click(await screen.findByRole('button', { name: 'ניסיון נוסף' }));
    expect(await screen.findByText('התקציב אושר.')).toBeInTheDocument();

    const requests = ask.mock.calls.map(([, body]) => body);
    expect(requests.map((r) => r.question)).toStrictEqual(Array(3).fill('אילו החלטות התקבלו ומה עדיין לא הוכרע?'));
    expect(requests[1]!.idempotency_key).toBe(requests[0]!.idempotency_key);
    expect(requests[2]!.idempotency_key).not.toBe(requests[1]!.idempotency_key);
  });

  it('an answered question whose thread read fails is read again, never asked again, and keeps its thread', async () => {
    const id = '11111111-1111-4111-8111-111111111111';
    vi.spyOn(api, 'outputs').mockResolvedValue(outputsWith([]));
    vi.spyOn(api, 'trackEvent').mockResolvedValue(undefined);
    const ask = vi.spyOn(api, 'askMeeting').mockResolvedValue(answer(id) as never);
    const read = vi
      .spyOn(api, 'thread')
      .mockRejectedValueOnce(new ApiError({ code: 'internal_error', status: 500, retryable: true }))
      .mockRejectedValueOnce(new ApiError({ code: 'internal_error', status: 500, retryable: true }))
      .mockResolvedValue(thread(id) as never);
    const user = userEvent.setup();
    renderQuestions();
    await user.type(await screen.findByRole('textbox', { name: 'שליחת שאלה' }), 'מה סוכם?');
    await user.click(screen.getByRole('button', { name: 'שליחת שאלה' }));

    // The read's own error, with a retry that reads again; the question is not shown as failed.
    expect(await screen.findByText('משהו השתבש.')).toBeInTheDocument();
    expect(screen.queryByText('לא הצלחנו לענות על השאלה. נסו שוב.')).not.toBeInTheDocument();
    expect(screen.queryByText('שאלו כל שאלה על הפגישה. התשובה תמיד תגיע עם מקורות מהתמלול.')).not.toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'שליחת שאלה' })).toHaveValue('');
    await user.click(screen.getByRole('button', { name: 'ניסיון נוסף' }));
    await waitFor(() => expect(read).toHaveBeenCalledTimes(2));
    expect(await screen.findByText('משהו השתבש.')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'ניסיון נוסף' }));
    expect(await screen.findByText('התקציב אושר.')).toBeInTheDocument();
    expect(screen.queryByText('משהו השתבש.')).not.toBeInTheDocument();
    expect(read).toHaveBeenCalledTimes(3);
    expect(read).toHaveBeenCalledWith(id);
    expect(ask).toHaveBeenCalledTimes(1);

    // The next question goes on in the same thread.
    await user.type(screen.getByRole('textbox', { name: 'שליחת שאלה' }), 'ומה עוד?');
    await user.click(screen.getByRole('button', { name: 'שליחת שאלה' }));
    await waitFor(() => expect(ask).toHaveBeenCalledTimes(2));
    expect(ask).toHaveBeenLastCalledWith('m-1', { question: 'ומה עוד?', idempotency_key: expect.any(String), thread_id: id });
    await waitFor(() => expect(read).toHaveBeenCalledTimes(4));
    expect(await screen.findByText('התקציב אושר.')).toBeInTheDocument();
  });

  it('asks a stored suggestion by its id', async () => {
    const stored = { id: '22222222-2222-4222-8222-222222222222', label: 'מה הוחלט?', intent: 'decisions_status', sort_order: 0, status: 'current', was_personalized: true, generation_version: 'v' };
    vi.spyOn(api, 'outputs').mockResolvedValue(outputsWith([stored]));
    vi.spyOn(api, 'trackEvent').mockResolvedValue(undefined);
    const ask = vi.spyOn(api, 'askMeeting').mockResolvedValue(answer('11111111-1111-4111-8111-111111111111') as never);
    vi.spyOn(api, 'thread').mockResolvedValue(thread('11111111-1111-4111-8111-111111111111') as never);
    const user = userEvent.setup();
    renderQuestions();
    await user.click(await screen.findByRole('button', { name: 'מה הוחלט?' }));
    expect(ask).toHaveBeenCalledWith('m-1', { suggested_question_id: stored.id, idempotency_key: expect.any(String) });
    await act(async () => {});
  });
});
