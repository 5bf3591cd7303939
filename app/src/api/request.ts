// The one way the page calls the product API. Inside the desktop shell every request goes through
// the native `http_request` command (the native side checks the host against its allow-list and
// performs the call); in a plain browser the page's own fetch is used. Every failure becomes an
// `ApiError` whose code the screens read; a request that got no answer is `offline` (status 0,
// retryable), a pause rather than an error. One attempt per call: retries belong to the query
// cache and the sync loop, and the native bridge bounds each call, so there is no timeout here.
import { ApiError } from '../lib/apiError';
import { bridge, isDesktop } from '../lib/bridge';
import { debugEnabled, debugLog } from '../lib/debug';
import { env } from '../lib/env';

export type HttpMethod = 'GET' | 'POST' | 'PATCH' | 'DELETE';
export type QueryValue = string | number | boolean | null | undefined;

export interface RequestOptions {
  method?: HttpMethod;
  /** Sent as JSON text. */
  body?: unknown;
  /** Empty, null and absent values are left out. */
  query?: Record<string, QueryValue>;
  /** Cancellation; honoured on the browser path only (the native bridge call cannot be cancelled). */
  signal?: AbortSignal;
  /** Send without the access token. */
  anonymous?: boolean;
  /**
   * Send only with this user's access token: while someone else or nobody is signed in, the
   * request is refused unsent (`NotSentError`).
   */
  user?: string;
}

/** The access token of the signed-in user; given a user id, null unless that user is signed in. */
export type AccessTokenProvider = (user?: string) => Promise<string | null> | string | null;

/** A request refused before it was sent, for want of the access token it was to carry. */
export class NotSentError extends ApiError {
  constructor() {
    super({ code: 'unauthorized', status: 401, retryable: false });
  }
}

const noToken: AccessTokenProvider = () => null;
let accessTokenProvider: AccessTokenProvider = noToken;

/** The id of the user signed in now, or null when nobody is. */
export type SignedInUserProvider = () => Promise<string | null> | string | null;

const nobody: SignedInUserProvider = () => null;
let signedInUserProvider: SignedInUserProvider = nobody;

/**
 * Names where the signed-in user's id comes from (the auth client's `signedInUserId`); until one
 * is set nobody is signed in. Passing null restores that state.
 */
export function setSignedInUserProvider(provider: SignedInUserProvider | null): void {
  signedInUserProvider = provider ?? nobody;
}

/** The id of the user signed in now; null when nobody is, or when it cannot be read. */
export async function signedInUser(): Promise<string | null> {
  try {
    return (await signedInUserProvider()) || null;
  } catch {
    return null;
  }
}

/**
 * Names where the current access token comes from (the auth client's `accessToken`). Until one is
 * set there is no token, so every request that needs one fails with `unauthorized` unsent.
 * Passing null restores that state.
 */
export function setAccessTokenProvider(provider: AccessTokenProvider | null): void {
  accessTokenProvider = provider ?? noToken;
}

/** The absolute URL of an API path with its query, as `request` sends it. */
export function apiUrl(path: string, query?: Record<string, QueryValue>): string {
  const url = new URL(path, env.apiBaseUrl);
  for (const [name, value] of Object.entries(query ?? {})) {
    if (value === undefined || value === null || value === '') continue;
    url.searchParams.append(name, String(value));
  }
  return url.toString();
}

function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function pageOrigin(): string {
  try {
    const origin = typeof window !== 'undefined' ? window.location.origin : '';
    return origin ? origin : '?';
  } catch {
    return '?';
  }
}

function isAbort(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError';
}

interface Answer {
  status: number;
  text: string;
}

async function send(method: HttpMethod, url: string, headers: Record<string, string>, body: string | undefined, signal?: AbortSignal): Promise<Answer> {
  if (isDesktop()) {
    const response = await bridge.httpRequest({ method, url, headers, body });
    return { status: response.status, text: response.body ?? '' };
  }
  const init: RequestInit = { method, headers };
  if (body !== undefined) init.body = body;
  if (signal !== undefined) init.signal = signal;
  const response = await fetch(url, init);
  return { status: response.status, text: response.status === 204 ? '' : await response.text() };
}

function decode(text: string): unknown {
  if (text.length === 0) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function errorFromAnswer(status: number, text: string, decoded: unknown): ApiError {
  const envelope =
    typeof decoded === 'object' && decoded !== null && typeof (decoded as { error?: unknown }).error === 'object'
      ? ((decoded as { error: Record<string, unknown> | null }).error ?? {})
      : {};
  const fields = Array.isArray(envelope.fields) ? envelope.fields.filter((f): f is string => typeof f === 'string') : undefined;
  return new ApiError({
    code: typeof envelope.code === 'string' && envelope.code.length > 0 ? envelope.code : 'internal_error',
    status,
    retryable: typeof envelope.retryable === 'boolean' ? envelope.retryable : status >= 500,
    ...(typeof envelope.request_id === 'string' ? { requestId: envelope.request_id } : {}),
    ...(fields !== undefined ? { fields } : {}),
    ...(text.length > 0 ? { detail: text.slice(0, 300) } : {}),
  });
}

/**
 * Calls an API path (beginning with `/v1/`). Resolves with the decoded JSON body, or undefined for
 * 204 and for an empty or non-JSON body; rejects with `ApiError`, or with the cancellation error
 * itself when the signal aborts a browser request.
 */
export async function request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  const method = options.method ?? 'GET';
  const url = apiUrl(path, options.query);
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const body = options.body !== undefined ? JSON.stringify(options.body) : undefined;

  if (!options.anonymous) {
    const token = await accessTokenProvider(options.user);
    if (!token) throw new NotSentError();
    headers.Authorization = `Bearer ${token}`;
  }

  debugLog(`api → ${method} ${url}`);
  let answer: Answer;
  try {
    answer = await send(method, url, headers, body, options.signal);
  } catch (error) {
    if (isAbort(error)) throw error;
    const origin = pageOrigin();
    const detail = `${failureText(error)} | origin=${origin} | ${method} ${url}`;
    debugLog(`api_offline ${method} ${url}`, { detail, origin });
    throw new ApiError({ code: 'offline', status: 0, retryable: true, detail });
  }
  const { status, text } = answer;
  debugLog(`api ← ${method} ${path} ${status}`);

  if (status === 204) return undefined as T;
  const decoded = decode(text);
  if (status < 200 || status > 299) {
    const error = errorFromAnswer(status, text, decoded);
    debugLog(`api_error ${method} ${url}`, { status, code: error.code, body: text.slice(0, 500) });
    throw error;
  }
  if (debugEnabled()) debugLog(`api_ok ${method} ${path} ${status}`);
  return decoded as T;
}
