// The product API under /v1 on the API host: the profile and account, entities, meetings with
// their chunk uploads, finalization, the processing pipeline and what it produces, questions,
// imports, exports and analytics. Every route needs a bearer access token of the auth service.
import { randomUUID } from 'node:crypto';
import { HttpError, readJson } from './http.mjs';
import { Checks, isHex64, isInt, isTime, isUuid } from './validate.mjs';
import {
  makeAnswer,
  makeOutput,
  makeOutputs,
  makeSuggestedQuestions,
  makeTranscript,
  makeUncertainties,
  transcriptSrt,
  transcriptText,
} from './content.mjs';
import { docx } from './docx.mjs';
import { passwordMatches } from './auth.mjs';

export const LEGAL_VERSION = '2026-01-01';
export const DELETE_CONFIRMATION = 'מחיקה';

const SOURCES = ['zoom', 'google_meet', 'teams', 'manual', 'import', 'other'];
const MODES = ['detected', 'automatic', 'manual', 'imported'];
const CHANNELS = ['microphone', 'system', 'mixed'];
const ENTITY_TYPES = ['person', 'company'];
const OUTPUT_TYPES = ['short_summary', 'key_points', 'follow_up_message', 'next_steps'];
const EXPORT_FORMATS = ['txt', 'docx', 'srt'];
const VARIANTS = ['same', 'shorter', 'longer'];
const MEETING_STATUSES = [
  'draft', 'recording', 'finalizing', 'uploading', 'queued', 'transcribing', 'diarizing',
  'summarizing', 'indexing', 'ready', 'failed', 'deleting', 'deleted', 'discarding',
  'discard_pending_remote_cleanup', 'discarded',
];
const GONE = ['deleted', 'deleting', 'discarded', 'discarding', 'discard_pending_remote_cleanup'];
const IMPORT_MAX_BYTES = 2_147_483_648;
const IMPORT_MAX_SECONDS = 3 * 60 * 60;
const IMPORT_TYPES = /^(audio\/[\w.+-]+|video\/mp4)$/;

// The pipeline a finalized meeting walks through, one step per stage interval.
const PIPELINE = [
  { status: 'queued', stage: 'pending' },
  { status: 'queued', stage: 'downloading' },
  { status: 'transcribing', stage: 'transcribing' },
  { status: 'diarizing', stage: 'diarizing' },
  { status: 'summarizing', stage: 'summarizing' },
  { status: 'indexing', stage: 'indexing' },
  { status: 'ready', stage: 'done' },
];

const now = () => new Date().toISOString();
const notFound = (what = 'Not found') => new HttpError(404, 'not_found', what);
const conflict = (message) => new HttpError(409, 'conflict', message);
const ok = (body, status = 200) => ({ status, body });
const noContent = () => ({ status: 204 });

export class ProductApi {
  constructor({ store, auth, storage, config, controls }) {
    this.store = store;
    this.auth = auth;
    this.storage = storage;
    this.config = config;
    this.controls = controls;
  }

  get data() {
    return this.store.data;
  }

  register(router) {
    const r = (method, path, fn) =>
      router.add(method, path, async (ctx) => {
        const found = this.auth.resolveAccessToken(this.auth.bearer(ctx.req));
        if (!found) throw new HttpError(401, 'unauthorized', 'Missing or invalid access token');
        ctx.user = found.user;
        ctx.session = found.session;
        return fn(ctx);
      });
    r('GET', '/v1/me', (c) => ok(this.me(c.user)));
    r('PATCH', '/v1/me', (c) => this.updateProfile(c));
    r('POST', '/v1/account/legal', (c) => this.acceptLegal(c));
    r('DELETE', '/v1/account', (c) => this.deleteAccount(c));
    r('POST', '/v1/account/logout-all', (c) => {
      this.auth.revokeUserSessions(c.user.id);
      return noContent();
    });
    r('POST', '/v1/account/export', (c) => this.exportAccount(c));
    r('POST', '/v1/analytics/events', (c) => this.analytics(c));

    r('GET', '/v1/entities', (c) => this.listEntities(c));
    r('POST', '/v1/entities', (c) => this.createEntity(c));
    r('POST', '/v1/entities/merge', (c) => this.mergeEntities(c));
    r('PATCH', '/v1/entities/:id', (c) => this.updateEntity(c));
    r('DELETE', '/v1/entities/:id', (c) => this.deleteEntity(c));

    r('GET', '/v1/meetings', (c) => this.listMeetings(c));
    r('POST', '/v1/meetings', (c) => this.createMeeting(c));
    r('GET', '/v1/meetings/:id', (c) => ok(this.summary(this.meeting(c))));
    r('PATCH', '/v1/meetings/:id', (c) => this.updateMeeting(c));
    r('DELETE', '/v1/meetings/:id', (c) => this.deleteMeeting(c));
    r('POST', '/v1/meetings/:id/discard', (c) => this.discardMeeting(c));
    r('GET', '/v1/meetings/:id/status', (c) => ok(this.statusAnswer(this.meeting(c))));
    r('POST', '/v1/meetings/:id/finalize', (c) => this.finalizeMeeting(c));
    r('POST', '/v1/meetings/:id/retry', (c) => this.retryMeeting(c));
    r('POST', '/v1/meetings/:id/chunks/sign', (c) => this.signChunks(c));
    r('POST', '/v1/meetings/:id/chunks/confirm', (c) => this.confirmChunks(c));
    r('GET', '/v1/meetings/:id/transcript', (c) => ok(this.transcriptAnswer(this.readyMeeting(c))));
    r('PATCH', '/v1/meetings/:id/transcript/segments/:segmentId', (c) => this.updateSegment(c));
    r('PATCH', '/v1/meetings/:id/speakers/:speakerId', (c) => this.updateSpeaker(c));
    r('GET', '/v1/meetings/:id/outputs', (c) => ok(this.outputsAnswer(this.readyMeeting(c))));
    r('POST', '/v1/meetings/:id/outputs/regenerate-all', (c) => this.regenerateAll(c));
    r('PATCH', '/v1/meetings/:id/outputs/:outputId', (c) => this.updateOutput(c));
    r('POST', '/v1/meetings/:id/outputs/:outputType/regenerate', (c) => this.regenerateOutput(c));
    r('POST', '/v1/meetings/:id/questions', (c) => this.askMeeting(c));
    r('POST', '/v1/meetings/:id/exports', (c) => this.createExport(c));
    r('GET', '/v1/chat/threads/:id', (c) => this.thread(c));

    r('POST', '/v1/imports', (c) => this.createImport(c));
    r('POST', '/v1/imports/:importId/finalize', (c) => this.finalizeImport(c));
  }

  // ---- profile and account ----

  profile(user) {
    let p = this.data.profiles[user.id];
    if (!p) {
      p = {
        id: user.id,
        email: user.email,
        display_name: null,
        locale: 'he-IL',
        timezone: 'Asia/Jerusalem',
        onboarding_completed_at: null,
        analytics_enabled: false,
        created_at: user.created_at,
        accepted_terms_version: null,
        accepted_privacy_version: null,
        accepted_recording_notice_version: null,
      };
      this.data.profiles[user.id] = p;
      this.store.changed();
    }
    return p;
  }

  me(user) {
    const p = this.profile(user);
    return {
      profile: {
        id: p.id,
        email: p.email,
        display_name: p.display_name,
        locale: p.locale,
        timezone: p.timezone,
        onboarding_completed_at: p.onboarding_completed_at,
        analytics_enabled: p.analytics_enabled,
        created_at: p.created_at,
      },
      legal: {
        terms_version: LEGAL_VERSION,
        privacy_version: LEGAL_VERSION,
        recording_notice_version: LEGAL_VERSION,
        accepted_terms_version: p.accepted_terms_version,
        accepted_privacy_version: p.accepted_privacy_version,
        accepted_recording_notice_version: p.accepted_recording_notice_version,
      },
    };
  }

  async updateProfile({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.text('display_name', 1, 120, { optional: true });
    v.check('timezone', body.timezone === undefined || (typeof body.timezone === 'string' && body.timezone.length <= 64));
    if (body.analytics_enabled !== undefined) v.check('analytics_enabled', typeof body.analytics_enabled === 'boolean');
    if (body.onboarding_completed !== undefined) v.check('onboarding_completed', typeof body.onboarding_completed === 'boolean');
    v.done();
    const p = this.profile(user);
    if (body.display_name !== undefined) p.display_name = body.display_name.trim();
    if (body.timezone !== undefined) p.timezone = body.timezone.trim();
    if (body.analytics_enabled !== undefined) p.analytics_enabled = body.analytics_enabled;
    if (body.onboarding_completed === true) p.onboarding_completed_at ??= now();
    if (body.onboarding_completed === false) p.onboarding_completed_at = null;
    this.store.changed();
    return ok(this.me(user));
  }

  async acceptLegal({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    for (const f of ['terms_version', 'privacy_version', 'recording_notice_version']) v.text(f, 1, 64);
    v.done();
    const p = this.profile(user);
    p.accepted_terms_version = body.terms_version;
    p.accepted_privacy_version = body.privacy_version;
    p.accepted_recording_notice_version = body.recording_notice_version;
    this.store.changed();
    return noContent();
  }

  async deleteAccount({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.check('confirmation', body.confirmation === DELETE_CONFIRMATION);
    v.check('password', typeof body.password === 'string' && body.password.length > 0);
    v.done('Type the confirmation word and your password');
    if (!passwordMatches(user.password_hash, body.password)) {
      throw new HttpError(403, 'forbidden', 'Password does not match');
    }
    for (const m of this.userMeetings(user)) this.dropMeetingObjects(m);
    for (const col of ['meetings', 'entities', 'threads', 'imports', 'exports', 'dataExports']) {
      for (const [id, row] of Object.entries(this.data[col])) if (row.user_id === user.id) delete this.data[col][id];
    }
    delete this.data.profiles[user.id];
    this.auth.revokeUserSessions(user.id);
    user.deleted_at = now();
    this.store.changed();
    return ok({ status: 'deleted' });
  }

  exportAccount({ user }) {
    const id = randomUUID();
    const dump = {
      profile: this.me(user),
      meetings: this.userMeetings(user).map((m) => ({
        ...this.summary(m),
        transcript: m.content ? this.transcriptAnswer(m) : null,
        outputs: m.content ? this.outputsAnswer(m).outputs : [],
      })),
      entities: Object.values(this.data.entities).filter((e) => e.user_id === user.id).map((e) => this.entityAnswer(e)),
    };
    const key = `exports/account/${id}/tovelin-data.json`;
    this.store.putObject(key, Buffer.from(JSON.stringify(dump, null, 2)), 'application/json', {
      filename: 'tovelin-data.json',
    });
    const signed = this.storage.signedUrl('GET', key, this.config.downloadTtlSeconds);
    const job = {
      id,
      user_id: user.id,
      status: 'ready',
      download_url: signed.url,
      expires_at: signed.expires_at,
      created_at: now(),
    };
    this.data.dataExports[id] = job;
    this.store.changed();
    const { user_id: _, ...answer } = job;
    return ok(answer);
  }

  async analytics({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.check('event', typeof body.event === 'string' && body.event.length >= 1);
    const props = body.properties ?? {};
    v.check(
      'properties',
      typeof props === 'object' && props !== null && !Array.isArray(props) &&
        Object.values(props).every((x) => ['string', 'number', 'boolean'].includes(typeof x)),
    );
    v.done();
    this.data.analytics.push({ user_id: user.id, event: body.event, properties: props, received_at: now() });
    this.store.changed();
    return noContent();
  }

  // ---- entities ----

  entityAnswer(e) {
    const meetings = Object.values(this.data.meetings).filter(
      (m) => m.entity_id === e.id && !GONE.includes(m.status),
    );
    const last = meetings.map((m) => m.started_at).sort().at(-1) ?? null;
    return {
      id: e.id,
      type: e.type,
      name: e.name,
      notes: e.notes,
      meeting_count: meetings.length,
      last_meeting_at: last,
      created_at: e.created_at,
    };
  }

  entity(user, id) {
    const e = this.data.entities[id];
    if (!e || e.user_id !== user.id) throw notFound('Entity not found');
    return e;
  }

  nameTaken(user, type, name, exceptId) {
    const key = name.trim().toLocaleLowerCase('he');
    return Object.values(this.data.entities).some(
      (e) => e.user_id === user.id && e.type === type && e.id !== exceptId && e.name.toLocaleLowerCase('he') === key,
    );
  }

  listEntities({ user, url }) {
    const type = url.searchParams.get('type');
    const q = (url.searchParams.get('q') ?? '').trim().toLocaleLowerCase('he');
    const items = Object.values(this.data.entities)
      .filter((e) => e.user_id === user.id && (!type || e.type === type))
      .filter((e) => !q || e.name.toLocaleLowerCase('he').includes(q))
      .sort((a, b) => a.name.localeCompare(b.name, 'he'))
      .map((e) => this.entityAnswer(e));
    return ok(items);
  }

  async createEntity({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.oneOf('type', ENTITY_TYPES);
    v.text('name', 1, 160);
    v.text('notes', 0, 2000, { optional: true, nullable: true });
    v.done();
    if (this.nameTaken(user, body.type, body.name)) throw conflict('An entity with this name exists');
    const e = {
      id: randomUUID(),
      user_id: user.id,
      type: body.type,
      name: body.name.trim(),
      notes: body.notes ?? null,
      created_at: now(),
    };
    this.data.entities[e.id] = e;
    this.store.changed();
    return ok(this.entityAnswer(e), 201);
  }

  async updateEntity({ req, user, params }) {
    const e = this.entity(user, params.id);
    const body = await readJson(req);
    const v = new Checks(body);
    v.text('name', 1, 160, { optional: true });
    v.text('notes', 0, 2000, { optional: true, nullable: true });
    v.done();
    if (body.name !== undefined && this.nameTaken(user, e.type, body.name, e.id)) {
      throw conflict('An entity with this name exists');
    }
    if (body.name !== undefined) e.name = body.name.trim();
    if (body.notes !== undefined) e.notes = body.notes;
    this.store.changed();
    return ok(this.entityAnswer(e));
  }

  deleteEntity({ user, params }) {
    const e = this.entity(user, params.id);
    for (const m of Object.values(this.data.meetings)) if (m.entity_id === e.id) m.entity_id = null;
    delete this.data.entities[e.id];
    this.store.changed();
    return noContent();
  }

  async mergeEntities({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.uuid('source_id');
    v.uuid('target_id');
    v.done();
    if (body.source_id === body.target_id) {
      throw new HttpError(422, 'validation_error', 'An entity cannot be merged into itself', { fields: ['target_id'] });
    }
    const source = this.entity(user, body.source_id);
    const target = this.entity(user, body.target_id);
    for (const m of Object.values(this.data.meetings)) if (m.entity_id === source.id) m.entity_id = target.id;
    delete this.data.entities[source.id];
    this.store.changed();
    return ok(this.entityAnswer(target));
  }

  // ---- meetings ----

  userMeetings(user) {
    return Object.values(this.data.meetings).filter((m) => m.user_id === user.id);
  }

  /** The caller's meeting from the path, moved along its pipeline; 404 for anyone else's or a gone one. */
  meeting({ user, params }, { allowGone = false } = {}) {
    const m = this.data.meetings[params.id];
    if (!m || m.user_id !== user.id || (!allowGone && GONE.includes(m.status))) throw notFound('Meeting not found');
    this.advance(m);
    return m;
  }

  readyMeeting(ctx) {
    const m = this.meeting(ctx);
    if (!m.content) throw notFound('Meeting is not processed yet');
    return m;
  }

  summary(m) {
    const e = m.entity_id ? this.data.entities[m.entity_id] : null;
    return {
      id: m.id,
      title: m.title,
      source: m.source,
      status: m.status,
      recording_mode: m.recording_mode,
      started_at: m.started_at,
      ended_at: m.ended_at,
      duration_seconds: m.duration_seconds,
      entity: e ? { id: e.id, name: e.name, type: e.type } : null,
      is_recovered: m.is_recovered,
      audio_cloud_status: m.audio_cloud_status,
      error_code: m.error_code,
      error_message_user: m.error_message_user,
      progress_stage: m.progress_stage,
    };
  }

  meetingUploads(m) {
    return Object.values(this.data.uploads).filter((u) => u.meeting_id === m.id);
  }

  statusAnswer(m) {
    const uploads = this.meetingUploads(m);
    return {
      status: m.status,
      stage: m.progress_stage,
      error_code: m.error_code,
      error_message_user: m.error_message_user,
      uploads_verified: uploads.filter((u) => u.status === 'verified').length,
      uploads_total: uploads.length,
    };
  }

  startPipeline(m) {
    m.pipeline = { started_at: Date.now(), held: false };
    m.error_code = null;
    m.error_message_user = null;
    this.advance(m);
  }

  advance(m) {
    if (!m.pipeline || m.pipeline.held) return;
    const step = Math.min(Math.floor((Date.now() - m.pipeline.started_at) / this.config.stageMs), PIPELINE.length - 1);
    const { status, stage } = PIPELINE[step];
    if (m.status === status && m.progress_stage === (status === 'ready' ? null : stage)) return;
    m.status = status;
    m.progress_stage = status === 'ready' ? null : stage;
    if (status === 'ready') {
      this.produce(m);
      m.pipeline = null;
    }
    this.store.changed();
  }

  /** What processing leaves behind: the transcript, outputs and questions. */
  produce(m) {
    if (m.content) return;
    const transcript = makeTranscript({ ...m, entity: m.entity_id ? this.data.entities[m.entity_id] : null });
    m.content = {
      transcript,
      outputs: makeOutputs(transcript),
      uncertainties: makeUncertainties(transcript),
      suggested_questions: makeSuggestedQuestions(),
    };
    m.audio_cloud_status = 'deleted';
  }

  /** Test control: put a meeting into a status, holding it there. */
  setStatus(id, { status, stage, error_code, error_message_user }) {
    const m = this.data.meetings[id];
    if (!m) throw notFound('Meeting not found');
    if (!MEETING_STATUSES.includes(status)) {
      throw new HttpError(422, 'validation_error', 'Unknown meeting status', { fields: ['status'] });
    }
    m.pipeline = null;
    m.status = status;
    m.progress_stage = stage ?? null;
    m.error_code = error_code ?? (status === 'failed' ? 'processing_failed' : null);
    m.error_message_user = error_message_user ?? (status === 'failed' ? 'העיבוד נכשל.' : null);
    if (status === 'ready') this.produce(m);
    this.store.changed();
    return this.summary(m);
  }

  listMeetings({ user, url }) {
    const q = url.searchParams;
    const limit = Math.min(Math.max(parseInt(q.get('limit') ?? '20', 10) || 20, 1), 200);
    const offset = Math.max(parseInt(q.get('offset') ?? '0', 10) || 0, 0);
    const text = (q.get('q') ?? '').trim().toLocaleLowerCase('he');
    const source = q.get('source');
    const entityId = q.get('entity_id');
    const from = q.get('date_from');
    let items = this.userMeetings(user).filter((m) => !GONE.includes(m.status));
    items.forEach((m) => this.advance(m));
    if (text) items = items.filter((m) => m.title.toLocaleLowerCase('he').includes(text));
    if (source) items = items.filter((m) => m.source === source);
    if (entityId) items = items.filter((m) => m.entity_id === entityId);
    if (from && isTime(from)) items = items.filter((m) => Date.parse(m.started_at) >= Date.parse(from));
    const sorts = {
      newest: (a, b) => Date.parse(b.started_at) - Date.parse(a.started_at),
      oldest: (a, b) => Date.parse(a.started_at) - Date.parse(b.started_at),
      longest: (a, b) => b.duration_seconds - a.duration_seconds,
      title: (a, b) => a.title.localeCompare(b.title, 'he'),
    };
    items.sort(sorts[q.get('sort')] ?? sorts.newest);
    return ok({ items: items.slice(offset, offset + limit).map((m) => this.summary(m)), total: items.length, limit, offset });
  }

  newMeeting(user, fields) {
    const m = {
      id: randomUUID(),
      user_id: user.id,
      client_meeting_id: null,
      title: 'פגישה ללא שם',
      source: 'manual',
      status: 'recording',
      recording_mode: 'manual',
      started_at: now(),
      ended_at: null,
      duration_seconds: 0,
      entity_id: null,
      is_recovered: false,
      audio_cloud_status: 'none',
      error_code: null,
      error_message_user: null,
      progress_stage: null,
      language: null,
      created_at: now(),
      finalization: null,
      discard: null,
      pipeline: null,
      content: null,
      ...fields,
    };
    this.data.meetings[m.id] = m;
    this.store.changed();
    return m;
  }

  checkEntityRef(v, user, body) {
    if (body.entity_id === undefined || body.entity_id === null) return;
    if (!v.uuid('entity_id')) return;
    const e = this.data.entities[body.entity_id];
    v.check('entity_id', Boolean(e && e.user_id === user.id));
  }

  async createMeeting({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.uuid('client_meeting_id');
    v.text('title', 0, 200, { optional: true });
    v.oneOf('source', SOURCES);
    v.oneOf('recording_mode', MODES);
    v.uuid('entity_id', { optional: true, nullable: true });
    v.check('started_at', isTime(body.started_at));
    v.text('language', 0, 8, { optional: true });
    this.checkEntityRef(v, user, body);
    v.done();
    const existing = this.userMeetings(user).find((m) => m.client_meeting_id === body.client_meeting_id);
    if (existing) {
      this.advance(existing);
      return ok(this.summary(existing));
    }
    const title = typeof body.title === 'string' && body.title.trim() ? body.title.trim() : undefined;
    const m = this.newMeeting(user, {
      client_meeting_id: body.client_meeting_id,
      ...(title ? { title } : {}),
      source: body.source,
      recording_mode: body.recording_mode,
      entity_id: body.entity_id ?? null,
      started_at: body.started_at,
      language: body.language ?? null,
    });
    return ok(this.summary(m), 201);
  }

  async updateMeeting(ctx) {
    const m = this.meeting(ctx);
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.text('title', 1, 200, { optional: true });
    v.uuid('entity_id', { optional: true, nullable: true });
    if (body.clear_entity !== undefined) v.check('clear_entity', typeof body.clear_entity === 'boolean');
    this.checkEntityRef(v, ctx.user, body);
    v.done();
    if (body.title !== undefined) m.title = body.title.trim();
    if (body.entity_id !== undefined) m.entity_id = body.entity_id;
    if (body.clear_entity === true) m.entity_id = null;
    this.store.changed();
    return ok(this.summary(m));
  }

  dropMeetingObjects(m) {
    for (const u of this.meetingUploads(m)) {
      this.store.deleteObject(u.object_key);
      u.status = 'deleted';
    }
    for (const imp of Object.values(this.data.imports)) {
      if (imp.meeting_id === m.id) this.store.deleteObject(imp.object_key);
    }
  }

  deleteMeeting(ctx) {
    const m = this.meeting(ctx);
    this.dropMeetingObjects(m);
    m.status = 'deleted';
    m.pipeline = null;
    m.audio_cloud_status = 'deleted';
    this.store.changed();
    return ok({ status: 'deleted' });
  }

  async discardMeeting(ctx) {
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.check('idempotency_key', typeof body.idempotency_key === 'string' && body.idempotency_key.length >= 1);
    v.check('reason', body.reason === undefined || typeof body.reason === 'string');
    v.done();
    const m = this.meeting(ctx, { allowGone: true });
    if (m.status === 'deleted') throw notFound('Meeting not found');
    if (!m.discard) {
      this.dropMeetingObjects(m);
      m.status = 'discarded';
      m.pipeline = null;
      m.progress_stage = null;
      m.audio_cloud_status = 'deleted';
      m.discard = { key: body.idempotency_key, reason: body.reason ?? null, at: now() };
      this.store.changed();
    }
    return ok({ meeting_id: m.id, status: m.status, remote_cleanup_complete: true });
  }

  async signChunks(ctx) {
    const m = this.meeting(ctx);
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    const chunks = body.chunks;
    if (v.check('chunks', Array.isArray(chunks) && chunks.length >= 1 && chunks.length <= 50)) {
      chunks.forEach((c, i) => {
        const f = (name) => `chunks.${i}.${name}`;
        const e = c && typeof c === 'object' ? c : {};
        v.check(f('channel'), CHANNELS.includes(e.channel));
        v.check(f('sequence'), isInt(e.sequence, 0));
        v.check(f('start_ms'), isInt(e.start_ms, 0));
        v.check(f('duration_ms'), isInt(e.duration_ms, 1));
        v.check(f('sample_rate'), isInt(e.sample_rate, 1));
        v.check(f('codec'), typeof e.codec === 'string' && e.codec.length <= 32);
        v.check(f('sha256'), isHex64(e.sha256));
        v.check(f('size_bytes'), isInt(e.size_bytes, 1));
      });
    }
    v.done();
    if (m.finalization || !['recording', 'finalizing', 'uploading', 'draft'].includes(m.status)) {
      throw conflict('Meeting no longer takes uploads');
    }
    const method = this.controls.signMethod();
    const signed = chunks.map((c) => {
      let u = this.meetingUploads(m).find((x) => x.channel === c.channel && x.sequence === c.sequence);
      if (!u) {
        u = {
          id: randomUUID(),
          meeting_id: m.id,
          channel: c.channel,
          sequence: c.sequence,
          object_key: `meetings/${m.id}/${c.channel}/${String(c.sequence).padStart(6, '0')}.ogg`,
        };
        this.data.uploads[u.id] = u;
      }
      if (u.status !== 'verified' || u.sha256 !== c.sha256) u.status = 'pending';
      Object.assign(u, {
        start_ms: c.start_ms,
        duration_ms: c.duration_ms,
        sample_rate: c.sample_rate,
        codec: c.codec,
        sha256: c.sha256,
        size_bytes: c.size_bytes,
      });
      const url = this.storage.signedUrl(method, u.object_key);
      return {
        upload_id: u.id,
        channel: u.channel,
        sequence: u.sequence,
        object_key: u.object_key,
        upload_url: url.url,
        method,
        headers: { 'Content-Type': 'audio/ogg' },
        expires_at: url.expires_at,
      };
    });
    this.store.changed();
    return ok({ chunks: signed });
  }

  async confirmChunks(ctx) {
    const m = this.meeting(ctx);
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    const list = body.chunks;
    if (v.check('chunks', Array.isArray(list) && list.length >= 1 && list.length <= 50)) {
      list.forEach((c, i) => {
        v.check(`chunks.${i}.upload_id`, isUuid(c?.upload_id));
        v.check(`chunks.${i}.sha256`, isHex64(c?.sha256));
      });
    }
    v.done();
    const confirmed = list.map(({ upload_id, sha256 }) => {
      const u = this.data.uploads[upload_id];
      if (!u || u.meeting_id !== m.id) return { upload_id, status: 'failed' };
      const stored = this.store.data.objects[u.object_key];
      if (stored && stored.sha256 === sha256 && u.sha256 === sha256) {
        u.status = 'verified';
        u.verified_at = now();
      } else {
        u.status = 'failed';
      }
      return { upload_id, status: u.status };
    });
    if (m.status === 'recording' && confirmed.some((c) => c.status === 'verified')) m.audio_cloud_status = 'uploading';
    this.store.changed();
    return ok({ confirmed });
  }

  async finalizeMeeting(ctx) {
    const m = this.meeting(ctx);
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.text('idempotency_key', 8, 200);
    v.check('ended_at', isTime(body.ended_at));
    v.check('duration_seconds', isInt(body.duration_seconds, 0));
    if (body.is_recovered !== undefined) v.check('is_recovered', typeof body.is_recovered === 'boolean');
    const expected = body.expected_chunks;
    if (v.check('expected_chunks', Array.isArray(expected))) {
      expected.forEach((c, i) => {
        v.check(`expected_chunks.${i}.channel`, CHANNELS.includes(c?.channel));
        v.check(`expected_chunks.${i}.sequence`, isInt(c?.sequence, 0));
        v.check(`expected_chunks.${i}.sha256`, isHex64(c?.sha256));
      });
    }
    v.done();
    if (m.finalization) {
      return ok({ ...m.finalization.answer, status: m.status, already_finalized: true });
    }
    if (m.discard) throw conflict('Meeting was discarded');
    const uploads = this.meetingUploads(m);
    for (const c of expected) {
      const u = uploads.find((x) => x.channel === c.channel && x.sequence === c.sequence);
      if (!u || u.status !== 'verified') {
        throw new HttpError(409, 'upload_incomplete', `Chunk ${c.channel}/${c.sequence} is not uploaded`, { retryable: true });
      }
      if (u.sha256 !== c.sha256) {
        throw new HttpError(409, 'checksum_mismatch', `Chunk ${c.channel}/${c.sequence} does not match its upload`);
      }
    }
    m.ended_at = body.ended_at;
    m.duration_seconds = body.duration_seconds;
    m.is_recovered = body.is_recovered ?? false;
    m.audio_cloud_status = 'temporary';
    const answer = { meeting_id: m.id, status: 'queued', job_id: randomUUID(), already_finalized: false };
    m.finalization = { key: body.idempotency_key, answer, at: now() };
    this.startPipeline(m);
    return ok({ ...answer, status: m.status });
  }

  retryMeeting(ctx) {
    const m = this.meeting(ctx);
    if (m.status !== 'failed') throw conflict('Only a failed meeting can be retried');
    m.content = null;
    this.startPipeline(m);
    return ok({ status: m.status });
  }

  // ---- what processing produced ----

  transcriptAnswer(m) {
    const t = m.content.transcript;
    return { meeting_id: m.id, speakers: t.speakers, segments: t.segments };
  }

  outputsAnswer(m) {
    return {
      meeting_id: m.id,
      outputs: m.content.outputs,
      uncertainties: m.content.uncertainties,
      suggested_questions: m.content.suggested_questions,
    };
  }

  async updateSegment(ctx) {
    const m = this.readyMeeting(ctx);
    const seg = m.content.transcript.segments.find((s) => s.id === ctx.params.segmentId);
    if (!seg) throw notFound('Segment not found');
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.text('edited_text', 0, 20000, { optional: true, nullable: true });
    if (body.speaker_id !== undefined) {
      v.check('speaker_id', isUuid(body.speaker_id) && m.content.transcript.speakers.some((s) => s.id === body.speaker_id));
    }
    if (body.clear_edit !== undefined) v.check('clear_edit', typeof body.clear_edit === 'boolean');
    v.done();
    if (typeof body.edited_text === 'string') {
      seg.text = body.edited_text;
      seg.is_user_edited = true;
    }
    if (body.edited_text === null || body.clear_edit === true) {
      seg.text = seg.original_text;
      seg.is_user_edited = false;
    }
    if (body.speaker_id !== undefined) seg.speaker_id = body.speaker_id;
    this.store.changed();
    return ok(seg);
  }

  async updateSpeaker(ctx) {
    const m = this.readyMeeting(ctx);
    const sp = m.content.transcript.speakers.find((s) => s.id === ctx.params.speakerId);
    if (!sp) throw notFound('Speaker not found');
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.text('display_name', 1, 120, { optional: true });
    v.uuid('entity_id', { optional: true, nullable: true });
    this.checkEntityRef(v, ctx.user, body);
    v.done();
    if (body.display_name !== undefined) sp.display_name = body.display_name.trim();
    if (body.entity_id !== undefined) sp.entity_id = body.entity_id;
    this.store.changed();
    return ok(sp);
  }

  async updateOutput(ctx) {
    const m = this.readyMeeting(ctx);
    const out = m.content.outputs.find((o) => o.id === ctx.params.outputId);
    if (!out) throw notFound('Output not found');
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.check('content_markdown', typeof body.content_markdown === 'string' && body.content_markdown.length <= 50000);
    v.done();
    out.content_markdown = body.content_markdown;
    out.is_user_edited = true;
    out.updated_at = now();
    this.store.changed();
    return ok(out);
  }

  async regenerateOutput(ctx) {
    const m = this.readyMeeting(ctx);
    const type = ctx.params.outputType;
    if (!OUTPUT_TYPES.includes(type)) throw notFound('Unknown output type');
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.oneOf('variant', VARIANTS, { optional: true });
    v.done();
    const i = m.content.outputs.findIndex((o) => o.output_type === type);
    const version = Number(String(m.content.outputs[i]?.generation_version ?? 'v1').slice(1)) + 1;
    const fresh = makeOutput(type, m.content.transcript, { variant: body.variant ?? 'same', version });
    if (i >= 0) {
      fresh.id = m.content.outputs[i].id;
      m.content.outputs[i] = fresh;
    } else m.content.outputs.push(fresh);
    this.store.changed();
    return ok(fresh);
  }

  regenerateAll(ctx) {
    const m = this.readyMeeting(ctx);
    m.content.outputs = m.content.outputs.map((o) => {
      const fresh = makeOutput(o.output_type, m.content.transcript, {
        version: Number(String(o.generation_version).slice(1)) + 1,
      });
      fresh.id = o.id;
      return fresh;
    });
    this.store.changed();
    return ok(this.outputsAnswer(m));
  }

  async askMeeting(ctx) {
    const m = this.readyMeeting(ctx);
    const body = await readJson(ctx.req);
    const hasQuestion = body.question !== undefined;
    const hasSuggested = body.suggested_question_id !== undefined;
    if (hasQuestion === hasSuggested) {
      throw new HttpError(422, 'validation_error', 'Provide either question or suggested_question_id', {
        fields: ['question', 'suggested_question_id'],
      });
    }
    const v = new Checks(body);
    if (hasQuestion) v.text('question', 2, 1000);
    if (hasSuggested) v.uuid('suggested_question_id');
    v.uuid('thread_id', { optional: true, nullable: true });
    v.text('idempotency_key', 8, 200);
    v.done();
    const user = ctx.user;
    const previous = Object.values(this.data.threads)
      .flatMap((t) => t.messages.map((msg) => ({ t, msg })))
      .find(({ t, msg }) => t.user_id === user.id && msg.idempotency_key === body.idempotency_key);
    if (previous) {
      const reply = previous.t.messages[previous.t.messages.indexOf(previous.msg) + 1];
      return ok({ thread_id: previous.t.id, message: this.messageAnswer(reply) });
    }
    let text = hasQuestion ? body.question.trim() : null;
    if (hasSuggested) {
      const sq = m.content.suggested_questions.find((q) => q.id === body.suggested_question_id);
      if (!sq) throw notFound('Suggested question not found');
      text = sq.label;
    }
    let thread;
    if (body.thread_id) {
      thread = this.data.threads[body.thread_id];
      if (!thread || thread.user_id !== user.id || thread.meeting_id !== m.id) throw notFound('Thread not found');
    } else {
      thread = {
        id: randomUUID(),
        user_id: user.id,
        meeting_id: m.id,
        title: text.slice(0, 80),
        created_at: now(),
        updated_at: now(),
        messages: [],
      };
      this.data.threads[thread.id] = thread;
    }
    const answer = makeAnswer(m, m.content.transcript, text);
    const asked = {
      id: randomUUID(),
      role: 'user',
      content: text,
      status: 'complete',
      created_at: now(),
      sources: [],
      idempotency_key: body.idempotency_key,
    };
    const reply = { id: randomUUID(), role: 'assistant', content: answer.content, status: 'complete', created_at: now(), sources: answer.sources };
    thread.messages.push(asked, reply);
    thread.updated_at = now();
    this.store.changed();
    return ok({ thread_id: thread.id, message: this.messageAnswer(reply) });
  }

  messageAnswer(msg) {
    return { id: msg.id, role: msg.role, content: msg.content, status: msg.status, created_at: msg.created_at, sources: msg.sources };
  }

  thread({ user, params }) {
    const t = this.data.threads[params.id];
    if (!t || t.user_id !== user.id) throw notFound('Thread not found');
    return ok({
      id: t.id,
      meeting_id: t.meeting_id,
      title: t.title,
      created_at: t.created_at,
      updated_at: t.updated_at,
      messages: t.messages.map((msg) => this.messageAnswer(msg)),
    });
  }

  // ---- exports ----

  async createExport(ctx) {
    const m = this.readyMeeting(ctx);
    const body = await readJson(ctx.req);
    const v = new Checks(body);
    v.oneOf('format', EXPORT_FORMATS);
    v.done();
    const id = randomUUID();
    const base = m.title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').slice(0, 120) || 'meeting';
    const filename = `${base}.${body.format}`;
    const t = m.content.transcript;
    let bytes;
    let type;
    if (body.format === 'txt') {
      bytes = Buffer.from(transcriptText(m, t), 'utf8');
      type = 'text/plain; charset=utf-8';
    } else if (body.format === 'srt') {
      bytes = Buffer.from(transcriptSrt(t), 'utf8');
      type = 'application/x-subrip; charset=utf-8';
    } else {
      bytes = docx(transcriptText(m, t).split('\n'));
      type = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
    }
    const key = `exports/${m.id}/${id}/${filename}`;
    this.store.putObject(key, bytes, type, { filename });
    const signed = this.storage.signedUrl('GET', key, this.config.downloadTtlSeconds);
    const job = { id, status: 'ready', format: body.format, download_url: signed.url, filename, expires_at: signed.expires_at };
    this.data.exports[id] = { ...job, user_id: ctx.user.id, meeting_id: m.id };
    this.store.changed();
    return ok(job, 201);
  }

  // ---- imports ----

  async createImport({ req, user }) {
    const body = await readJson(req);
    const v = new Checks(body);
    v.text('filename', 1, 255);
    v.check('size_bytes', isInt(body.size_bytes, 1));
    v.text('mime_type', 1, 120);
    v.check('sha256', isHex64(body.sha256));
    if (body.duration_seconds !== null) v.check('duration_seconds', isInt(body.duration_seconds, 1));
    v.check('title', body.title === undefined || (typeof body.title === 'string' && body.title.length <= 200));
    v.uuid('entity_id', { optional: true, nullable: true });
    this.checkEntityRef(v, user, body);
    v.done();
    if (body.size_bytes > IMPORT_MAX_BYTES) throw new HttpError(413, 'file_too_large', 'File is larger than 2 GiB');
    if (!IMPORT_TYPES.test(body.mime_type)) throw new HttpError(415, 'unsupported_media', 'Unsupported media type');
    if (body.duration_seconds !== null && body.duration_seconds > IMPORT_MAX_SECONDS) {
      throw new HttpError(422, 'meeting_too_long', 'Recording is longer than three hours');
    }
    const title = typeof body.title === 'string' && body.title.trim() ? body.title.trim() : body.filename.replace(/\.[^.]*$/, '');
    const m = this.newMeeting(user, {
      title,
      source: 'import',
      recording_mode: 'imported',
      status: 'uploading',
      entity_id: body.entity_id ?? null,
      duration_seconds: body.duration_seconds ?? 0,
    });
    const id = randomUUID();
    const safe = body.filename.replace(/[^\p{L}\p{N}._-]/gu, '_');
    const key = `imports/${id}/${safe}`;
    const method = this.controls.signMethod();
    const signed = this.storage.signedUrl(method, key);
    this.data.imports[id] = {
      id,
      user_id: user.id,
      meeting_id: m.id,
      object_key: key,
      sha256: body.sha256,
      size_bytes: body.size_bytes,
      mime_type: body.mime_type,
      finalization: null,
    };
    this.store.changed();
    return ok(
      {
        import_id: id,
        meeting_id: m.id,
        upload_url: signed.url,
        method,
        headers: { 'Content-Type': body.mime_type },
        object_key: key,
        expires_at: signed.expires_at,
      },
      201,
    );
  }

  async finalizeImport({ req, user, params }) {
    const imp = this.data.imports[params.importId];
    if (!imp || imp.user_id !== user.id) throw notFound('Import not found');
    const body = await readJson(req);
    const v = new Checks(body);
    v.check('duration_seconds', isInt(body.duration_seconds, 0));
    v.text('idempotency_key', 8, 200);
    v.done();
    const m = this.data.meetings[imp.meeting_id];
    if (!m || GONE.includes(m.status)) throw notFound('Meeting not found');
    if (imp.finalization) {
      this.advance(m);
      return ok({ ...imp.finalization.answer, status: m.status, already_finalized: true });
    }
    const stored = this.store.data.objects[imp.object_key];
    if (!stored) throw new HttpError(409, 'upload_incomplete', 'The file is not uploaded', { retryable: true });
    if (stored.sha256 !== imp.sha256) throw new HttpError(409, 'checksum_mismatch', 'The file does not match its checksum');
    if (body.duration_seconds) m.duration_seconds = body.duration_seconds;
    m.ended_at = new Date(Date.parse(m.started_at) + m.duration_seconds * 1000).toISOString();
    m.audio_cloud_status = 'temporary';
    const answer = { meeting_id: m.id, status: 'queued', job_id: randomUUID(), already_finalized: false };
    imp.finalization = { key: body.idempotency_key, answer };
    m.finalization = imp.finalization;
    this.startPipeline(m);
    return ok({ ...answer, status: m.status });
  }
}
