// The stand-in itself: the auth service on plain HTTP, the product API and the object storage
// over HTTPS on one port (told apart by the Host header), the test controls on both.
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { AuthService, AUTH_PREFIX } from './auth.mjs';
import { ProductApi } from './api.mjs';
import { Controls } from './controls.mjs';
import { DEFAULTS } from './config.mjs';
import { HttpError, MAX_JSON_BODY, Router, readBody, corsHeaders, envelope, preflightHeaders, requestId, send } from './http.mjs';
import { ensurePki } from './pki.mjs';
import { Store } from './state.mjs';
import { ObjectStorage } from './storage.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const LEGAL_PAGES = {
  '/terms': 'תנאי השימוש',
  '/privacy': 'מדיניות הפרטיות',
  '/recording-notice': 'הודעה על הקלטה',
  '/help': 'עזרה',
};

function listen(server, port, host, what) {
  return new Promise((resolve, reject) => {
    const onError = (err) => {
      server.off('listening', onListening);
      if (err.code === 'EADDRINUSE') {
        reject(new Error(`${what}: port ${port} on ${host} is already taken (another stand-in running? ` +
          'choose other ports with TOVELIN_STANDIN_AUTH_PORT / TOVELIN_STANDIN_API_PORT)'));
      } else reject(new Error(`${what}: cannot listen on ${host}:${port}: ${err.message}`));
    };
    const onListening = () => {
      server.off('error', onError);
      resolve(server.address().port);
    };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen(port, host);
  });
}

export async function startStandin(options = {}) {
  const config = { ...DEFAULTS, ...options };
  const log = options.log ?? (() => {});
  const pki = ensurePki(config.pkiDir, config.pkiNames);
  const store = new Store({ stateDir: config.stateDir });
  const controls = new Controls();
  const auth = new AuthService(store, config);
  const storage = new ObjectStorage(store, config);
  const api = new ProductApi({ store, auth, storage, config, controls });

  const describe = () => ({
    auth_url: config.authBaseUrl,
    api_url: config.apiBaseUrl,
    storage_url: config.storageBaseUrl,
    mailbox_url: `${config.authBaseUrl}/_test/mailbox`,
    controls_url: `${config.authBaseUrl}/_test`,
    ca_file: pki.ca,
  });

  const authRouter = new Router();
  auth.register(authRouter);
  const apiRouter = new Router();
  api.register(apiRouter);
  const controlRouter = new Router();
  controls.register(controlRouter, { store, auth, api, describe });

  async function handle(req, res, side) {
    const started = Date.now();
    const host = String(req.headers.host ?? '').replace(/:\d+$/, '').toLowerCase();
    const kind = side === 'auth' ? 'auth' : host === config.storageHost ? 'storage' : 'api';
    let url;
    try {
      url = new URL(req.url, 'http://stand-in');
    } catch {
      send(res, 400, envelope('validation_error', 'Bad request target'));
      return;
    }
    const path = url.pathname;
    const cors = corsHeaders(req, config.corsOrigins);
    let status = 500;
    let userId = null;
    const finish = () => {
      const entry = { at: new Date(started).toISOString(), server: kind, method: req.method, path, status, user_id: userId, ms: Date.now() - started };
      if (!path.startsWith('/_test/')) controls.record(entry);
      log(`${req.method} ${kind} ${path} -> ${status} (${entry.ms} ms)`);
    };
    try {
      if (req.method === 'OPTIONS') {
        const pre = preflightHeaders(req, config.corsOrigins);
        status = pre ? 204 : 403;
        send(res, status, undefined, pre ?? {});
        return;
      }
      // Answers may come before a handler looks at the body (a refused token): read it first so
      // the connection stays in step.
      if (kind !== 'storage') req.standinBody = await readBody(req, MAX_JSON_BODY);
      if (path.startsWith('/_test/')) {
        status = await dispatch(controlRouter, req, res, url, cors, 'api');
        return;
      }
      const fault = controls.take(req.method, path);
      if (fault.hold) await controls.hold(req.method, path);
      if (fault.delayMs > 0) await sleep(fault.delayMs);
      if (fault.cut) {
        status = 0;
        req.socket.destroy();
        return;
      }
      if (fault.answer) {
        status = fault.answer.status;
        const extra = kind === 'auth' ? { 'x-supabase-api-version': '2024-01-01' } : {};
        send(res, status, fault.answer.body, { ...cors, ...extra });
        return;
      }
      if (kind === 'storage') {
        status = await storage.handle(req, res, url, cors);
        return;
      }
      if (kind === 'api' && LEGAL_PAGES[path] && req.method === 'GET') {
        status = 200;
        send(res, 200, `<!doctype html><html lang="he" dir="rtl"><meta charset="utf-8"><title>${LEGAL_PAGES[path]}</title><h1>${LEGAL_PAGES[path]}</h1><p>גרסה 2026-01-01</p></html>`, {
          'Content-Type': 'text/html; charset=utf-8',
        });
        return;
      }
      const router = kind === 'auth' ? authRouter : apiRouter;
      if (kind === 'auth' && !path.startsWith(`${AUTH_PREFIX}/`)) throw new HttpError(404, 'not_found', 'No such route');
      status = await dispatch(router, req, res, url, cors, kind, (ctx) => {
        userId = ctx.user?.id ?? null;
      });
    } catch (err) {
      status = answerError(res, err, cors, kind);
    } finally {
      finish();
    }
  }

  async function dispatch(router, req, res, url, cors, kind, seen = () => {}) {
    const found = router.match(req.method, url.pathname);
    if (!found) throw new HttpError(404, 'not_found', 'No such route');
    if (found.methodNotAllowed) throw new HttpError(405, 'not_found', 'Method not allowed on this route');
    const ctx = { req, res, url, params: found.params };
    try {
      const out = await found.route.handler(ctx);
      const extra = kind === 'auth' ? { 'x-supabase-api-version': '2024-01-01' } : {};
      if (out.raw !== undefined) send(res, out.status, out.raw, { ...cors, ...out.headers });
      else send(res, out.status, out.body, { ...cors, ...extra });
      return out.status;
    } finally {
      seen(ctx);
    }
  }

  function answerError(res, err, cors, kind) {
    if (!(err instanceof HttpError)) {
      log(`internal error: ${err?.stack ?? err}`);
      send(res, 500, envelope('internal_error', 'Internal error', { retryable: true }), cors);
      return 500;
    }
    if (kind === 'auth') {
      send(res, err.status, err.body ?? { code: err.code, error_code: err.code, msg: err.message }, {
        ...cors,
        'x-supabase-api-version': '2024-01-01',
      });
    } else {
      send(res, err.status, envelope(err.code, err.message, { retryable: err.retryable, fields: err.fields, id: requestId() }), cors);
    }
    return err.status;
  }

  const authServer = createHttpServer((req, res) => handle(req, res, 'auth'));
  const tlsServer = createHttpsServer({ cert: pki.certPem, key: pki.keyPem }, (req, res) => handle(req, res, 'tls'));
  for (const s of [authServer, tlsServer]) {
    s.keepAliveTimeout = 2000;
    s.requestTimeout = 0;
  }
  const authPort = await listen(authServer, config.authPort, config.host, 'auth service');
  let apiPort;
  try {
    apiPort = await listen(tlsServer, config.apiPort, config.host, 'product API');
  } catch (err) {
    authServer.close();
    throw err;
  }
  config.authPort = authPort;
  config.apiPort = apiPort;
  config.authBaseUrl = `http://${config.host}:${authPort}`;
  config.apiBaseUrl = `https://${config.apiHost}:${apiPort}`;
  config.storageBaseUrl = `https://${config.storageHost}:${apiPort}`;

  const closeServer = (s) =>
    new Promise((resolve) => {
      s.close(() => resolve());
      s.closeAllConnections();
    });
  // Off the network: both ports refuse connections, as a service that is down would; the state,
  // the faults and the log are kept for when it listens again. One change at a time.
  let offline = false;
  let switching = Promise.resolve();
  const switchTo = (next) => {
    switching = switching.catch(() => {}).then(async () => {
      if (offline === next) return;
      if (next) {
        await Promise.all([authServer, tlsServer].map(closeServer));
      } else {
        await listen(authServer, config.authPort, config.host, 'auth service');
        await listen(tlsServer, config.apiPort, config.host, 'product API');
      }
      offline = next;
    });
    return switching;
  };

  return {
    config,
    store,
    controls,
    auth,
    api,
    describe,
    /** Stops listening and closes every open connection, until `resume`. */
    pause: () => switchTo(true),
    /** Listens again on the same ports. */
    resume: () => switchTo(false),
    async close() {
      store.flush();
      await switching.catch(() => {});
      if (!offline) await Promise.all([authServer, tlsServer].map(closeServer));
    },
  };
}
