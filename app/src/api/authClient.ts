// The auth client of the page: the auth library in its PKCE flow, its session kept only in
// `SecureSessionStorage`. Created on first use, once per page. The product API client takes its
// bearer token from `accessToken` before every request.
import { createClient, type Session, type SupabaseClient } from '@supabase/supabase-js';
import { env } from '../lib/env';
import { SecureSessionStorage } from './secureSessionStorage';

export const secureSessionStorage = new SecureSessionStorage();

let client: SupabaseClient | undefined;

function authClient(): SupabaseClient {
  client ??= createClient(env.authUrl, env.authPublishableKey, {
    auth: {
      storage: secureSessionStorage,
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: false,
      flowType: 'pkce',
    },
  });
  return client;
}

/** The auth client; only its `auth` part is used. */
export const supabase = {
  get auth() {
    return authClient().auth;
  },
};

export type AuthApi = SupabaseClient['auth'];

/**
 * The storage key of the session, as the library names it: "sb-", the first label of the auth
 * service's host name, "-auth-token". The PKCE verifiers and the user record hang off it.
 */
export function sessionStorageKey(authUrl: string = env.authUrl): string {
  return `sb-${new URL(authUrl).hostname.split('.')[0]}-auth-token`;
}

/** The library's current session, or null; an expired access token is refreshed first. */
export async function currentSession(): Promise<Session | null> {
  const { data, error } = await supabase.auth.getSession();
  if (error) return null;
  return data.session;
}

/**
 * The current session's access token, or null when nobody is signed in; given a user id, null
 * also while another user is signed in.
 */
export async function accessToken(user?: string): Promise<string | null> {
  const session = await currentSession();
  if (!session || (user !== undefined && session.user?.id !== user)) return null;
  return session.access_token ?? null;
}

/** The id of the current session's user, or null when nobody is signed in. */
export async function signedInUserId(): Promise<string | null> {
  const session = await currentSession();
  return session?.user?.id ?? null;
}
