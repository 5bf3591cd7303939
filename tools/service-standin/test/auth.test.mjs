// The auth routes driven by the page's own auth client library, and the raw refusals it relies on.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
// The auth part of the client library (what its createClient wraps), without the realtime part that
// needs a WebSocket this Node lacks.
import { AuthClient } from '@supabase/auth-js';
import { api, local, useStandin } from './helpers.mjs';

let standin;
useStandin((s) => {
  standin = s;
});

function memoryStorage() {
  const map = new Map();
  return {
    map,
    getItem: async (k) => (map.has(k) ? map.get(k) : null),
    setItem: async (k, v) => void map.set(k, v),
    removeItem: async (k) => void map.delete(k),
  };
}

const KEY = 'local-development-publishable-key';

function client(storage = memoryStorage()) {
  return new AuthClient({
    url: `${standin.authUrl}/auth/v1`,
    headers: { apikey: KEY, Authorization: `Bearer ${KEY}` },
    storage,
    persistSession: true,
    autoRefreshToken: false,
    detectSessionInUrl: false,
    flowType: 'pkce',
  });
}

async function latestLink(email, type) {
  const r = await local(standin, 'GET', `/_test/mailbox/latest?email=${encodeURIComponent(email)}&type=${type}`);
  assert.equal(r.status, 200, `no ${type} mail for ${email}`);
  return new URL(r.json.link);
}

const PASSWORD = 'correct horse 12';

describe('sign-up, confirmation and sign-in', () => {
  test('a new account signs in only after the verify link is exchanged, with the same library', async () => {
    const auth = client();
    const email = 'new.user@example.com';
    const up = await auth.signUp({ email, password: PASSWORD, options: { emailRedirectTo: 'tovelin://auth/verify' } });
    assert.equal(up.error, null);
    assert.equal(up.data.session, null);
    assert.equal(up.data.user.email, email);

    const early = await client().signInWithPassword({ email, password: PASSWORD });
    assert.match(early.error.message, /Email not confirmed/);

    const link = await latestLink(email, 'signup');
    assert.equal(`${link.protocol}//${link.host}${link.pathname}`, 'tovelin://auth/verify');
    const code = link.searchParams.get('code');
    assert.ok(code);
    const exchanged = await auth.exchangeCodeForSession(code);
    assert.equal(exchanged.error, null);
    assert.equal(exchanged.data.user.email, email);
    assert.ok(exchanged.data.user.email_confirmed_at);

    const me = await api(standin, 'GET', '/v1/me', { token: exchanged.data.session.access_token });
    assert.equal(me.status, 200);
    assert.equal(me.json.profile.email, email);

    const signedIn = await client().signInWithPassword({ email, password: PASSWORD });
    assert.equal(signedIn.error, null);
    assert.ok(signedIn.data.session.access_token);
  });

  test('wrong passwords, unknown addresses and a second sign-up are refused with the service texts', async () => {
    const email = 'taken@example.com';
    const auth = client();
    await auth.signUp({ email, password: PASSWORD });
    await auth.exchangeCodeForSession((await latestLink(email, 'signup')).searchParams.get('code'));

    const cases = [
      ['wrong password', () => client().signInWithPassword({ email, password: 'not it 123456' }), /Invalid login credentials/],
      ['unknown address', () => client().signInWithPassword({ email: 'nobody@example.com', password: PASSWORD }), /Invalid login credentials/],
      ['second sign-up', () => client().signUp({ email, password: PASSWORD }), /User already registered/],
    ];
    for (const [name, call, message] of cases) {
      const { error } = await call();
      assert.match(error?.message ?? '', message, name);
    }
  });

  test('resend mails a fresh code for an unconfirmed address and nothing for a confirmed one', async () => {
    const email = 'slow@example.com';
    const auth = client();
    await auth.signUp({ email, password: PASSWORD });
    const first = (await latestLink(email, 'signup')).searchParams.get('code');
    const resent = await auth.resend({ type: 'signup', email, options: { emailRedirectTo: 'tovelin://auth/verify' } });
    assert.equal(resent.error, null);
    const second = (await latestLink(email, 'signup')).searchParams.get('code');
    assert.notEqual(first, second);
    assert.equal((await auth.exchangeCodeForSession(second)).error, null);
    await auth.resend({ type: 'signup', email });
    const box = await local(standin, 'GET', `/_test/mailbox?email=${email}`);
    assert.equal(box.json.messages.length, 2);
  });
});

describe('PKCE codes', () => {
  test('a code exchanged with another verifier is refused, and a code works once', async () => {
    const email = 'pkce@example.com';
    await client().signUp({ email, password: PASSWORD });
    const code = (await latestLink(email, 'signup')).searchParams.get('code');
    const wrong = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=pkce`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ auth_code: code, code_verifier: 'x'.repeat(56) }),
    });
    assert.equal(wrong.status, 403);
    assert.equal((await wrong.json()).code, 'bad_code_verifier');
    assert.match((await client().signInWithPassword({ email, password: PASSWORD })).error.message, /Email not confirmed/);

    // The library that signed up still holds the right verifier; a fresh sign-up mails a new code.
    const auth = client();
    await auth.signUp({ email, password: PASSWORD });
    const good = (await latestLink(email, 'signup')).searchParams.get('code');
    assert.equal((await auth.exchangeCodeForSession(good)).error, null);
    const again = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=pkce`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ auth_code: good, code_verifier: 'anything' }),
    });
    assert.equal(again.status, 404);
  });

  test('recovery mails a reset link whose exchange signs in, and the new password replaces the old', async () => {
    const email = 'forgetful@example.com';
    const signup = client();
    await signup.signUp({ email, password: PASSWORD });
    await signup.exchangeCodeForSession((await latestLink(email, 'signup')).searchParams.get('code'));

    const auth = client();
    const reset = await auth.resetPasswordForEmail(email, { redirectTo: 'tovelin://auth/reset' });
    assert.equal(reset.error, null);
    const link = await latestLink(email, 'recovery');
    assert.equal(`${link.protocol}//${link.host}${link.pathname}`, 'tovelin://auth/reset');
    assert.equal((await auth.exchangeCodeForSession(link.searchParams.get('code'))).error, null);
    assert.equal((await auth.updateUser({ password: 'brand new pass 9' })).error, null);

    assert.match((await client().signInWithPassword({ email, password: PASSWORD })).error.message, /Invalid login credentials/);
    assert.equal((await client().signInWithPassword({ email, password: 'brand new pass 9' })).error, null);
    // An unknown address is answered the same way, and nothing is mailed.
    assert.equal((await client().resetPasswordForEmail('ghost@example.com')).error, null);
    assert.equal((await local(standin, 'GET', '/_test/mailbox?email=ghost@example.com')).json.messages.length, 0);
  });
});

describe('sessions', () => {
  async function signedIn(email = 'session@example.com') {
    const minted = await local(standin, 'POST', '/_test/token', { email, password: PASSWORD });
    assert.equal(minted.status, 200);
    return minted.json;
  }

  async function refresh(token) {
    const r = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: token }),
    });
    return { status: r.status, json: await r.json() };
  }

  test('a refresh rotates the token; a rotated token reused after the grace interval ends the session', async (t) => {
    const first = await signedIn();
    const second = await refresh(first.refresh_token);
    assert.equal(second.status, 200);
    assert.notEqual(second.json.refresh_token, first.refresh_token);
    assert.notEqual(second.json.access_token, first.access_token);

    // Two windows refreshing with the same token at once both stay signed in.
    const twin = await refresh(first.refresh_token);
    assert.equal(twin.status, 200);
    assert.equal(twin.json.refresh_token, second.json.refresh_token);

    t.mock.timers.enable({ apis: ['Date'], now: Date.now() + 60_000 });
    const stolen = await refresh(first.refresh_token);
    t.mock.timers.reset();
    assert.equal(stolen.status, 400);
    assert.equal(stolen.json.code, 'refresh_token_already_used');
    assert.equal((await refresh(second.json.refresh_token)).status, 400);
    assert.equal((await api(standin, 'GET', '/v1/me', { token: second.json.access_token })).status, 401);
  });

  test('the library refreshes a stored session and reads the user', async () => {
    const session = await signedIn('lib@example.com');
    const auth = client();
    assert.equal((await auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token })).error, null);
    const refreshed = await auth.refreshSession();
    assert.equal(refreshed.error, null);
    assert.notEqual(refreshed.data.session.refresh_token, session.refresh_token);
    const user = await auth.getUser();
    assert.equal(user.data.user.email, 'lib@example.com');
  });

  test('sign-out scopes end this session, the others, or all of them', async () => {
    const cases = [
      ['local', [false, true]],
      ['others', [true, false]],
      ['global', [false, false]],
    ];
    for (const [scope, [thisAlive, otherAlive]] of cases) {
      await local(standin, 'POST', '/_test/reset');
      const mine = await signedIn();
      const other = await signedIn();
      const r = await fetch(`${standin.authUrl}/auth/v1/logout?scope=${scope}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${mine.access_token}` },
      });
      assert.equal(r.status, 204, scope);
      const alive = async (s) => (await api(standin, 'GET', '/v1/me', { token: s.access_token })).status === 200;
      assert.deepEqual([await alive(mine), await alive(other)], [thisAlive, otherAlive], scope);
    }
  });
});

describe('CORS', () => {
  test('preflights from the shell page and loopback pages are admitted with the library headers', async () => {
    const headers = 'apikey, authorization, content-type, x-client-info, x-supabase-api-version';
    for (const origin of ['app://localhost', 'http://localhost:5173', 'http://127.0.0.1:41234']) {
      const r = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=password`, {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': headers },
      });
      assert.equal(r.status, 204, origin);
      assert.equal(r.headers.get('access-control-allow-origin'), origin);
      assert.equal(r.headers.get('access-control-allow-headers'), headers.replace(/ /g, ''). split(',').join(', '));
      assert.match(r.headers.get('access-control-allow-methods'), /POST/);
    }
    const foreign = await fetch(`${standin.authUrl}/auth/v1/token?grant_type=password`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  });
});
