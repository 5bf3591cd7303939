// Suggestion chips, their report bucket, and the retry of a failed question.
import type { QuestionRequest, SuggestedQuestion } from '@tovelin/shared-types';
import { isApiError } from '../../../lib/apiError';

export const MAX_CHIPS = 4;

export interface SuggestionChip {
  id?: string;
  label: string;
  intent: string;
  position: number;
  personalized: boolean;
}

/** The first four stored suggestions, or the fallback questions when there are none. */
export function suggestionChips(stored: readonly SuggestedQuestion[] | undefined, fallback: readonly string[]): SuggestionChip[] {
  if (stored && stored.length > 0) {
    return stored.slice(0, MAX_CHIPS).map((q) => ({
      id: q.id,
      label: q.label,
      intent: q.intent,
      position: q.sort_order,
      personalized: q.was_personalized,
    }));
  }
  return fallback.slice(0, MAX_CHIPS).map((label, i) => ({ label, intent: 'fallback', position: i, personalized: false }));
}

export function meetingDurationBucket(durationSeconds: number): string {
  const minutes = durationSeconds / 60;
  if (minutes < 5) return '0-5m';
  if (minutes < 15) return '5-15m';
  if (minutes < 30) return '15-30m';
  if (minutes < 60) return '30-60m';
  return '60m+';
}

export function chipKey(chip: SuggestionChip): string {
  return `${chip.intent}#${chip.position}`;
}

/** True when the request may have reached the service but no answer came back. */
export function noAnswerCameBack(error: unknown): boolean {
  return isApiError(error) ? error.isOffline : true;
}

/**
 * The request that retries a failed one. Without an answer the service may already be working on
 * it, so the retry carries the same idempotency key and is never answered twice; after an error
 * answer it is a new attempt with a new key.
 */
export function retryRequest(last: QuestionRequest, error: unknown, newKey: () => string): QuestionRequest {
  return noAnswerCameBack(error) ? last : { ...last, idempotency_key: newKey() };
}
