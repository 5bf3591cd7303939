// People and companies, imports and exports.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { api, eventually, local, tls, useStandin } from './helpers.mjs';

let standin;
let token;
useStandin((s, t) => {
  standin = s;
  token = t;
});

const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const entity = (type, name) => api(standin, 'POST', '/v1/entities', { token, body: { type, name } });

describe('entities', () => {
  test('a name taken within a type is a conflict, on creation and on rename', async () => {
    const dana = (await entity('person', 'דנה כהן')).json;
    assert.equal(dana.meeting_count, 0);
    assert.equal((await entity('person', ' דנה כהן ')).status, 409);
    assert.equal((await entity('company', 'דנה כהן')).status, 201);
    const yossi = (await entity('person', 'יוסי')).json;
    const taken = await api(standin, 'PATCH', `/v1/entities/${yossi.id}`, { token, body: { name: 'דנה כהן' } });
    assert.equal(taken.status, 409);
    assert.equal(taken.json.error.code, 'conflict');
    const renamed = await api(standin, 'PATCH', `/v1/entities/${yossi.id}`, { token, body: { name: 'יוסי לוי' } });
    assert.equal(renamed.json.name, 'יוסי לוי');
    const people = (await api(standin, 'GET', '/v1/entities?type=person&q=יוסי', { token })).json;
    assert.deepEqual(people.map((e) => e.name), ['יוסי לוי']);
  });

  test('a merge moves the meetings to the target; a delete leaves its meetings without one', async () => {
    const a = (await entity('company', 'אקמה')).json;
    const b = (await entity('company', 'אקמה בע"מ')).json;
    const meeting = (
      await api(standin, 'POST', '/v1/meetings', {
        token,
        body: { client_meeting_id: randomUUID(), source: 'teams', recording_mode: 'manual', started_at: new Date().toISOString(), entity_id: a.id },
      })
    ).json;
    assert.equal(meeting.entity.id, a.id);
    const merged = await api(standin, 'POST', '/v1/entities/merge', { token, body: { source_id: a.id, target_id: b.id } });
    assert.equal(merged.json.id, b.id);
    assert.equal(merged.json.meeting_count, 1);
    assert.equal((await api(standin, 'PATCH', `/v1/entities/${a.id}`, { token, body: { name: 'x' } })).status, 404);
    assert.equal((await api(standin, 'POST', '/v1/entities/merge', { token, body: { source_id: b.id, target_id: b.id } })).status, 422);
    assert.equal((await api(standin, 'DELETE', `/v1/entities/${b.id}`, { token })).status, 204);
    assert.equal((await api(standin, 'GET', `/v1/meetings/${meeting.id}`, { token })).json.entity, null);
  });
});

describe('imports', () => {
  test('an import uploads to its signed URL, finalizes once against the stored hash and is processed', async () => {
    const file = Buffer.from('RIFF....WAVEfmt fake audio bytes');
    const body = { filename: 'שיחה.wav', size_bytes: file.length, mime_type: 'audio/wav', sha256: sha(file), duration_seconds: 60 };
    const created = await api(standin, 'POST', '/v1/imports', { token, body });
    assert.equal(created.status, 201);
    const imp = created.json;
    assert.equal(imp.method, 'PUT');
    const fin = (key) => api(standin, 'POST', `/v1/imports/${imp.import_id}/finalize`, { token, body: { duration_seconds: 60, idempotency_key: key } });
    assert.equal((await fin('import-key-1')).json.error.code, 'upload_incomplete');
    assert.equal((await tls(standin, imp.method, imp.upload_url, { raw: Buffer.from('other bytes'), headers: imp.headers })).status, 200);
    assert.equal((await fin('import-key-1')).json.error.code, 'checksum_mismatch');
    assert.equal((await tls(standin, imp.method, imp.upload_url, { raw: file, headers: imp.headers })).status, 200);
    const done = await fin('import-key-1');
    assert.equal(done.status, 200);
    assert.equal(done.json.meeting_id, imp.meeting_id);
    assert.equal(done.json.already_finalized, false);
    assert.equal((await fin('import-key-1')).json.already_finalized, true);
    const meeting = (await api(standin, 'GET', `/v1/meetings/${imp.meeting_id}`, { token })).json;
    assert.equal(meeting.source, 'import');
    assert.equal(meeting.recording_mode, 'imported');
    assert.equal(meeting.title, 'שיחה');
    await eventually(async () => (await api(standin, 'GET', `/v1/meetings/${imp.meeting_id}/status`, { token })).json.status === 'ready');
  });

  test('too large, the wrong type and too long are refused with their codes', async () => {
    const base = { filename: 'a.mp3', size_bytes: 10, mime_type: 'audio/mpeg', sha256: sha(Buffer.from('x')), duration_seconds: 10 };
    const cases = [
      [{ size_bytes: 2_147_483_649 }, 413, 'file_too_large'],
      [{ mime_type: 'application/pdf' }, 415, 'unsupported_media'],
      [{ duration_seconds: 3 * 3600 + 1 }, 422, 'meeting_too_long'],
      [{ sha256: 'XYZ' }, 422, 'validation_error'],
    ];
    for (const [change, status, code] of cases) {
      const r = await api(standin, 'POST', '/v1/imports', { token, body: { ...base, ...change } });
      assert.equal(r.status, status, JSON.stringify(change));
      assert.equal(r.json.error.code, code);
    }
  });
});

describe('exports', () => {
  async function readyMeeting() {
    const m = (
      await api(standin, 'POST', '/v1/meetings', {
        token,
        body: { client_meeting_id: randomUUID(), title: 'סיכום רבעון', source: 'zoom', recording_mode: 'manual', started_at: new Date().toISOString() },
      })
    ).json;
    await local(standin, 'POST', `/_test/meetings/${m.id}/status`, { status: 'ready' });
    return m;
  }

  test('each format downloads over https from the job URL, with its file name', async () => {
    const m = await readyMeeting();
    for (const format of ['txt', 'srt', 'docx']) {
      const job = await api(standin, 'POST', `/v1/meetings/${m.id}/exports`, { token, body: { format } });
      assert.equal(job.status, 201);
      assert.equal(job.json.status, 'ready');
      assert.equal(job.json.filename, `סיכום רבעון.${format}`);
      assert.match(job.json.download_url, /^https:\/\/storage\.tovelin\.test:/);
      const file = await tls(standin, 'GET', job.json.download_url);
      assert.equal(file.status, 200, format);
      if (format === 'txt') assert.match(file.text, /סיכום רבעון/);
      if (format === 'srt') assert.match(file.text, /^1\n00:00:00,000 --> 00:00:05,000\n/);
      if (format === 'docx') {
        assert.equal(file.bytes.readUInt32LE(0), 0x04034b50);
        assert.ok(file.bytes.includes(Buffer.from('word/document.xml')));
        assert.ok(file.bytes.includes(Buffer.from('סיכום רבעון')));
      }
      assert.equal((await tls(standin, 'PUT', job.json.download_url, { raw: Buffer.from('x') })).status, 403);
    }
    assert.equal((await api(standin, 'POST', `/v1/meetings/${m.id}/exports`, { token, body: { format: 'pdf' } })).status, 422);
  });

  test('an account export is a JSON file of the meetings and entities', async () => {
    await readyMeeting();
    await entity('person', 'רות');
    const job = (await api(standin, 'POST', '/v1/account/export', { token })).json;
    assert.equal(job.status, 'ready');
    const file = await tls(standin, 'GET', job.download_url);
    assert.equal(file.json.meetings.length, 1);
    assert.equal(file.json.meetings[0].transcript.speakers.length, 2);
    assert.deepEqual(file.json.entities.map((e) => e.name), ['רות']);
  });
});

