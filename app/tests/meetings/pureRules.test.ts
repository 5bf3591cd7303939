import { describe, expect, it } from 'vitest';
import { ApiError } from '../../src/lib/apiError';
import { currentStage, stageStates, statusPollInterval } from '../../src/screens/meetings/processingStages';
import { segmentAtTime, stepMatch, transcriptMatches } from '../../src/screens/meetings/transcript/transcriptSearch';
import {
  meetingDurationBucket,
  retryRequest,
  suggestionChips,
} from '../../src/screens/meetings/questions/questionRules';

describe('processing stages', () => {
  it.each([
    ['queued', ['active', 'waiting', 'waiting', 'waiting', 'waiting']],
    ['finalizing', ['active', 'waiting', 'waiting', 'waiting', 'waiting']],
    [undefined, ['active', 'waiting', 'waiting', 'waiting', 'waiting']],
    ['diarizing', ['done', 'done', 'active', 'waiting', 'waiting']],
    ['indexing', ['done', 'done', 'done', 'done', 'active']],
    ['ready', ['done', 'done', 'done', 'done', 'done']],
    ['failed', ['waiting', 'waiting', 'waiting', 'waiting', 'waiting']],
  ])('%s', (status, states) => {
    expect(stageStates(status)).toStrictEqual(states);
  });

  it('polls until ready or failed, also before the first answer', () => {
    expect(currentStage('draft')).toBe('uploading');
    expect([undefined, 'queued', 'summarizing'].map(statusPollInterval)).toStrictEqual([3000, 3000, 3000]);
    expect(['ready', 'failed'].map(statusPollInterval)).toStrictEqual([false, false]);
  });
});

describe('transcript search', () => {
  const segments = [
    { id: 's1', text: 'the Budget for next year', start_ms: 0, end_ms: 4000 },
    { id: 's2', text: 'אין תקציב', start_ms: 4000, end_ms: 9000 },
    { id: 's3', text: 'BUDGET approved', start_ms: 9000, end_ms: 12000 },
  ];

  it('finds the trimmed search in any letter case, in order', () => {
    expect(transcriptMatches(segments, '  BUDGET ')).toStrictEqual(['s1', 's3']);
    expect(transcriptMatches(segments, 'תקציב')).toStrictEqual(['s2']);
    expect(transcriptMatches(segments, '   ')).toStrictEqual([]);
  });

  it('wraps from the last match to the first and back', () => {
    expect(stepMatch(1, 2, 1)).toBe(0);
    expect(stepMatch(0, 2, -1)).toBe(1);
    expect(stepMatch(0, 0, 1)).toBe(0);
  });

  it('takes the segment whose start is at or before the time and whose end is after it', () => {
    expect(segmentAtTime(segments, 4)?.id).toBe('s2');
    expect(segmentAtTime(segments, 3.999)?.id).toBe('s1');
    expect(segmentAtTime(segments, 12)).toBeUndefined();
  });
});

describe('questions', () => {
  it.each([
    [0, '0-5m'],
    [299, '0-5m'],
    [300, '5-15m'],
    [1799, '15-30m'],
    [1800, '30-60m'],
    [3600, '60m+'],
  ])('a meeting of %i seconds is in the bucket %s', (seconds, bucket) => {
    expect(meetingDurationBucket(seconds)).toBe(bucket);
  });

  it('offers at most four stored suggestions, else the fallbacks without ids', () => {
    const stored = [1, 2, 3, 4, 5].map((i) => ({
      id: `q${i}`,
      label: `שאלה ${i}`,
      intent: 'exact_details' as const,
      sort_order: i,
      status: 'current' as const,
      was_personalized: i === 1,
      generation_version: 'v1',
    }));
    expect(suggestionChips(stored, []).map((c) => c.id)).toStrictEqual(['q1', 'q2', 'q3', 'q4']);
    expect(suggestionChips([], ['א', 'ב'])).toStrictEqual([
      { label: 'א', intent: 'fallback', position: 0, personalized: false },
      { label: 'ב', intent: 'fallback', position: 1, personalized: false },
    ]);
  });

  it('retries with the same key when no answer came back and with a new key after an error answer', () => {
    const last = { question: 'מה סוכם?', idempotency_key: 'key-1-abcdef', thread_id: 't-1' };
    const fresh = () => 'key-2-abcdef';
    expect(retryRequest(last, new ApiError({ code: 'offline', status: 0, retryable: true }), fresh)).toStrictEqual(last);
    expect(retryRequest(last, new TypeError('failed to fetch'), fresh)).toStrictEqual(last);
    expect(retryRequest(last, new ApiError({ code: 'internal_error', status: 500, retryable: true }), fresh)).toStrictEqual({
      ...last,
      idempotency_key: 'key-2-abcdef',
    });
  });
});
