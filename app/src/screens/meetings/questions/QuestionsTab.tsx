// Questions about the meeting, answered by the service from the transcript with quoted sources.
import { useEffect, useRef, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Loader2, Send } from 'lucide-react';
import { formatTimestamp, he } from '@tovelin/shared-config';
import type { ChatMessage, QuestionRequest } from '@tovelin/shared-types';
import { api } from '../../../api';
import { Button } from '../../../components/ui/Button';
import { ErrorState, LiveRegion, Ltr } from '../../../components/ui/Display';
import { TextArea } from '../../../components/ui/Inputs';
import { queryKeys } from '../../../lib/meetingQueries';
import { v4 } from '../../../lib/uuid';
import { chipKey, meetingDurationBucket, retryRequest, suggestionChips, type SuggestionChip } from './questionRules';

const SCROLL_DELAY_MS = 50;

export interface QuestionsTabProps {
  meetingId: string;
  durationSeconds: number;
  onOpenSource: (startMs: number) => void;
}

function chipProperties(chip: SuggestionChip, durationSeconds: number) {
  return {
    intent: chip.intent,
    meeting_duration_bucket: meetingDurationBucket(durationSeconds),
    source: chip.id !== undefined ? 'stored' : 'fallback',
    was_personalized: chip.personalized,
    position_index: chip.position,
  };
}

function Message({ message, onOpenSource }: { message: ChatMessage; onOpenSource: (startMs: number) => void }) {
  const assistant = message.role === 'assistant';
  return (
    <li className={`chat-message chat-${message.role}`}>
      <span className="chat-author">{assistant ? he.brand.name : he.questions.userLabel}</span>
      <p className="chat-content">{message.content}</p>
      {assistant && message.sources.length > 0 ? (
        <div className="chat-sources">
          <span className="chat-sources-title">{he.questions.sourcesTitle}</span>
          <ul>
            {message.sources.map((s, i) => (
              <li key={`${s.transcript_segment_id}-${i}`}>
                <button type="button" className="chat-source" onClick={() => onOpenSource(s.start_ms)}>
                  <span className="chat-source-head">
                    {s.speaker_name ?? '—'} · <Ltr>{formatTimestamp(s.start_ms)}</Ltr>
                  </span>
                  <span className="chat-source-quote">{s.quote}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </li>
  );
}

export function QuestionsTab({ meetingId, durationSeconds, onOpenSource }: QuestionsTabProps) {
  const client = useQueryClient();
  const outputs = useQuery({ queryKey: queryKeys.outputs(meetingId), queryFn: () => api.outputs(meetingId) });
  const [text, setText] = useState('');
  const [threadId, setThreadId] = useState<string | null>(null);
  const [announce, setAnnounce] = useState('');
  const [pendingSuggestion, setPendingSuggestion] = useState<string | null>(null);
  const [asking, setAsking] = useState<'text' | 'chip' | null>(null);
  const [failure, setFailure] = useState<{ request: QuestionRequest; error: unknown } | null>(null);
  const reported = useRef(new Set<string>());
  const answers = useRef<HTMLOListElement>(null);

  const thread = useQuery({
    queryKey: queryKeys.thread(threadId ?? ''),
    queryFn: () => api.thread(threadId!),
    enabled: threadId !== null,
  });

  const chips = outputs.isPending ? [] : suggestionChips(outputs.data?.suggested_questions, he.questions.suggestions);
  useEffect(() => {
    for (const chip of chips) {
      const key = chipKey(chip);
      if (reported.current.has(key)) continue;
      reported.current.add(key);
      void api.trackEvent('suggested_question_shown', chipProperties(chip, durationSeconds));
    }
  });

  const ask = async (request: QuestionRequest, kind: 'text' | 'chip') => {
    setAsking(kind);
    setFailure(null);
    try {
      let answer;
      try {
        answer = await api.askMeeting(meetingId, request);
      } catch (error) {
        setFailure({ request, error });
        return;
      }
      // From here on the question is answered: a failed read of its thread is the read's own
      // error, shown by the thread query with a retry that reads again, and never a reason to
      // ask the question a second time.
      setThreadId(answer.thread_id);
      setText('');
      setPendingSuggestion(null);
      setAnnounce(he.questions.asking);
      try {
        await client.fetchQuery({ queryKey: queryKeys.thread(answer.thread_id), queryFn: () => api.thread(answer.thread_id), staleTime: 0 });
      } catch {
        return;
      }
      setAnnounce(he.brand.name);
      setTimeout(() => answers.current?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest' }), SCROLL_DELAY_MS);
    } finally {
      setAsking(null);
    }
  };

  const base = (): Pick<QuestionRequest, 'idempotency_key' | 'thread_id'> =>
    threadId !== null ? { idempotency_key: v4(), thread_id: threadId } : { idempotency_key: v4() };

  const askText = (question: string) => void ask({ ...base(), question: question.trim() }, 'text');

  const onChip = (chip: SuggestionChip) => {
    if (asking) return;
    void api.trackEvent('suggested_question_clicked', chipProperties(chip, durationSeconds));
    if (text.trim() !== '') {
      setText(chip.label);
      return;
    }
    if (chip.id !== undefined) {
      setPendingSuggestion(chip.id);
      void ask({ ...base(), suggested_question_id: chip.id }, 'chip');
    } else {
      askText(chip.label);
    }
  };

  const retry = () => {
    if (!failure || asking) return;
    const request = retryRequest(failure.request, failure.error, v4);
    void ask(request, request.suggested_question_id !== undefined ? 'chip' : 'text');
  };

  const messages = thread.data?.messages ?? [];
  const readFailed = threadId !== null && thread.isError && !thread.isFetching;
  return (
    <div className="questions-tab">
      <header className="questions-head">
        <h2 className="section-title">{he.questions.meetingTitle}</h2>
        <p className="page-subtitle">{he.questions.subtitle}</p>
      </header>
      <div className="chips" aria-busy={outputs.isPending || undefined}>
        {outputs.isPending ? (
          <>
            <span className="chips-preparing">{he.questions.preparingSuggestions}</span>
            {[0, 1, 2, 3].map((i) => (
              <span key={i} className="chip skeleton" aria-hidden="true" />
            ))}
          </>
        ) : (
          chips.map((chip) => (
            <button
              key={chipKey(chip)}
              type="button"
              className="chip"
              disabled={asking !== null}
              onClick={() => onChip(chip)}
            >
              {asking === 'chip' && chip.id !== undefined && pendingSuggestion === chip.id ? (
                <Loader2 size={14} className="spin" aria-hidden="true" />
              ) : null}
              {chip.label}
            </button>
          ))
        )}
      </div>
      <div className="question-box">
        <TextArea
          rows={4}
          placeholder={he.questions.placeholder}
          aria-label={he.questions.ask}
          value={text}
          disabled={asking !== null}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              if (text.trim() !== '' && asking === null) askText(text);
            }
          }}
        />
        <div className="question-box-foot">
          <span className="field-hint">{he.questions.shortcutHint}</span>
          <Button
            icon={<Send size={18} />}
            busy={asking === 'text'}
            disabled={text.trim() === '' || asking !== null}
            onClick={() => askText(text)}
          >
            {he.questions.ask}
          </Button>
        </div>
      </div>
      {asking !== null ? (
        <div className="question-busy" role="status">
          <Loader2 size={18} className="spin" aria-hidden="true" /> {he.questions.asking}
        </div>
      ) : null}
      {failure && asking === null ? <ErrorState title={he.questions.failed} onRetry={retry} /> : null}
      {readFailed && asking === null && !failure ? <ErrorState onRetry={() => void thread.refetch()} /> : null}
      {messages.length === 0 && asking === null && !failure && !readFailed && !thread.isFetching ? (
        <p className="questions-empty">{he.questions.emptyThread}</p>
      ) : null}
      {messages.length > 0 ? (
        <ol className="chat-thread" ref={answers}>
          {messages.map((m) => (
            <Message key={m.id} message={m} onOpenSource={onOpenSource} />
          ))}
        </ol>
      ) : null}
      <LiveRegion message={announce} />
    </div>
  );
}
