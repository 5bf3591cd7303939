// The product API, one function per endpoint. Answers are typed, not validated: each function hands
// on the decoded body as it came. Identifiers go into paths as they are.
import type {
  AccountDeletionRequest,
  AnalyticsEventRequest,
  AnswerResponse,
  ChatThreadDetail,
  ConfirmChunksRequest,
  ConfirmChunksResponse,
  DataExportJob,
  DiscardMeetingRequest,
  DiscardMeetingResponse,
  Entity,
  EntityCreateRequest,
  EntityListQuery,
  EntityMergeRequest,
  EntityUpdateRequest,
  ExportCreateRequest,
  ExportJob,
  FinalizeMeetingRequest,
  FinalizeMeetingResponse,
  ImportCreateRequest,
  ImportFinalizeRequest,
  ImportResponse,
  LegalAcceptanceRequest,
  MeResponse,
  MeetingCreateRequest,
  MeetingList,
  MeetingListQuery,
  MeetingOutputs,
  MeetingStatusAnswer,
  MeetingSummary,
  MeetingUpdateRequest,
  OutputUpdateRequest,
  ProfileUpdateRequest,
  QuestionRequest,
  RegenerateOutputRequest,
  SegmentUpdateRequest,
  SignChunksRequest,
  SignChunksResponse,
  SpeakerUpdateRequest,
  StatusAnswer,
  Transcript,
  OutputType,
} from '@tovelin/shared-types';
import { request, type RequestOptions } from './request';

/** Whose token a call carries: the signed-in user's, or only the named user's (`RequestOptions.user`). */
export type CallScope = Pick<RequestOptions, 'user'>;

const get = <T>(path: string, query?: Record<string, string | number | boolean | null | undefined>, scope: CallScope = {}) =>
  request<T>(path, query !== undefined ? { ...scope, query } : { ...scope });
const post = <T>(path: string, body?: unknown, scope: CallScope = {}) =>
  request<T>(path, body !== undefined ? { ...scope, method: 'POST', body } : { ...scope, method: 'POST' });
const patch = <T>(path: string, body: unknown) => request<T>(path, { method: 'PATCH', body });
const del = <T>(path: string, body?: unknown) =>
  request<T>(path, body !== undefined ? { method: 'DELETE', body } : { method: 'DELETE' });

export const api = {
  // Account.
  me: (scope?: CallScope) => get<MeResponse>('/v1/me', undefined, scope),
  updateProfile: (body: ProfileUpdateRequest) => patch<unknown>('/v1/me', body).then(() => undefined),
  acceptLegal: (body: LegalAcceptanceRequest) => post<void>('/v1/account/legal', body),
  deleteAccount: (body: AccountDeletionRequest) => del<StatusAnswer>('/v1/account', body),
  logoutEverywhere: () => post<void>('/v1/account/logout-all'),
  exportAccount: () => post<DataExportJob>('/v1/account/export'),

  // People and companies.
  listEntities: (query: EntityListQuery = {}) => get<Entity[]>('/v1/entities', { ...query }),
  createEntity: (body: EntityCreateRequest) => post<Entity>('/v1/entities', body),
  updateEntity: (id: string, body: EntityUpdateRequest) => patch<Entity>(`/v1/entities/${id}`, body),
  deleteEntity: (id: string) => del<void>(`/v1/entities/${id}`),
  mergeEntities: (body: EntityMergeRequest) => post<Entity>('/v1/entities/merge', body),

  // Meetings.
  listMeetings: (query: MeetingListQuery = {}) => get<MeetingList>('/v1/meetings', { ...query }),
  getMeeting: (id: string) => get<MeetingSummary>(`/v1/meetings/${id}`),
  createMeeting: (body: MeetingCreateRequest, scope?: CallScope) => post<MeetingSummary>('/v1/meetings', body, scope),
  updateMeeting: (id: string, body: MeetingUpdateRequest) => patch<MeetingSummary>(`/v1/meetings/${id}`, body),
  deleteMeeting: (id: string) => del<StatusAnswer>(`/v1/meetings/${id}`),
  discardMeeting: (id: string, body: DiscardMeetingRequest, scope?: CallScope) =>
    post<DiscardMeetingResponse>(`/v1/meetings/${id}/discard`, body, scope),
  meetingStatus: (id: string) => get<MeetingStatusAnswer>(`/v1/meetings/${id}/status`),
  finalizeMeeting: (id: string, body: FinalizeMeetingRequest, scope?: CallScope) =>
    post<FinalizeMeetingResponse>(`/v1/meetings/${id}/finalize`, body, scope),
  retryMeeting: (id: string) => post<StatusAnswer>(`/v1/meetings/${id}/retry`),

  /** Never awaited by callers and never fails: product analytics must not break an action. */
  trackEvent: (event: string, properties: AnalyticsEventRequest['properties'] = {}): Promise<void> =>
    post<void>('/v1/analytics/events', { event, properties }).then(
      () => undefined,
      () => undefined,
    ),

  // Chunk uploads.
  signChunks: (id: string, body: SignChunksRequest, scope?: CallScope) =>
    post<SignChunksResponse>(`/v1/meetings/${id}/chunks/sign`, body, scope),
  confirmChunks: (id: string, body: ConfirmChunksRequest, scope?: CallScope) =>
    post<ConfirmChunksResponse>(`/v1/meetings/${id}/chunks/confirm`, body, scope),

  // Transcript, outputs and questions.
  transcript: (id: string) => get<Transcript>(`/v1/meetings/${id}/transcript`),
  updateSegment: (id: string, segmentId: string, body: SegmentUpdateRequest) =>
    patch<unknown>(`/v1/meetings/${id}/transcript/segments/${segmentId}`, body).then(() => undefined),
  updateSpeaker: (id: string, speakerId: string, body: SpeakerUpdateRequest) =>
    patch<unknown>(`/v1/meetings/${id}/speakers/${speakerId}`, body).then(() => undefined),
  outputs: (id: string) =>
    get<MeetingOutputs>(`/v1/meetings/${id}/outputs`).then((o) =>
      o && typeof o === 'object' && !Array.isArray(o.suggested_questions) ? { ...o, suggested_questions: [] } : o,
    ),
  updateOutput: (id: string, outputId: string, body: OutputUpdateRequest) =>
    patch<unknown>(`/v1/meetings/${id}/outputs/${outputId}`, body).then(() => undefined),
  regenerateOutput: (id: string, outputType: OutputType, body: RegenerateOutputRequest = {}) =>
    post<unknown>(`/v1/meetings/${id}/outputs/${outputType}/regenerate`, { variant: body.variant ?? 'same' }).then(
      () => undefined,
    ),
  regenerateAll: (id: string) => post<MeetingOutputs>(`/v1/meetings/${id}/outputs/regenerate-all`),
  askMeeting: (id: string, body: QuestionRequest) => post<AnswerResponse>(`/v1/meetings/${id}/questions`, body),
  thread: (id: string) => get<ChatThreadDetail>(`/v1/chat/threads/${id}`),

  // Imports and exports.
  createImport: (body: ImportCreateRequest) => post<ImportResponse>('/v1/imports', body),
  finalizeImport: (importId: string, body: ImportFinalizeRequest) =>
    post<FinalizeMeetingResponse>(`/v1/imports/${importId}/finalize`, body),
  createExport: (id: string, body: ExportCreateRequest) => post<ExportJob>(`/v1/meetings/${id}/exports`, body),
} as const;

export type Api = typeof api;
