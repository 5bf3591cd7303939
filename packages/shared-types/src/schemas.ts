// The payload shapes of the product API. The response schemas type what the service answers (the
// client does not validate answers: it hands on the decoded body as it came); the request schemas
// carry the limits the service enforces, so a caller or a stand-in of the service can check a body
// against exactly the rules the service applies.
import { z } from 'zod';
import {
  AUDIO_CHANNELS,
  AUDIO_CLOUD_STATUSES,
  CHAT_MESSAGE_STATUSES,
  CHAT_ROLES,
  ENTITY_TYPES,
  EXPORT_FORMATS,
  EXPORT_JOB_STATUSES,
  MEETING_SOURCES,
  MEETING_STATUSES,
  OUTPUT_STATUSES,
  OUTPUT_TYPES,
  RECORDING_MODES,
  REGENERATE_VARIANTS,
  SPEAKER_ROLES,
  SUGGESTED_QUESTION_INTENTS,
  UPLOAD_STATUSES,
} from './vocabulary';

const uuid = z.string().uuid();
const time = z.string().datetime({ offset: true });
const int = z.number().int();
const sha256 = z.string().regex(/^[0-9a-f]{64}$/, 'sha256 must be 64 lowercase hexadecimal digits');
const idempotencyKey = z.string().min(8).max(200);
const uploadMethod = z.enum(['PUT', 'POST']);
const textMap = z.record(z.string());

export const audioChannelSchema = z.enum(AUDIO_CHANNELS);
export const meetingSourceSchema = z.enum(MEETING_SOURCES);
export const meetingStatusSchema = z.enum(MEETING_STATUSES);
export const recordingModeSchema = z.enum(RECORDING_MODES);
export const entityTypeSchema = z.enum(ENTITY_TYPES);
export const exportFormatSchema = z.enum(EXPORT_FORMATS);

// ---- Error envelope ----

export const errorEnvelopeSchema = z.object({
  error: z.object({
    code: z.string(),
    message: z.string(),
    request_id: z.string(),
    retryable: z.boolean(),
    fields: z.array(z.string()).optional(),
  }),
});
export type ErrorEnvelope = z.infer<typeof errorEnvelopeSchema>;

/** Error codes the service answers with, and the client's own (`offline`, `upload_failed`). */
export const API_ERROR_CODES = [
  'unauthorized',
  'forbidden',
  'not_found',
  'validation_error',
  'conflict',
  'rate_limited',
  'meeting_too_long',
  'file_too_large',
  'unsupported_media',
  'corrupt_media',
  'upload_incomplete',
  'checksum_mismatch',
  'processing_failed',
  'provider_unavailable',
  'internal_error',
  'offline',
  'upload_failed',
] as const;
export type ApiErrorCode = (typeof API_ERROR_CODES)[number];

// ---- Payloads the service returns ----

export const profileSchema = z.object({
  id: uuid,
  email: z.string().email().nullable(),
  display_name: z.string().nullable(),
  locale: z.string(),
  timezone: z.string(),
  onboarding_completed_at: time.nullable(),
  analytics_enabled: z.boolean(),
  created_at: time,
});
export type Profile = z.infer<typeof profileSchema>;

export const meResponseSchema = z.object({
  profile: profileSchema,
  legal: z.object({
    terms_version: z.string(),
    privacy_version: z.string(),
    recording_notice_version: z.string(),
    accepted_terms_version: z.string().nullable(),
    accepted_privacy_version: z.string().nullable(),
    accepted_recording_notice_version: z.string().nullable(),
  }),
});
export type MeResponse = z.infer<typeof meResponseSchema>;

export const entitySchema = z.object({
  id: uuid,
  type: entityTypeSchema,
  name: z.string(),
  notes: z.string().nullable(),
  meeting_count: int,
  last_meeting_at: time.nullable(),
  created_at: time,
});
export type Entity = z.infer<typeof entitySchema>;

export const meetingSummarySchema = z.object({
  id: uuid,
  title: z.string(),
  source: meetingSourceSchema,
  status: meetingStatusSchema,
  recording_mode: recordingModeSchema,
  started_at: time,
  ended_at: time.nullable(),
  duration_seconds: int,
  entity: z.object({ id: uuid, name: z.string(), type: entityTypeSchema }).nullable(),
  is_recovered: z.boolean(),
  audio_cloud_status: z.enum(AUDIO_CLOUD_STATUSES),
  error_code: z.string().nullable(),
  error_message_user: z.string().nullable(),
  progress_stage: z.string().nullable(),
});
export type MeetingSummary = z.infer<typeof meetingSummarySchema>;

export const meetingListSchema = z.object({
  items: z.array(meetingSummarySchema),
  total: int,
  limit: int,
  offset: int,
});
export type MeetingList = z.infer<typeof meetingListSchema>;

export const meetingStatusAnswerSchema = z.object({
  status: z.string(),
  stage: z.string().nullable(),
  error_code: z.string().nullable(),
  error_message_user: z.string().nullable(),
  uploads_verified: int,
  uploads_total: int,
});
export type MeetingStatusAnswer = z.infer<typeof meetingStatusAnswerSchema>;

export const signedChunkSchema = z.object({
  upload_id: uuid,
  channel: audioChannelSchema,
  sequence: int,
  object_key: z.string(),
  upload_url: z.string().url(),
  method: uploadMethod,
  headers: textMap,
  expires_at: time,
});
export type SignedChunk = z.infer<typeof signedChunkSchema>;

export const signChunksResponseSchema = z.object({ chunks: z.array(signedChunkSchema) });
export type SignChunksResponse = z.infer<typeof signChunksResponseSchema>;

export const confirmChunksResponseSchema = z.object({
  confirmed: z.array(z.object({ upload_id: uuid, status: z.enum(UPLOAD_STATUSES) })),
});
export type ConfirmChunksResponse = z.infer<typeof confirmChunksResponseSchema>;

export const speakerSchema = z.object({
  id: uuid,
  role: z.enum(SPEAKER_ROLES),
  diarization_label: z.string(),
  display_name: z.string(),
  entity_id: uuid.nullable(),
  color_token: z.string(),
  sort_order: int,
  sample_start_ms: int.nullable(),
  sample_end_ms: int.nullable(),
});
export type Speaker = z.infer<typeof speakerSchema>;

export const transcriptSegmentSchema = z.object({
  id: uuid,
  speaker_id: uuid.nullable(),
  start_ms: int,
  end_ms: int,
  text: z.string(),
  original_text: z.string(),
  is_user_edited: z.boolean(),
  confidence: z.number().nullable(),
});
export type TranscriptSegment = z.infer<typeof transcriptSegmentSchema>;

export const transcriptSchema = z.object({
  meeting_id: uuid,
  speakers: z.array(speakerSchema),
  segments: z.array(transcriptSegmentSchema),
});
export type Transcript = z.infer<typeof transcriptSchema>;

export const meetingOutputSchema = z.object({
  id: uuid,
  output_type: z.enum(OUTPUT_TYPES),
  content_markdown: z.string(),
  source_segment_ids: z.array(uuid),
  status: z.enum(OUTPUT_STATUSES),
  is_user_edited: z.boolean(),
  generation_version: z.string(),
  updated_at: time,
});
export type MeetingOutput = z.infer<typeof meetingOutputSchema>;

export const suggestedQuestionSchema = z.object({
  id: uuid,
  label: z.string(),
  intent: z.enum(SUGGESTED_QUESTION_INTENTS),
  sort_order: int,
  status: z.enum(['current', 'stale']),
  was_personalized: z.boolean(),
  generation_version: z.string(),
});
export type SuggestedQuestion = z.infer<typeof suggestedQuestionSchema>;

export const meetingOutputsSchema = z.object({
  meeting_id: uuid,
  outputs: z.array(meetingOutputSchema),
  uncertainties: z.array(z.object({ text: z.string(), source_segment_ids: z.array(uuid) })),
  suggested_questions: z.array(suggestedQuestionSchema).default([]),
});
export type MeetingOutputs = z.infer<typeof meetingOutputsSchema>;

export const answerSourceSchema = z.object({
  transcript_segment_id: uuid,
  meeting_id: uuid,
  meeting_title: z.string(),
  start_ms: int,
  end_ms: int,
  speaker_name: z.string().nullable(),
  quote: z.string(),
  rank: int,
});
export type AnswerSource = z.infer<typeof answerSourceSchema>;

export const chatMessageSchema = z.object({
  id: uuid,
  role: z.enum(CHAT_ROLES),
  content: z.string(),
  status: z.enum(CHAT_MESSAGE_STATUSES),
  created_at: time,
  sources: z.array(answerSourceSchema),
});
export type ChatMessage = z.infer<typeof chatMessageSchema>;

export const chatThreadSchema = z.object({
  id: uuid,
  meeting_id: uuid,
  title: z.string(),
  created_at: time,
  updated_at: time,
});
export type ChatThread = z.infer<typeof chatThreadSchema>;

export const chatThreadDetailSchema = chatThreadSchema.extend({ messages: z.array(chatMessageSchema) });
export type ChatThreadDetail = z.infer<typeof chatThreadDetailSchema>;

export const answerResponseSchema = z.object({ thread_id: uuid, message: chatMessageSchema });
export type AnswerResponse = z.infer<typeof answerResponseSchema>;

export const importResponseSchema = z.object({
  import_id: uuid,
  meeting_id: uuid,
  upload_url: z.string().url(),
  method: uploadMethod,
  headers: textMap,
  object_key: z.string(),
  expires_at: time,
});
export type ImportResponse = z.infer<typeof importResponseSchema>;

export const finalizeMeetingResponseSchema = z.object({
  meeting_id: uuid,
  status: meetingStatusSchema,
  job_id: uuid,
  already_finalized: z.boolean(),
});
export type FinalizeMeetingResponse = z.infer<typeof finalizeMeetingResponseSchema>;

export const exportJobSchema = z.object({
  id: uuid,
  status: z.enum(EXPORT_JOB_STATUSES),
  format: exportFormatSchema,
  download_url: z.string().nullable(),
  filename: z.string().nullable(),
  expires_at: time.nullable(),
});
export type ExportJob = z.infer<typeof exportJobSchema>;

export const dataExportJobSchema = z.object({
  id: uuid,
  status: z.enum(EXPORT_JOB_STATUSES),
  download_url: z.string().nullable(),
  expires_at: time.nullable(),
  created_at: time,
});
export type DataExportJob = z.infer<typeof dataExportJobSchema>;

export const statusAnswerSchema = z.object({ status: z.string() });
export type StatusAnswer = z.infer<typeof statusAnswerSchema>;

export const discardMeetingResponseSchema = z.object({
  meeting_id: uuid,
  status: meetingStatusSchema,
  remote_cleanup_complete: z.boolean(),
});
export type DiscardMeetingResponse = z.infer<typeof discardMeetingResponseSchema>;

// ---- Request bodies, with the limits the service enforces ----

/** The one version text the page accepts for all three legal documents. */
export const LEGAL_VERSION = '2026-01-01';
/** What the user types to confirm deleting the account. */
export const ACCOUNT_DELETION_CONFIRMATION = 'מחיקה';

export const profileUpdateRequestSchema = z.object({
  display_name: z.string().trim().min(1).max(120).optional(),
  timezone: z.string().max(64).optional(),
  analytics_enabled: z.boolean().optional(),
  onboarding_completed: z.boolean().optional(),
});
export type ProfileUpdateRequest = z.input<typeof profileUpdateRequestSchema>;

export const legalAcceptanceRequestSchema = z.object({
  terms_version: z.string().min(1),
  privacy_version: z.string().min(1),
  recording_notice_version: z.string().min(1),
});
export type LegalAcceptanceRequest = z.input<typeof legalAcceptanceRequestSchema>;

export const accountDeletionRequestSchema = z.object({
  confirmation: z.literal(ACCOUNT_DELETION_CONFIRMATION),
  password: z.string().min(1),
});
export type AccountDeletionRequest = { confirmation: string; password: string };

const entityName = z.string().trim().min(1).max(160);
const entityNotes = z.string().max(2000).nullable();

export const entityCreateRequestSchema = z.object({
  type: entityTypeSchema,
  name: entityName,
  notes: entityNotes.optional(),
});
export type EntityCreateRequest = z.input<typeof entityCreateRequestSchema>;

export const entityUpdateRequestSchema = z.object({
  name: entityName.optional(),
  notes: entityNotes.optional(),
});
export type EntityUpdateRequest = z.input<typeof entityUpdateRequestSchema>;

export const entityMergeRequestSchema = z.object({ source_id: uuid, target_id: uuid });
export type EntityMergeRequest = z.input<typeof entityMergeRequestSchema>;

export const meetingCreateRequestSchema = z.object({
  client_meeting_id: uuid,
  title: z.string().trim().max(200).optional(),
  source: meetingSourceSchema,
  recording_mode: recordingModeSchema,
  entity_id: uuid.nullable().optional(),
  started_at: time,
  language: z.string().max(8).optional(),
});
export type MeetingCreateRequest = z.input<typeof meetingCreateRequestSchema>;

export const meetingUpdateRequestSchema = z.object({
  title: z.string().trim().min(1).max(200).optional(),
  entity_id: uuid.nullable().optional(),
  clear_entity: z.boolean().optional(),
});
export type MeetingUpdateRequest = z.input<typeof meetingUpdateRequestSchema>;

export const meetingListQuerySchema = z.object({
  limit: int.positive().optional(),
  q: z.string().optional(),
  source: meetingSourceSchema.optional(),
  entity_id: uuid.optional(),
  sort: z.enum(['newest', 'oldest', 'longest', 'title']).optional(),
  date_from: time.optional(),
});
export type MeetingListQuery = z.input<typeof meetingListQuerySchema>;

export const entityListQuerySchema = z.object({
  type: entityTypeSchema.optional(),
  q: z.string().optional(),
});
export type EntityListQuery = z.input<typeof entityListQuerySchema>;

export const discardMeetingRequestSchema = z.object({
  idempotency_key: z.string().min(1),
  reason: z.string().optional(),
});
export type DiscardMeetingRequest = z.input<typeof discardMeetingRequestSchema>;

export const analyticsEventRequestSchema = z.object({
  event: z.string().min(1),
  properties: z.record(z.union([z.string(), z.number(), z.boolean()])).default({}),
});
export type AnalyticsEventRequest = z.input<typeof analyticsEventRequestSchema>;

export const expectedChunkSchema = z.object({
  channel: audioChannelSchema,
  sequence: int.nonnegative(),
  sha256,
});
export type ExpectedChunkRequest = z.input<typeof expectedChunkSchema>;

export const finalizeMeetingRequestSchema = z.object({
  idempotency_key: idempotencyKey,
  ended_at: time,
  duration_seconds: int.nonnegative(),
  is_recovered: z.boolean().default(false),
  expected_chunks: z.array(expectedChunkSchema),
});
export type FinalizeMeetingRequest = z.input<typeof finalizeMeetingRequestSchema>;

export const signChunkRequestSchema = z.object({
  channel: audioChannelSchema,
  sequence: int.nonnegative(),
  start_ms: int.nonnegative(),
  duration_ms: int.positive(),
  sample_rate: int.positive(),
  codec: z.string().max(32),
  sha256,
  size_bytes: int.positive(),
});
export type SignChunkRequest = z.input<typeof signChunkRequestSchema>;

export const signChunksRequestSchema = z.object({ chunks: z.array(signChunkRequestSchema).min(1).max(50) });
export type SignChunksRequest = z.input<typeof signChunksRequestSchema>;

export const confirmChunksRequestSchema = z.object({
  chunks: z.array(z.object({ upload_id: uuid, sha256 })).min(1).max(50),
});
export type ConfirmChunksRequest = z.input<typeof confirmChunksRequestSchema>;

export const segmentUpdateRequestSchema = z.object({
  edited_text: z.string().max(20_000).nullable().optional(),
  speaker_id: uuid.optional(),
  clear_edit: z.boolean().optional(),
});
export type SegmentUpdateRequest = z.input<typeof segmentUpdateRequestSchema>;

export const speakerUpdateRequestSchema = z.object({
  display_name: z.string().trim().min(1).max(120).optional(),
  entity_id: uuid.nullable().optional(),
});
export type SpeakerUpdateRequest = z.input<typeof speakerUpdateRequestSchema>;

export const outputUpdateRequestSchema = z.object({ content_markdown: z.string().max(50_000) });
export type OutputUpdateRequest = z.input<typeof outputUpdateRequestSchema>;

export const regenerateOutputRequestSchema = z.object({ variant: z.enum(REGENERATE_VARIANTS).default('same') });
export type RegenerateOutputRequest = z.input<typeof regenerateOutputRequestSchema>;

export const QUESTION_CHOICE_MESSAGE = 'Provide either question or suggested_question_id';

export const questionRequestSchema = z
  .object({
    question: z.string().trim().min(2).max(1000).optional(),
    suggested_question_id: uuid.optional(),
    idempotency_key: idempotencyKey,
    thread_id: uuid.nullable().optional(),
  })
  .refine((q) => (q.question !== undefined) !== (q.suggested_question_id !== undefined), {
    message: QUESTION_CHOICE_MESSAGE,
  });
export type QuestionRequest = z.input<typeof questionRequestSchema>;

export const importCreateRequestSchema = z.object({
  filename: z.string().min(1).max(255),
  size_bytes: int.positive(),
  mime_type: z.string().min(1).max(120),
  sha256,
  duration_seconds: int.positive().nullable(),
  title: z.string().max(200).optional(),
  entity_id: uuid.nullable().optional(),
});
export type ImportCreateRequest = z.input<typeof importCreateRequestSchema>;

export const importFinalizeRequestSchema = z.object({
  duration_seconds: int.nonnegative(),
  idempotency_key: idempotencyKey,
});
export type ImportFinalizeRequest = z.input<typeof importFinalizeRequestSchema>;

export const exportCreateRequestSchema = z.object({ format: exportFormatSchema });
export type ExportCreateRequest = z.input<typeof exportCreateRequestSchema>;
