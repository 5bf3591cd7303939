// Test controls, under /_test/ on both ports: faults forced on matching routes for the next N
// calls (a status with an error envelope or any body, a delay, a hold until released, a cut
// connection), the method that
// signings answer with, the request log, the mailbox, tokens minted for a user, meeting statuses
// and a full reset. None of it needs a token: the stand-in listens on loopback only.
import { randomUUID } from 'node:crypto';
import { HttpError, envelope, readJson, routeMatches } from './http.mjs';

const LOG_LIMIT = 10_000;

export class Controls {
  constructor() {
    this.held = [];
    this.clear();
    this.log = [];
    this.seq = 0;
  }

  clear() {
    this.faults = [];
    this.signing = null;
    this.release();
  }

  /** Settles when the held call is let go: by a release, a reset or the dropping of the faults. */
  hold(method, path) {
    return new Promise((resolve) => this.held.push({ method, path, since: new Date().toISOString(), resolve }));
  }

  release() {
    const calls = this.held.splice(0);
    for (const call of calls) call.resolve();
    return calls.length;
  }

  addFault(fault) {
    const count = fault.count === undefined ? 1 : fault.count;
    if (!Number.isInteger(count) || count < 1) {
      throw new HttpError(422, 'validation_error', 'count must be a positive integer', { fields: ['count'] });
    }
    if (typeof fault.route !== 'string' || fault.route.length === 0) {
      throw new HttpError(422, 'validation_error', 'route is required, e.g. "POST /v1/meetings/*/finalize"', { fields: ['route'] });
    }
    const entry = { id: randomUUID(), ...fault, remaining: count };
    this.faults.push(entry);
    return entry;
  }

  /**
   * Faults that apply to this call, each use counted: a hold and a delay first, then a cut or a
   * forced answer.
   */
  take(method, path) {
    const hits = { hold: false, delayMs: 0, cut: false, answer: null };
    for (const f of this.faults) {
      if (f.remaining <= 0 || !routeMatches(f.route, method, path)) continue;
      if (f.kind === 'hold') {
        hits.hold = true;
        f.remaining -= 1;
      } else if (f.kind === 'delay') {
        hits.delayMs += f.ms;
        f.remaining -= 1;
      } else if (!hits.cut && !hits.answer) {
        if (f.kind === 'cut') hits.cut = true;
        else hits.answer = { status: f.status, body: f.body };
        f.remaining -= 1;
      }
    }
    this.faults = this.faults.filter((f) => f.remaining > 0);
    return hits;
  }

  signMethod() {
    if (!this.signing) return 'PUT';
    const method = this.signing.method;
    if (this.signing.remaining !== null) {
      this.signing.remaining -= 1;
      if (this.signing.remaining <= 0) this.signing = null;
    }
    return method;
  }

  record(entry) {
    this.seq += 1;
    this.log.push({ seq: this.seq, ...entry });
    if (this.log.length > LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
  }

  register(router, { store, auth, api, describe }) {
    const p = '/_test';
    router.add('GET', `${p}/health`, () => ({ status: 200, body: { ok: true, ...describe() } }));
    router.add('POST', `${p}/reset`, () => {
      store.reset();
      this.clear();
      this.log = [];
      return { status: 204 };
    });
    router.add('GET', `${p}/mailbox`, ({ url }) => ({ status: 200, body: { messages: this.mails(store, url) } }));
    router.add('GET', `${p}/mailbox/latest`, ({ url }) => {
      const found = this.mails(store, url).at(-1);
      if (!found) throw new HttpError(404, 'not_found', 'No message');
      return { status: 200, body: found };
    });
    router.add('POST', `${p}/force`, async ({ req }) => {
      const b = await readJson(req);
      const status = b.status ?? 500;
      if (!Number.isInteger(status) || status < 100 || status > 599) {
        throw new HttpError(422, 'validation_error', 'status must be an HTTP status', { fields: ['status'] });
      }
      let body = b.body;
      if (body === undefined) {
        const e = b.envelope ?? {};
        body = envelope(e.code ?? (status >= 500 ? 'internal_error' : 'validation_error'), e.message ?? 'Forced by a test', {
          retryable: e.retryable ?? status >= 500,
          fields: e.fields,
        });
      }
      return { status: 201, body: this.addFault({ kind: 'status', route: b.route, count: b.count, status, body }) };
    });
    router.add('POST', `${p}/delay`, async ({ req }) => {
      const b = await readJson(req);
      if (!Number.isInteger(b.ms) || b.ms < 0 || b.ms > 600_000) {
        throw new HttpError(422, 'validation_error', 'ms must be 0 to 600000', { fields: ['ms'] });
      }
      return { status: 201, body: this.addFault({ kind: 'delay', route: b.route, count: b.count, ms: b.ms }) };
    });
    router.add('POST', `${p}/hold`, async ({ req }) => {
      const b = await readJson(req);
      return { status: 201, body: this.addFault({ kind: 'hold', route: b.route, count: b.count }) };
    });
    router.add('GET', `${p}/held`, () => ({
      status: 200,
      body: { held: this.held.map(({ method, path, since }) => ({ method, path, since })) },
    }));
    router.add('POST', `${p}/release`, () => ({ status: 200, body: { released: this.release() } }));
    router.add('POST', `${p}/cut`, async ({ req }) => {
      const b = await readJson(req);
      return { status: 201, body: this.addFault({ kind: 'cut', route: b.route, count: b.count }) };
    });
    router.add('GET', `${p}/faults`, () => ({ status: 200, body: { faults: this.faults } }));
    router.add('DELETE', `${p}/faults`, () => {
      this.faults = [];
      this.release();
      return { status: 204 };
    });
    router.add('POST', `${p}/sign-method`, async ({ req }) => {
      const b = await readJson(req);
      if (b.method !== 'PUT' && b.method !== 'POST') {
        throw new HttpError(422, 'validation_error', 'method must be PUT or POST', { fields: ['method'] });
      }
      const count = b.count ?? null;
      if (count !== null && (!Number.isInteger(count) || count < 1)) {
        throw new HttpError(422, 'validation_error', 'count must be a positive integer', { fields: ['count'] });
      }
      this.signing = b.method === 'PUT' && count === null ? null : { method: b.method, remaining: count };
      return { status: 204 };
    });
    router.add('GET', `${p}/requests`, ({ url }) => {
      const since = Number(url.searchParams.get('since') ?? 0);
      return { status: 200, body: { requests: this.log.filter((r) => r.seq > since) } };
    });
    router.add('POST', `${p}/token`, async ({ req }) => {
      const b = await readJson(req);
      if (typeof b.email !== 'string' || !b.email.includes('@')) {
        throw new HttpError(422, 'validation_error', 'email is required', { fields: ['email'] });
      }
      let user = auth.findUserByEmail(b.email);
      if (!user) user = auth.createUser(b.email, b.password ?? 'stand-in-password-1', { confirmed: b.confirmed ?? true });
      return { status: 200, body: auth.issueSession(user) };
    });
    router.add('POST', `${p}/meetings/:id/status`, async ({ req, params }) => {
      const b = await readJson(req);
      return { status: 200, body: api.setStatus(params.id, b) };
    });
    router.add('GET', `${p}/meetings`, () => ({
      status: 200,
      body: {
        meetings: Object.values(store.data.meetings).map((m) => ({
          ...api.summary(m),
          user_id: m.user_id,
          client_meeting_id: m.client_meeting_id,
          // the keys the first finalization and the first discard came with
          finalization_key: m.finalization?.key ?? null,
          discard: m.discard ? { idempotency_key: m.discard.key, reason: m.discard.reason } : null,
        })),
      },
    }));
    router.add('GET', `${p}/objects`, ({ url }) => {
      const found = store.getObject(url.searchParams.get('key') ?? '');
      if (!found) throw new HttpError(404, 'not_found', 'No such object');
      return { status: 200, raw: found.bytes, headers: { 'Content-Type': 'application/octet-stream', 'X-Sha256': found.meta.sha256 } };
    });
    router.add('GET', `${p}/analytics`, () => ({ status: 200, body: { events: store.data.analytics } }));
  }

  mails(store, url) {
    const email = (url.searchParams.get('email') ?? '').trim().toLowerCase();
    const type = url.searchParams.get('type');
    return store.data.mailbox.filter((m) => (!email || m.to === email) && (!type || m.type === type));
  }
}
