// The account routes, the bearer check and the error envelope.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, local, tokenFor, useStandin } from './helpers.mjs';

let standin;
useStandin((s) => {
  standin = s;
});

test('every product route refuses a missing, forged or ended token with the 401 envelope', async () => {
  const token = await tokenFor(standin);
  const [head, body] = token.split('.');
  const forged = `${head}.${body}.${'A'.repeat(43)}`;
  for (const [name, t] of [['none', undefined], ['forged', forged], ['garbage', 'abc']]) {
    for (const [method, path] of [['GET', '/v1/me'], ['GET', '/v1/meetings'], ['POST', '/v1/entities']]) {
      const r = await api(standin, method, path, { token: t, body: {} });
      assert.equal(r.status, 401, `${name} ${method} ${path}`);
      assert.equal(r.json.error.code, 'unauthorized');
      assert.equal(r.json.error.retryable, false);
      assert.match(r.json.error.request_id, /^req_/);
    }
  }
  assert.equal((await api(standin, 'POST', '/v1/account/logout-all', { token })).status, 204);
  assert.equal((await api(standin, 'GET', '/v1/me', { token })).status, 401);
});

test('the profile starts without onboarding, takes updates and the legal versions', async () => {
  const token = await tokenFor(standin, 'me@example.com');
  const first = await api(standin, 'GET', '/v1/me', { token });
  assert.equal(first.status, 200);
  assert.equal(first.json.profile.email, 'me@example.com');
  assert.equal(first.json.profile.onboarding_completed_at, null);
  assert.deepEqual(first.json.legal, {
    terms_version: '2026-01-01',
    privacy_version: '2026-01-01',
    recording_notice_version: '2026-01-01',
    accepted_terms_version: null,
    accepted_privacy_version: null,
    accepted_recording_notice_version: null,
  });

  const v = '2026-01-01';
  const legal = { terms_version: v, privacy_version: v, recording_notice_version: v };
  assert.equal((await api(standin, 'POST', '/v1/account/legal', { token, body: legal })).status, 204);
  const bad = await api(standin, 'PATCH', '/v1/me', { token, body: { display_name: '   ', analytics_enabled: 'yes' } });
  assert.equal(bad.status, 422);
  assert.deepEqual(bad.json.error.fields, ['display_name', 'analytics_enabled']);
  const patched = await api(standin, 'PATCH', '/v1/me', {
    token,
    body: { display_name: ' דנה ', analytics_enabled: true, onboarding_completed: true },
  });
  assert.equal(patched.status, 200);
  const me = (await api(standin, 'GET', '/v1/me', { token })).json;
  assert.equal(me.profile.display_name, 'דנה');
  assert.equal(me.profile.analytics_enabled, true);
  assert.ok(me.profile.onboarding_completed_at);
  assert.equal(me.legal.accepted_recording_notice_version, v);
});

test('account deletion wants the word and the password, then ends every session', async () => {
  await local(standin, 'POST', '/_test/token', { email: 'leaving@example.com', password: 'my password 1' });
  const token = await tokenFor(standin, 'leaving@example.com');
  const cases = [
    [{ confirmation: 'מחיקה ', password: 'my password 1' }, 422, 'validation_error'],
    [{ confirmation: 'מחיקה', password: '' }, 422, 'validation_error'],
    [{ confirmation: 'מחיקה', password: 'wrong one 1' }, 403, 'forbidden'],
  ];
  for (const [body, status, code] of cases) {
    const r = await api(standin, 'DELETE', '/v1/account', { token, body });
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(r.json.error.code, code);
  }
  const done = await api(standin, 'DELETE', '/v1/account', { token, body: { confirmation: 'מחיקה', password: 'my password 1' } });
  assert.equal(done.status, 200);
  assert.deepEqual(done.json, { status: 'deleted' });
  assert.equal((await api(standin, 'GET', '/v1/me', { token })).status, 401);
  const again = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    body: JSON.stringify({ email: 'leaving@example.com', password: 'my password 1' }),
  });
  assert.equal(again.status, 400);
});

test('analytics events are accepted and kept for the tests to read', async () => {
  const token = await tokenFor(standin);
  const r = await api(standin, 'POST', '/v1/analytics/events', { token, body: { event: 'recording_started', properties: { source: 'zoom', n: 1 } } });
  assert.equal(r.status, 204);
  const bad = await api(standin, 'POST', '/v1/analytics/events', { token, body: { event: 'x', properties: { nested: {} } } });
  assert.equal(bad.status, 422);
  const events = (await local(standin, 'GET', '/_test/analytics')).json.events;
  assert.deepEqual(events.map((e) => [e.event, e.properties]), [['recording_started', { source: 'zoom', n: 1 }]]);
});
