// The test controls: forced answers, delays and cut connections on matching routes for the next N
// calls, the request log, the port check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, local, start, tls, useStandin } from './helpers.mjs';
import { startStandin } from '../lib/server.mjs';

let standin;
let token;
useStandin((s, t) => {
  standin = s;
  token = t;
});

test('a forced envelope answers the next N matching calls, then the route works again', async () => {
  const forced = await local(standin, 'POST', '/_test/force', {
    route: 'GET /v1/me',
    count: 2,
    status: 503,
    envelope: { code: 'provider_unavailable', message: 'try later', retryable: true },
  });
  assert.equal(forced.status, 201);
  for (let i = 0; i < 2; i += 1) {
    const r = await api(standin, 'GET', '/v1/me', { token });
    assert.equal(r.status, 503);
    assert.equal(r.json.error.code, 'provider_unavailable');
    assert.equal(r.json.error.retryable, true);
  }
  assert.equal((await api(standin, 'GET', '/v1/me', { token })).status, 200);
  assert.equal((await api(standin, 'GET', '/v1/entities', { token })).status, 200);
});

test('route patterns match one segment per star and the rest with a final double star', async () => {
  await local(standin, 'POST', '/_test/force', { route: 'POST /v1/meetings/*/finalize', status: 500 });
  await local(standin, 'POST', '/_test/force', { route: '* /auth/**', status: 429, body: { code: 'over_request_rate_limit', msg: 'Request rate limit reached' } });
  const id = '00000000-0000-4000-8000-000000000000';
  assert.equal((await api(standin, 'POST', `/v1/meetings/${id}/discard`, { token, body: {} })).status, 422);
  assert.equal((await api(standin, 'POST', `/v1/meetings/${id}/finalize`, { token, body: {} })).status, 500);
  const limited = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=password`, { method: 'POST', body: '{}' });
  assert.equal(limited.status, 429);
  assert.match((await limited.json()).msg, /rate limit/);
});

test('a cut connection gets no answer, a delay holds the answer back', async () => {
  await local(standin, 'POST', '/_test/cut', { route: 'GET /v1/me' });
  await assert.rejects(api(standin, 'GET', '/v1/me', { token }));
  await local(standin, 'POST', '/_test/delay', { route: 'GET /v1/me', ms: 300 });
  const t0 = Date.now();
  assert.equal((await api(standin, 'GET', '/v1/me', { token })).status, 200);
  assert.ok(Date.now() - t0 >= 280);
});

test('a held call waits unanswered until released, and dropping the faults lets a held call go too', async () => {
  await local(standin, 'POST', '/_test/hold', { route: 'GET /v1/me', count: 2 });
  let answered = false;
  const first = api(standin, 'GET', '/v1/me', { token }).then((r) => ((answered = true), r));
  for (;;) {
    const { held } = (await local(standin, 'GET', '/_test/held')).json;
    if (held.length === 1) {
      assert.deepEqual([held[0].method, held[0].path], ['GET', '/v1/me']);
      break;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  // other routes are not held
  assert.equal((await api(standin, 'GET', '/v1/entities', { token })).status, 200);
  assert.equal(answered, false);
  assert.deepEqual((await local(standin, 'POST', '/_test/release')).json, { released: 1 });
  assert.equal((await first).status, 200);
  assert.deepEqual((await local(standin, 'GET', '/_test/held')).json.held, []);

  const second = api(standin, 'GET', '/v1/me', { token });
  while ((await local(standin, 'GET', '/_test/held')).json.held.length === 0) await new Promise((r) => setTimeout(r, 10));
  await local(standin, 'DELETE', '/_test/faults');
  assert.equal((await second).status, 200);
  // the hold was used up: the next call is answered at once
  assert.equal((await api(standin, 'GET', '/v1/me', { token })).status, 200);
});

test('the request log lists calls with their status and user, controls left out', async () => {
  await api(standin, 'GET', '/v1/me', { token });
  await api(standin, 'GET', '/v1/me');
  const log = (await local(standin, 'GET', '/_test/requests')).json.requests;
  assert.deepEqual(log.map((r) => [r.server, r.method, r.path, r.status]), [['api', 'GET', '/v1/me', 200], ['api', 'GET', '/v1/me', 401]]);
  assert.ok(log[0].user_id);
  const since = (await local(standin, 'GET', `/_test/requests?since=${log[0].seq}`)).json.requests;
  assert.equal(since.length, 1);
});

test('paused, both ports refuse connections; resumed, the same users and data answer again', async () => {
  const refused = (call) => assert.rejects(call, (err) => [err.code, err.cause?.code].includes('ECONNREFUSED'));
  const meeting = (
    await api(standin, 'POST', '/v1/meetings', {
      token,
      body: { client_meeting_id: '22222222-2222-4222-8222-222222222222', source: 'zoom', recording_mode: 'manual', started_at: new Date().toISOString() },
    })
  ).json;
  try {
    await standin.pause();
    await refused(api(standin, 'GET', '/v1/me', { token }));
    await refused(local(standin, 'GET', '/_test/health'));
    await standin.pause();
  } finally {
    await standin.resume();
  }
  await standin.resume();
  assert.equal((await api(standin, 'GET', `/v1/meetings/${meeting.id}`, { token })).status, 200);
  assert.equal((await local(standin, 'GET', '/_test/health')).status, 200);
});

test('a port already taken stops the start with a message naming it', async () => {
  const blocker = createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const port = blocker.address().port;
  await assert.rejects(
    startStandin({ authPort: port, apiPort: 0, pkiDir: standin.config.pkiDir }),
    new RegExp(`port ${port} on 127.0.0.1 is already taken`),
  );
  await new Promise((r) => blocker.close(r));
});

test('with a state folder, users, tokens, meetings and objects survive a restart', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'standin-state-'));
  try {
    const first = await start({ stateDir: dir });
    const session = (await local(first, 'POST', '/_test/token', { email: 'keep@example.com' })).json;
    const meeting = (
      await api(first, 'POST', '/v1/meetings', {
        token: session.access_token,
        body: { client_meeting_id: '11111111-1111-4111-8111-111111111111', source: 'zoom', recording_mode: 'manual', started_at: new Date().toISOString() },
      })
    ).json;
    const data = Buffer.from('kept bytes');
    const entry = { channel: 'microphone', sequence: 0, start_ms: 0, duration_ms: 8000, sample_rate: 16000, codec: 'opus', sha256: createHash('sha256').update(data).digest('hex'), size_bytes: data.length };
    const [signed] = (await api(first, 'POST', `/v1/meetings/${meeting.id}/chunks/sign`, { token: session.access_token, body: { chunks: [entry] } })).json.chunks;
    assert.equal((await tls(first, 'PUT', signed.upload_url, { raw: data })).status, 200);
    await first.close();

    const second = await start({ stateDir: dir });
    try {
      assert.equal((await api(second, 'GET', `/v1/meetings/${meeting.id}`, { token: session.access_token })).status, 200);
      const stored = await fetch(`${second.authUrl}/_test/objects?key=${encodeURIComponent(signed.object_key)}`);
      assert.deepEqual(Buffer.from(await stored.arrayBuffer()), data);
    } finally {
      await second.close();
    }
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
