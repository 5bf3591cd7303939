// Starts a stand-in on free ports with its own certificate folder and talks to it the way the
// program does: the API and storage names resolved to 127.0.0.1, TLS checked against the test root.
import { after, before, beforeEach } from 'node:test';
import { request as httpsRequest } from 'node:https';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStandin } from '../lib/server.mjs';

let sharedPki;

export async function start(options = {}) {
  sharedPki ??= await mkdtemp(join(tmpdir(), 'standin-test-pki-'));
  const standin = await startStandin({ authPort: 0, apiPort: 0, pkiDir: sharedPki, stageMs: 20, ...options });
  const ca = standin.store && (await import('node:fs')).readFileSync(join(sharedPki, 'ca.pem'));
  return { ...standin, ca, authUrl: standin.config.authBaseUrl, apiUrl: standin.config.apiBaseUrl };
}

export async function removePki() {
  if (sharedPki) await rm(sharedPki, { recursive: true, force: true });
}

/** One HTTPS call to a stand-in name; answers {status, headers, text, json, bytes}. */
export function tls(standin, method, url, { token, body, headers = {}, raw } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const payload = raw ?? (body === undefined ? undefined : Buffer.from(JSON.stringify(body)));
    const req = httpsRequest(
      {
        method,
        host: u.hostname,
        port: u.port,
        path: `${u.pathname}${u.search}`,
        ca: standin.ca,
        servername: u.hostname,
        lookup: (_host, opts, cb) => (opts?.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
        headers: {
          ...(payload && !raw ? { 'Content-Type': 'application/json' } : {}),
          ...(payload ? { 'Content-Length': payload.length } : {}),
          ...(token ? { Authorization: `Bearer ${token}` } : {}),
          ...headers,
        },
        agent: false,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const bytes = Buffer.concat(chunks);
          const text = bytes.toString('utf8');
          let json;
          try {
            json = text ? JSON.parse(text) : undefined;
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json, bytes });
        });
      },
    );
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

/** A product API call with a bearer token. */
export const api = (standin, method, path, options) => tls(standin, method, `${standin.apiUrl}${path}`, options);

/** A plain-HTTP call to the auth port (controls, mailbox, auth routes). */
export async function local(standin, method, path, body) {
  const res = await fetch(`${standin.authUrl}${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, headers: res.headers, json: text ? JSON.parse(text) : undefined };
}

/** A signed-in user's access token, minted by the test control. */
export async function tokenFor(standin, email = 'user@example.com') {
  const r = await local(standin, 'POST', '/_test/token', { email });
  return r.json.access_token;
}

/** Waits, within a generous bound, until check() gives a truthy value. */
export async function eventually(check, { bound = 20_000, step = 25 } = {}) {
  const end = Date.now() + bound;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not reached in time');
    await new Promise((r) => setTimeout(r, step));
  }
}

/**
 * One stand-in for a test file, reset before each test, with a fresh token of user@example.com:
 * `use(standin, token)` hands both over.
 */
export function useStandin(use, options) {
  let standin;
  before(async () => {
    standin = await start(options);
  });
  after(async () => {
    await standin?.close();
    await removePki();
  });
  beforeEach(async () => {
    await local(standin, 'POST', '/_test/reset');
    use(standin, await tokenFor(standin));
  });
}
