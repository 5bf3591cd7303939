import { describe, expect, it } from 'vitest';
import {
  accountDeletionRequestSchema,
  confirmChunksRequestSchema,
  finalizeMeetingRequestSchema,
  meetingCreateRequestSchema,
  QUESTION_CHOICE_MESSAGE,
  questionRequestSchema,
  signChunksRequestSchema,
} from '../src';

const sha = 'ab'.repeat(32);
const id = '0b7d4c1e-3f7a-4c2b-9d8e-1a2b3c4d5e6f';
const chunk = { channel: 'microphone', sequence: 0, start_ms: 0, duration_ms: 8000, sample_rate: 16000, codec: 'opus', sha256: sha, size_bytes: 1 };

describe('request limits the service enforces', () => {
  const cases: [string, { safeParse(v: unknown): { success: boolean } }, unknown, boolean][] = [
    ['a sign request of 50 chunks', signChunksRequestSchema, { chunks: Array(50).fill(chunk) }, true],
    ['a sign request of 51 chunks', signChunksRequestSchema, { chunks: Array(51).fill(chunk) }, false],
    ['an empty sign request', signChunksRequestSchema, { chunks: [] }, false],
    ['an upper-case digest', signChunksRequestSchema, { chunks: [{ ...chunk, sha256: sha.toUpperCase() }] }, false],
    ['an empty chunk file', signChunksRequestSchema, { chunks: [{ ...chunk, size_bytes: 0 }] }, false],
    ['a confirmation of a non-UUID', confirmChunksRequestSchema, { chunks: [{ upload_id: 'u', sha256: sha }] }, false],
    ['an 8-character finalization key', finalizeMeetingRequestSchema, { idempotency_key: 'finalize', ended_at: '2026-01-01T10:00:00+00:00', duration_seconds: 1, expected_chunks: [] }, true],
    ['a negative duration', finalizeMeetingRequestSchema, { idempotency_key: 'finalize:x', ended_at: '2026-01-01T10:00:00+00:00', duration_seconds: -1, expected_chunks: [] }, false],
    ['a title of 201 characters', meetingCreateRequestSchema, { client_meeting_id: id, title: 'a'.repeat(201), source: 'manual', recording_mode: 'manual', started_at: '2026-01-01T10:00:00Z' }, false],
    ['a padded title of 200 characters', meetingCreateRequestSchema, { client_meeting_id: id, title: ` ${'a'.repeat(200)} `, source: 'manual', recording_mode: 'manual', started_at: '2026-01-01T10:00:00Z' }, true],
    ['a deletion confirmed with another word', accountDeletionRequestSchema, { confirmation: 'delete', password: 'p' }, false],
    ['a deletion confirmed in Hebrew', accountDeletionRequestSchema, { confirmation: 'מחיקה', password: 'p' }, true],
  ];
  it.each(cases)('%s', (_name, schema, value, ok) => {
    expect(schema.safeParse(value).success).toBe(ok);
  });

  it('a question takes exactly one of its text and a suggested question', () => {
    const key = 'ask-12345';
    expect(questionRequestSchema.safeParse({ question: 'מה הוחלט?', idempotency_key: key }).success).toBe(true);
    expect(questionRequestSchema.safeParse({ suggested_question_id: id, idempotency_key: key }).success).toBe(true);
    for (const bad of [{ idempotency_key: key }, { question: 'מה הוחלט?', suggested_question_id: id, idempotency_key: key }]) {
      const r = questionRequestSchema.safeParse(bad);
      expect(r.success).toBe(false);
      expect(r.error?.issues[0]?.message).toBe(QUESTION_CHOICE_MESSAGE);
    }
  });
});
