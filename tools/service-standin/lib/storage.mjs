// The object storage behind the pre-signed URLs: an HMAC over the method, the object key and the
// expiry signs each URL; a request whose method, key or expiry differs from what was signed, or
// that comes after the expiry, is refused with 403. Objects are stored byte for byte.
import { createHmac, timingSafeEqual } from 'node:crypto';
import { HttpError, envelope, readBody, send } from './http.mjs';

export const OBJECT_PREFIX = '/o/';

const encodeKey = (key) => key.split('/').map(encodeURIComponent).join('/');

function signature(secret, method, key, expires) {
  return createHmac('sha256', secret).update(`${method}\n${key}\n${expires}`).digest('hex');
}

export class ObjectStorage {
  constructor(store, config) {
    this.store = store;
    this.config = config;
  }

  /** A URL on the storage host that admits one method on one key until `ttlSeconds` from now. */
  signedUrl(method, key, ttlSeconds = this.config.uploadTtlSeconds) {
    const expires = Math.floor(Date.now() / 1000) + ttlSeconds;
    const sig = signature(this.store.secret, method, key, expires);
    const url = `${this.config.storageBaseUrl}${OBJECT_PREFIX}${encodeKey(key)}?method=${method}&expires=${expires}&signature=${sig}`;
    return { url, expires_at: new Date(expires * 1000).toISOString() };
  }

  /** Checks a request against its signature; returns the object key. */
  verify(method, url) {
    let key;
    try {
      key = decodeURIComponent(url.pathname.slice(OBJECT_PREFIX.length));
    } catch {
      throw new HttpError(403, 'forbidden', 'Signature does not match');
    }
    const signedMethod = url.searchParams.get('method') ?? '';
    const expires = url.searchParams.get('expires') ?? '';
    const given = Buffer.from(url.searchParams.get('signature') ?? '', 'utf8');
    const expected = Buffer.from(signature(this.store.secret, signedMethod, key, expires), 'utf8');
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
      throw new HttpError(403, 'forbidden', 'Signature does not match');
    }
    if (signedMethod !== method) throw new HttpError(403, 'forbidden', `URL is signed for ${signedMethod}`);
    if (!/^\d+$/.test(expires) || Number(expires) * 1000 < Date.now()) {
      throw new HttpError(403, 'forbidden', 'Request has expired');
    }
    return key;
  }

  async handle(req, res, url, cors = {}) {
    if (!url.pathname.startsWith(OBJECT_PREFIX)) throw new HttpError(404, 'not_found', 'No such object');
    const key = this.verify(req.method, url);
    if (req.method === 'PUT' || req.method === 'POST') {
      const body = await readBody(req, this.config.maxObjectBytes);
      const meta = this.store.putObject(key, body, req.headers['content-type']);
      send(res, 200, '', { ...cors, ETag: `"${meta.sha256}"` });
      return 200;
    }
    if (req.method === 'GET') {
      const found = this.store.getObject(key);
      if (!found) {
        send(res, 404, envelope('not_found', 'No such object'), cors);
        return 404;
      }
      const headers = { ...cors, 'Content-Type': found.meta.content_type ?? 'application/octet-stream' };
      if (found.meta.filename) {
        headers['Content-Disposition'] = `attachment; filename*=UTF-8''${encodeURIComponent(found.meta.filename)}`;
      }
      send(res, 200, found.bytes, headers);
      return 200;
    }
    throw new HttpError(403, 'forbidden', `URL is not signed for ${req.method}`);
  }
}
