// Calls a test makes to a running stand-in directly: its test controls on the auth port, and the
// product API over HTTPS as the program reaches it (the test host names sent to the loopback
// address, the test authority trusted). Shared by the browser tests and the real-shell tests.
import { request as httpsRequest } from 'node:https';

export const PASSWORD = 'kodesh-sisma-42';

/**
 * A client of the stand-in at `authBaseUrl` (plain HTTP, also the controls) and `apiBaseUrl`
 * (HTTPS), trusting `ca` (the test authority's PEM bytes).
 */
export function standinClient({ authBaseUrl, apiBaseUrl, ca }) {
  async function call(method, path, body, check) {
    const res = await fetch(`${authBaseUrl}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (check && res.status >= 400) throw new Error(`stand-in ${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  }
  /** A control call; its JSON answer, whatever the status. */
  const control = (method, path, body) => call(method, path, body, false);
  /** As `control`, but an answer of 400 or more is an error naming the call. */
  const checked = (method, path, body) => call(method, path, body, true);

  function apiCall(token, method, path, body) {
    const url = new URL(apiBaseUrl + path);
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    return new Promise((resolve, reject) => {
      const req = httpsRequest(
        {
          method,
          host: url.hostname,
          port: url.port,
          path: url.pathname + url.search,
          ca,
          servername: url.hostname,
          lookup: (_h, opts, cb) =>
            opts?.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4),
          headers: {
            Authorization: `Bearer ${token}`,
            ...(payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {}),
          },
          agent: false,
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            if (res.statusCode >= 400) return reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
            resolve(text ? JSON.parse(text) : undefined);
          });
        },
      );
      req.on('error', reject);
      req.end(payload);
    });
  }

  /** A confirmed user who accepted the legal texts and finished onboarding; answers its token. */
  async function seedUser(email, password = PASSWORD) {
    const session = await control('POST', '/_test/token', { email, password, confirmed: true });
    const token = session.access_token;
    await apiCall(token, 'POST', '/v1/account/legal', {
      terms_version: '2026-01-01',
      privacy_version: '2026-01-01',
      recording_notice_version: '2026-01-01',
    });
    await apiCall(token, 'PATCH', '/v1/me', { onboarding_completed: true });
    return token;
  }

  return { control, checked, apiCall, seedUser };
}
