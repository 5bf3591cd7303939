// Small HTTP helpers shared by the stand-in's routes: body reading, JSON answers, the product
// API's error envelope, CORS and a router over "METHOD /path/:param" patterns.
import { randomBytes } from 'node:crypto';

export const MAX_JSON_BODY = 4 * 1024 * 1024;

export class HttpError extends Error {
  constructor(status, code, message, { retryable = false, fields, body } = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.retryable = retryable;
    this.fields = fields;
    this.body = body;
  }
}

export const requestId = () => `req_${randomBytes(8).toString('hex')}`;

/** Reads the whole body; refuses more than `limit` bytes with 413. */
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new HttpError(413, 'file_too_large', 'Request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

/** The body as JSON; an empty body is {}; anything else that does not parse is a 400. */
export async function readJson(req) {
  const raw = req.standinBody ?? (await readBody(req, MAX_JSON_BODY));
  if (raw.length === 0) return {};
  try {
    return JSON.parse(raw.toString('utf8'));
  } catch {
    throw new HttpError(400, 'validation_error', 'Body is not valid JSON');
  }
}

export function send(res, status, body, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  if (status === 204 || body === undefined) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  const type = typeof body === 'string' || Buffer.isBuffer(body) ? undefined : 'application/json';
  res.writeHead(status, {
    ...(type ? { 'Content-Type': type } : {}),
    'Content-Length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

export function envelope(code, message, { retryable = false, fields, id = requestId() } = {}) {
  const error = { code, message, request_id: id, retryable };
  if (fields && fields.length > 0) error.fields = fields;
  return { error };
}

// Origins whose pages call the services from their own fetch: the shell's page, and loopback
// pages (the development server and the browser tests serve from loopback on varying ports).
const LOOPBACK_ORIGIN = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;

export const ALLOWED_REQUEST_HEADERS = [
  'authorization',
  'apikey',
  'content-type',
  'x-client-info',
  'x-supabase-api-version',
  'x-retry-count',
  'traceparent',
  'tracestate',
  'baggage',
];

export function corsHeaders(req, extraOrigins = []) {
  const origin = req.headers.origin;
  if (!origin) return {};
  if (origin !== 'app://localhost' && !LOOPBACK_ORIGIN.test(origin) && !extraOrigins.includes(origin)) {
    return {};
  }
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Expose-Headers': 'x-supabase-api-version, content-length, content-type',
    Vary: 'Origin',
  };
}

export function preflightHeaders(req, extraOrigins) {
  const base = corsHeaders(req, extraOrigins);
  if (!base['Access-Control-Allow-Origin']) return null;
  const asked = String(req.headers['access-control-request-headers'] ?? '')
    .split(',')
    .map((h) => h.trim().toLowerCase())
    .filter((h) => h.length > 0);
  const allowed = asked.filter((h) => ALLOWED_REQUEST_HEADERS.includes(h));
  return {
    ...base,
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': (allowed.length > 0 ? allowed : ALLOWED_REQUEST_HEADERS).join(', '),
    'Access-Control-Max-Age': '600',
  };
}

/** Routes "METHOD /a/:id/b" patterns; handlers get (ctx) with ctx.params. */
export class Router {
  constructor() {
    this.routes = [];
  }
  add(method, pattern, handler) {
    const parts = pattern.split('/').filter(Boolean);
    this.routes.push({ method, parts, handler, pattern });
    return this;
  }
  match(method, path) {
    const segs = path.split('/').filter(Boolean);
    let pathMatched = false;
    for (const route of this.routes) {
      if (route.parts.length !== segs.length) continue;
      const params = {};
      let ok = true;
      for (let i = 0; i < segs.length; i += 1) {
        const p = route.parts[i];
        if (p.startsWith(':')) {
          try {
            params[p.slice(1)] = decodeURIComponent(segs[i]);
          } catch {
            ok = false;
            break;
          }
        } else if (p !== segs[i]) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      pathMatched = true;
      if (route.method === method) return { route, params };
    }
    return pathMatched ? { methodNotAllowed: true } : null;
  }
}

/** "POST /v1/meetings/*\/finalize" against a method and path; "*" is one segment, a final "**" the rest. */
export function routeMatches(pattern, method, path) {
  const space = pattern.indexOf(' ');
  const pm = space === -1 ? '*' : pattern.slice(0, space).toUpperCase();
  const pp = space === -1 ? pattern : pattern.slice(space + 1);
  if (pm !== '*' && pm !== method) return false;
  const want = pp.split('/').filter(Boolean);
  const have = path.split('/').filter(Boolean);
  for (let i = 0; i < want.length; i += 1) {
    if (want[i] === '**') return true;
    if (i >= have.length) return false;
    if (want[i] !== '*' && want[i] !== have[i]) return false;
  }
  return want.length === have.length;
}
