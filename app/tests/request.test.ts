import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api, apiUrl, NotSentError, request, setAccessTokenProvider } from '../src/api';
import { ApiError } from '../src/lib/apiError';
import { env } from '../src/lib/env';
import { installStandInShell } from './support/standInShell';

interface Sent {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | undefined;
}

type Reply = { status: number; body: string } | { fail: unknown };

// The two ways a request leaves the page: the native `http_request` command inside the shell, the
// page's fetch outside it. Each harness answers with the next reply and records what was sent.
interface Transport {
  name: string;
  install(reply: () => Reply): Sent[];
}

const transports: Transport[] = [
  {
    name: 'fetch',
    install(reply) {
      const sent: Sent[] = [];
      vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
        sent.push({
          method: init.method ?? 'GET',
          url,
          headers: { ...(init.headers as Record<string, string>) },
          body: init.body as string | undefined,
        });
        const r = reply();
        if ('fail' in r) throw r.fail;
        return new Response(r.status === 204 ? null : r.body, { status: r.status });
      });
      return sent;
    },
  },
  {
    name: 'shell',
    install(reply) {
      const sent: Sent[] = [];
      installStandInShell('main', {
        http_request: (args) => {
          const req = args!.request as Sent;
          sent.push({ method: req.method, url: req.url, headers: req.headers, body: req.body });
          const r = reply();
          if ('fail' in r) throw r.fail;
          return { status: r.status, headers: {}, body: r.body };
        },
      });
      return sent;
    },
  },
];

const html = `<html><body>${'x'.repeat(400)}</body></html>`;

beforeEach(() => {
  setAccessTokenProvider(() => 'tok-1');
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  setAccessTokenProvider(null);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe.each(transports)('request through $name', (transport) => {
  it('sends JSON with the bearer token and only the query values that are set', async () => {
    const sent = transport.install(() => ({ status: 200, body: '{"items":[]}' }));
    const result = await request('/v1/meetings', {
      method: 'POST',
      body: { title: 'שלום' },
      query: { limit: 50, q: '', source: undefined, entity_id: null, archived: false },
    });
    expect(result).toEqual({ items: [] });
    expect(sent).toHaveLength(1);
    const url = new URL(sent[0]!.url);
    expect(url.pathname).toBe('/v1/meetings');
    expect([...url.searchParams]).toEqual([
      ['limit', '50'],
      ['archived', 'false'],
    ]);
    expect(sent[0]!.method).toBe('POST');
    expect(sent[0]!.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok-1' });
    expect(JSON.parse(sent[0]!.body!)).toEqual({ title: 'שלום' });
  });

  it('sends no body on a GET but still says JSON', async () => {
    const sent = transport.install(() => ({ status: 200, body: '{}' }));
    await request('/v1/me');
    expect(sent[0]!.body).toBeUndefined();
    expect(sent[0]!.headers['Content-Type']).toBe('application/json');
  });

  // Each answer and what the caller gets from it.
  const answers: [string, Reply, unknown | Partial<ApiError>][] = [
    ['204 resolves with nothing, the body is not decoded', { status: 204, body: 'not json' }, { value: undefined }],
    ['a 200 with a non-JSON body resolves with nothing', { status: 200, body: '<html>ok</html>' }, { value: undefined }],
    ['a 200 with an empty body resolves with nothing', { status: 200, body: '' }, { value: undefined }],
    [
      'a 503 HTML page is a retryable internal_error with the start of the page',
      { status: 503, body: html },
      { code: 'internal_error', status: 503, retryable: true, detail: html.slice(0, 300), fields: undefined },
    ],
    [
      'a 400 without an envelope is internal_error, not retryable',
      { status: 400, body: '{"message":"bad"}' },
      { code: 'internal_error', status: 400, retryable: false, detail: '{"message":"bad"}' },
    ],
    [
      'a 500 with an empty body has no detail',
      { status: 500, body: '' },
      { code: 'internal_error', status: 500, retryable: true, detail: undefined },
    ],
    [
      'a 422 envelope gives its code, fields and request id, not retryable',
      {
        status: 422,
        body: JSON.stringify({
          error: { code: 'validation_error', message: 'x', request_id: 'req-9', retryable: false, fields: ['title'] },
        }),
      },
      { code: 'validation_error', status: 422, retryable: false, fields: ['title'], requestId: 'req-9' },
    ],
    [
      "a 503 envelope's retryable flag holds over the status",
      {
        status: 503,
        body: JSON.stringify({ error: { code: 'provider_unavailable', message: 'x', request_id: 'r', retryable: false } }),
      },
      { code: 'provider_unavailable', status: 503, retryable: false },
    ],
  ];

  it.each(answers)('%s', async (_name, reply, expected) => {
    transport.install(() => reply);
    const outcome = await request('/v1/meetings/m1').then(
      (value) => ({ value }),
      (error: unknown) => error,
    );
    if ('value' in (expected as object)) {
      expect(outcome).toEqual(expected);
    } else {
      expect(outcome).toBeInstanceOf(ApiError);
      expect(outcome).toMatchObject(expected as object);
      for (const [k, v] of Object.entries(expected as object)) if (v === undefined) expect(outcome).toHaveProperty(k, undefined);
    }
  });

  it('without an access token fails with unauthorized and sends nothing', async () => {
    const sent = transport.install(() => ({ status: 200, body: '{}' }));
    for (const provider of [() => null, async () => null, () => '']) {
      setAccessTokenProvider(provider);
      const error = await request('/v1/me').catch((e: unknown) => e);
      expect(error).toBeInstanceOf(ApiError);
      expect(error).toMatchObject({ code: 'unauthorized', status: 401, retryable: false });
    }
    setAccessTokenProvider(null);
    await expect(api.deleteEntity('e1')).rejects.toMatchObject({ code: 'unauthorized' });
    expect(sent).toHaveLength(0);
  });

  it('a request for a named user goes with that user\'s token only, and is refused unsent while anyone else is signed in', async () => {
    const sent = transport.install(() => ({ status: 200, body: '{}' }));
    const { accessToken, supabase } = await import('../src/api/authClient');
    let session: { access_token: string; user: { id: string } } | null = { access_token: 'tok-a', user: { id: 'user-a' } };
    vi.spyOn(supabase.auth, 'getSession').mockImplementation(async () => ({ data: { session }, error: null }) as never);
    setAccessTokenProvider(accessToken);
    await request('/v1/me', { user: 'user-a' });
    expect(sent.map((r) => r.headers.Authorization)).toEqual(['Bearer tok-a']);
    for (const next of [{ access_token: 'tok-b', user: { id: 'user-b' } }, null]) {
      session = next;
      const error = await request('/v1/me', { user: 'user-a' }).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(NotSentError);
      expect(error).toMatchObject({ code: 'unauthorized', status: 401 });
    }
    expect(sent).toHaveLength(1);
    // without a named user, the signed-in user's token as before
    session = { access_token: 'tok-b', user: { id: 'user-b' } };
    await request('/v1/me');
    expect(sent.map((r) => r.headers.Authorization)).toEqual(['Bearer tok-a', 'Bearer tok-b']);
  });

  it('an anonymous request goes without the token', async () => {
    const sent = transport.install(() => ({ status: 200, body: '{}' }));
    setAccessTokenProvider(null);
    await request('/v1/me', { anonymous: true });
    expect(sent[0]!.headers.Authorization).toBeUndefined();
  });
});

describe('no answer', () => {
  it.each([
    ['fetch', 'a network failure', new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['shell', 'a refused host', { code: 'invalid_state', hint: null }, '{"code":"invalid_state","hint":null}'],
    ['shell', 'an argument error string', 'invalid args', 'invalid args'],
  ] as const)('through %s, %s is offline with status 0, retryable', async (via, _what, failure, text) => {
    transports.find((t) => t.name === via)!.install(() => ({ fail: failure }));
    const error = (await request('/v1/me').catch((e: unknown) => e)) as ApiError;
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ code: 'offline', status: 0, retryable: true, isOffline: true });
    expect(error.detail).toBe(`${text} | origin=${window.location.origin} | GET ${apiUrl('/v1/me')}`);
  });

  it('a cancelled browser request rejects with the cancellation itself', async () => {
    const abort = new DOMException('The operation was aborted.', 'AbortError');
    transports[0]!.install(() => ({ fail: abort }));
    await expect(request('/v1/me', { signal: new AbortController().signal })).rejects.toBe(abort);
  });
});

describe('endpoints', () => {
  it('an absolute API path replaces any path of the base', () => {
    const base = new URL(env.apiBaseUrl);
    expect(new URL(apiUrl('/v1/me')).pathname).toBe('/v1/me');
    expect(new URL(apiUrl('/v1/me')).host).toBe(base.host);
  });

  it('fill methods, paths and bodies as the table says', async () => {
    const sent = transports[0]!.install(() => ({ status: 200, body: '{}' }));
    await api.listMeetings({ limit: 50, q: '' });
    await api.regenerateOutput('m1', 'key_points');
    await api.confirmChunks('m1', { chunks: [{ upload_id: 'u', sha256: 'a'.repeat(64) }] });
    await api.deleteAccount({ confirmation: 'מחיקה', password: 'pw' });
    expect(sent.map((s) => `${s.method} ${new URL(s.url).pathname}${new URL(s.url).search}`)).toEqual([
      'GET /v1/meetings?limit=50',
      'POST /v1/meetings/m1/outputs/key_points/regenerate',
      'POST /v1/meetings/m1/chunks/confirm',
      'DELETE /v1/account',
    ]);
    expect(JSON.parse(sent[1]!.body!)).toEqual({ variant: 'same' });
    expect(JSON.parse(sent[3]!.body!)).toEqual({ confirmation: 'מחיקה', password: 'pw' });
  });

  it('outputs without suggested questions read as an empty list', async () => {
    transports[0]!.install(() => ({ status: 200, body: '{"meeting_id":"m","outputs":[],"uncertainties":[]}' }));
    expect((await api.outputs('m')).suggested_questions).toEqual([]);
  });

  it('trackEvent resolves with nothing whatever happens', async () => {
    const replies: Reply[] = [{ fail: new TypeError('down') }, { status: 500, body: '' }, { status: 204, body: '' }];
    const sent = transports[0]!.install(() => replies.shift()!);
    for (let i = 0; i < 3; i++) await expect(api.trackEvent('meeting_opened', { tab: 'summary' })).resolves.toBeUndefined();
    setAccessTokenProvider(null);
    await expect(api.trackEvent('x')).resolves.toBeUndefined();
    expect(sent).toHaveLength(3);
    expect(JSON.parse(sent[0]!.body!)).toEqual({ event: 'meeting_opened', properties: { tab: 'summary' } });
  });
});
