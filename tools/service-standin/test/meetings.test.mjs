// A meeting's way through the service: creation, chunk signing, uploads to the signed URLs,
// confirmation, finalization, the pipeline to ready and what it produced; discard and deletion.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { api, eventually, local, tls, tokenFor, useStandin } from './helpers.mjs';

let standin;
let token;
useStandin((s, t) => {
  standin = s;
  token = t;
});

const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const bytes = (n, fill) => Buffer.alloc(n, fill);

async function createMeeting(extra = {}) {
  const r = await api(standin, 'POST', '/v1/meetings', {
    token,
    body: { client_meeting_id: randomUUID(), source: 'zoom', recording_mode: 'manual', started_at: new Date().toISOString(), ...extra },
  });
  assert.ok(r.status === 200 || r.status === 201, r.text);
  return r.json;
}

function chunk(channel, sequence, data) {
  return { channel, sequence, start_ms: sequence * 8000, duration_ms: 8000, sample_rate: 16000, codec: 'opus', sha256: sha(data), size_bytes: data.length };
}

async function sign(meetingId, chunks) {
  return api(standin, 'POST', `/v1/meetings/${meetingId}/chunks/sign`, { token, body: { chunks } });
}

const put = (entry, data) => tls(standin, entry.method, entry.upload_url, { raw: data, headers: entry.headers });

/** Signs, uploads and confirms the given chunks; answers the confirmation. */
async function upload(meetingId, list) {
  const signed = await sign(meetingId, list.map(([c, s, d]) => chunk(c, s, d)));
  assert.equal(signed.status, 200, signed.text);
  for (const entry of signed.json.chunks) {
    const data = list.find(([c, s]) => c === entry.channel && s === entry.sequence)[2];
    assert.equal((await put(entry, data)).status, 200);
  }
  const confirm = await api(standin, 'POST', `/v1/meetings/${meetingId}/chunks/confirm`, {
    token,
    body: { chunks: signed.json.chunks.map((e) => ({ upload_id: e.upload_id, sha256: sha(list.find(([c, s]) => c === e.channel && s === e.sequence)[2]) })) },
  });
  assert.equal(confirm.status, 200);
  return { signed: signed.json.chunks, confirm: confirm.json };
}

const finalize = (id, expected, key = `finalize:${randomUUID()}`) =>
  api(standin, 'POST', `/v1/meetings/${id}/finalize`, {
    token,
    body: { idempotency_key: key, ended_at: new Date().toISOString(), duration_seconds: 16, is_recovered: false, expected_chunks: expected },
  });

describe('meetings', () => {
  test('creation is idempotent on the client meeting id, per user', async () => {
    const client = randomUUID();
    const first = await createMeeting({ client_meeting_id: client, title: ' שיחת מכירה ' });
    assert.equal(first.status, 'recording');
    assert.equal(first.title, 'שיחת מכירה');
    const again = await createMeeting({ client_meeting_id: client, title: 'another' });
    assert.equal(again.id, first.id);
    assert.equal(again.title, 'שיחת מכירה');
    const list = (await api(standin, 'GET', '/v1/meetings?limit=10', { token })).json;
    assert.equal(list.total, 1);

    const otherToken = await tokenFor(standin, 'other@example.com');
    const theirs = await api(standin, 'POST', '/v1/meetings', {
      token: otherToken,
      body: { client_meeting_id: client, source: 'zoom', recording_mode: 'manual', started_at: new Date().toISOString() },
    });
    assert.notEqual(theirs.json.id, first.id);
    assert.equal((await api(standin, 'GET', `/v1/meetings/${first.id}`, { token: otherToken })).status, 404);
  });

  test('a bad creation names every failing field', async () => {
    const r = await api(standin, 'POST', '/v1/meetings', {
      token,
      body: { client_meeting_id: 'nope', source: 'skype', recording_mode: 'manual', started_at: 'yesterday' },
    });
    assert.equal(r.status, 422);
    assert.equal(r.json.error.code, 'validation_error');
    assert.deepEqual(r.json.error.fields, ['client_meeting_id', 'source', 'started_at']);
  });
});

describe('chunk signing and upload URLs', () => {
  test('signing takes 1 to 50 chunks and names the failing entries', async () => {
    const m = await createMeeting();
    const one = chunk('microphone', 0, bytes(10, 1));
    const cases = [
      [[], ['chunks']],
      [Array.from({ length: 51 }, (_, i) => chunk('microphone', i, bytes(4, i))), ['chunks']],
      [[one, { ...one, sequence: -1, sha256: 'ABC', size_bytes: 0, channel: 'left' }], ['chunks.1.channel', 'chunks.1.sequence', 'chunks.1.sha256', 'chunks.1.size_bytes']],
    ];
    for (const [chunks, fields] of cases) {
      const r = await sign(m.id, chunks);
      assert.equal(r.status, 422);
      assert.deepEqual(r.json.error.fields, fields);
      assert.equal(r.json.error.retryable, false);
    }
    const fifty = await sign(m.id, Array.from({ length: 50 }, (_, i) => chunk('system', i, bytes(4, i))));
    assert.equal(fifty.status, 200);
    assert.equal(fifty.json.chunks.length, 50);
    const e = fifty.json.chunks[7];
    assert.equal(e.channel, 'system');
    assert.equal(e.sequence, 7);
    assert.equal(e.method, 'PUT');
    assert.match(e.upload_url, /^https:\/\/storage\.tovelin\.test:\d+\//);
    assert.ok(Date.parse(e.expires_at) > Date.now());
  });

  test('a signed URL admits only its method, key and expiry, and stores the bytes as sent', async () => {
    const m = await createMeeting();
    const data = Buffer.from([0x4f, 0x67, 0x67, 0x53, 0, 255, 128, 10, 13]);
    const [entry] = (await sign(m.id, [chunk('microphone', 3, data)])).json.chunks;
    const u = new URL(entry.upload_url);
    const swap = (name, value) => {
      const c = new URL(u);
      c.searchParams.set(name, value);
      return c.href;
    };
    const otherKey = new URL(u);
    otherKey.pathname = otherKey.pathname.replace('000003', '000004');
    const sig = u.searchParams.get('signature');
    const refusals = [
      ['wrong method', 'POST', entry.upload_url],
      ['GET on an upload URL', 'GET', entry.upload_url],
      ['changed key', 'PUT', otherKey.href],
      ['changed expiry', 'PUT', swap('expires', String(Number(u.searchParams.get('expires')) + 60))],
      ['method in the URL changed', 'PUT', swap('method', 'POST')],
      ['changed signature', 'PUT', swap('signature', `${sig.slice(0, -1)}${sig.endsWith('0') ? '1' : '0'}`)],
      ['no signature', 'PUT', entry.upload_url.replace(/&signature=[^&]*/, '')],
    ];
    for (const [name, method, url] of refusals) {
      const r = await tls(standin, method, url, { raw: data });
      assert.equal(r.status, 403, name);
    }
    // The page outside the shell uploads with its own fetch: the answer carries CORS.
    const stored200 = await tls(standin, 'PUT', entry.upload_url, { raw: data, headers: { Origin: 'app://localhost' } });
    assert.equal(stored200.status, 200);
    assert.equal(stored200.headers['access-control-allow-origin'], 'app://localhost');
    const stored = await fetch(`${standin.authUrl}/_test/objects?key=${encodeURIComponent(entry.object_key)}`);
    assert.deepEqual(Buffer.from(await stored.arrayBuffer()), data);
  });

  test('an expired signed URL is refused', async (t) => {
    const m = await createMeeting();
    const data = bytes(32, 7);
    const [entry] = (await sign(m.id, [chunk('microphone', 0, data)])).json.chunks;
    t.mock.timers.enable({ apis: ['Date'], now: Date.now() + 901_000 });
    const late = await put(entry, data);
    t.mock.timers.reset();
    assert.equal(late.status, 403);
    assert.match(late.json.error.message, /expired/);
  });

  test('signings answer POST while the control says so, and such a URL takes POST only', async () => {
    const m = await createMeeting();
    await local(standin, 'POST', '/_test/sign-method', { method: 'POST', count: 1 });
    const data = bytes(5, 2);
    const [entry] = (await sign(m.id, [chunk('system', 0, data)])).json.chunks;
    assert.equal(entry.method, 'POST');
    assert.equal((await tls(standin, 'PUT', entry.upload_url, { raw: data })).status, 403);
    assert.equal((await put(entry, data)).status, 200);
    const [next] = (await sign(m.id, [chunk('system', 1, data)])).json.chunks;
    assert.equal(next.method, 'PUT');
  });
});

describe('confirmation and finalization', () => {
  test('confirmation checks each entry against what was stored', async () => {
    const m = await createMeeting();
    const good = bytes(100, 1);
    const other = bytes(100, 2);
    const signed = (await sign(m.id, [chunk('microphone', 0, good), chunk('microphone', 1, good), chunk('system', 0, good)])).json.chunks;
    await put(signed[0], good);
    await put(signed[1], other); // stored bytes differ from what was signed
    // signed[2] never uploaded
    const r = await api(standin, 'POST', `/v1/meetings/${m.id}/chunks/confirm`, {
      token,
      body: { chunks: [...signed.map((e) => ({ upload_id: e.upload_id, sha256: sha(good) })), { upload_id: randomUUID(), sha256: sha(good) }] },
    });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.confirmed.map((c) => c.status), ['verified', 'failed', 'failed', 'failed']);
    const status = (await api(standin, 'GET', `/v1/meetings/${m.id}/status`, { token })).json;
    assert.equal(status.uploads_verified, 1);
    assert.equal(status.uploads_total, 3);
  });

  test('finalization wants every expected chunk confirmed with its hash, and is idempotent', async () => {
    const m = await createMeeting();
    const a = bytes(64, 1);
    const b = bytes(64, 2);
    await upload(m.id, [['microphone', 0, a]]);
    const missing = await finalize(m.id, [{ channel: 'microphone', sequence: 0, sha256: sha(a) }, { channel: 'system', sequence: 0, sha256: sha(b) }]);
    assert.equal(missing.status, 409);
    assert.equal(missing.json.error.code, 'upload_incomplete');
    assert.equal(missing.json.error.retryable, true);
    await upload(m.id, [['system', 0, b]]);
    const wrong = await finalize(m.id, [{ channel: 'microphone', sequence: 0, sha256: sha(b) }]);
    assert.equal(wrong.status, 409);
    assert.equal(wrong.json.error.code, 'checksum_mismatch');

    const expected = [{ channel: 'microphone', sequence: 0, sha256: sha(a) }, { channel: 'system', sequence: 0, sha256: sha(b) }];
    const first = await finalize(m.id, expected, `finalize:${m.id}`);
    assert.equal(first.status, 200);
    assert.equal(first.json.meeting_id, m.id);
    assert.equal(first.json.already_finalized, false);
    const second = await finalize(m.id, expected, `finalize:${m.id}`);
    assert.equal(second.status, 200);
    assert.equal(second.json.already_finalized, true);
    assert.equal(second.json.job_id, first.json.job_id);
    const listed = (await (await fetch(`${standin.authUrl}/_test/meetings`)).json()).meetings.find((x) => x.id === m.id);
    assert.equal(listed.finalization_key, `finalize:${m.id}`);
    assert.equal((await sign(m.id, [chunk('microphone', 9, a)])).status, 409);
  });

  test('a finalized meeting walks the stages to ready and then serves a Hebrew transcript of two speakers', async () => {
    const m = await createMeeting({ title: 'פגישת צוות' });
    const a = bytes(64, 1);
    await upload(m.id, [['microphone', 0, a]]);
    assert.equal((await finalize(m.id, [{ channel: 'microphone', sequence: 0, sha256: sha(a) }])).status, 200);
    const seen = new Set();
    await eventually(async () => {
      const s = (await api(standin, 'GET', `/v1/meetings/${m.id}/status`, { token })).json;
      seen.add(s.status);
      return s.status === 'ready';
    });
    assert.ok(seen.size >= 2, [...seen].join());
    const t = (await api(standin, 'GET', `/v1/meetings/${m.id}/transcript`, { token })).json;
    assert.deepEqual(t.speakers.map((s) => s.role), ['local', 'remote']);
    assert.ok(t.segments.length >= 4);
    assert.ok(t.segments.every((s) => /[\u0590-\u05ff]/.test(s.text)));
    assert.deepEqual(new Set(t.segments.map((s) => s.speaker_id)), new Set(t.speakers.map((s) => s.id)));

    const o = (await api(standin, 'GET', `/v1/meetings/${m.id}/outputs`, { token })).json;
    assert.deepEqual(o.outputs.map((x) => x.output_type), ['short_summary', 'key_points', 'follow_up_message', 'next_steps']);
    const segIds = new Set(t.segments.map((s) => s.id));
    assert.ok(o.outputs.every((x) => x.source_segment_ids.every((id) => segIds.has(id))));
    assert.ok(o.suggested_questions.length > 0);

    const ask = (body) => api(standin, 'POST', `/v1/meetings/${m.id}/questions`, { token, body });
    const answer = await ask({ suggested_question_id: o.suggested_questions[0].id, idempotency_key: 'question-0001' });
    assert.equal(answer.status, 200);
    assert.equal(answer.json.message.role, 'assistant');
    assert.ok(answer.json.message.sources.every((s) => segIds.has(s.transcript_segment_id) && s.meeting_id === m.id));
    const repeat = await ask({ suggested_question_id: o.suggested_questions[0].id, idempotency_key: 'question-0001' });
    assert.equal(repeat.json.message.id, answer.json.message.id);
    const follow = await ask({ question: 'ומה לגבי התקציב?', idempotency_key: 'question-0002', thread_id: answer.json.thread_id });
    assert.equal(follow.json.thread_id, answer.json.thread_id);
    const both = await ask({ question: 'שאלה', suggested_question_id: o.suggested_questions[0].id, idempotency_key: 'question-0003' });
    assert.equal(both.status, 422);
    assert.equal(both.json.error.message, 'Provide either question or suggested_question_id');
    const thread = (await api(standin, 'GET', `/v1/chat/threads/${answer.json.thread_id}`, { token })).json;
    assert.deepEqual(thread.messages.map((x) => x.role), ['user', 'assistant', 'user', 'assistant']);
  });

  test('the status control holds a meeting where the test puts it', async () => {
    const m = await createMeeting();
    const failed = await local(standin, 'POST', `/_test/meetings/${m.id}/status`, { status: 'failed' });
    assert.equal(failed.json.status, 'failed');
    const s = (await api(standin, 'GET', `/v1/meetings/${m.id}/status`, { token })).json;
    assert.equal(s.error_code, 'processing_failed');
    assert.equal((await api(standin, 'POST', `/v1/meetings/${m.id}/retry`, { token })).json.status, 'queued');
    await local(standin, 'POST', `/_test/meetings/${m.id}/status`, { status: 'ready' });
    assert.equal((await api(standin, 'GET', `/v1/meetings/${m.id}/transcript`, { token })).status, 200);
  });
});

describe('discard and deletion', () => {
  test('a discard is idempotent, removes the stored audio and hides the meeting', async () => {
    const m = await createMeeting();
    const { signed } = await upload(m.id, [['microphone', 0, bytes(10, 1)]]);
    const body = { idempotency_key: randomUUID(), reason: 'user_discarded_active_recording' };
    const first = await api(standin, 'POST', `/v1/meetings/${m.id}/discard`, { token, body });
    assert.deepEqual(first.json, { meeting_id: m.id, status: 'discarded', remote_cleanup_complete: true });
    const again = await api(standin, 'POST', `/v1/meetings/${m.id}/discard`, { token, body: { idempotency_key: randomUUID() } });
    assert.deepEqual(again.json, first.json);
    const listed = (await (await fetch(`${standin.authUrl}/_test/meetings`)).json()).meetings.find((x) => x.id === m.id);
    assert.deepEqual(listed.discard, body);
    assert.equal((await fetch(`${standin.authUrl}/_test/objects?key=${encodeURIComponent(signed[0].object_key)}`)).status, 404);
    assert.equal((await api(standin, 'GET', `/v1/meetings/${m.id}`, { token })).status, 404);
    assert.equal((await api(standin, 'GET', '/v1/meetings', { token })).json.total, 0);
    assert.equal((await finalize(m.id, [])).status, 404);
  });

  test('a deleted meeting is gone from the list and its routes', async () => {
    const m = await createMeeting();
    assert.deepEqual((await api(standin, 'DELETE', `/v1/meetings/${m.id}`, { token })).json, { status: 'deleted' });
    assert.equal((await api(standin, 'GET', `/v1/meetings/${m.id}/status`, { token })).status, 404);
  });
});
