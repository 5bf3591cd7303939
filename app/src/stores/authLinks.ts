// The auth deep links `tovelin://auth/verify` and `tovelin://auth/reset`. A link carries either a
// PKCE code, which only this program can exchange (its verifier sits in the secure storage), or a
// session in its fragment. Any web page can open a `tovelin://` link, so a fragment session is
// never taken silently: refused while someone is signed in, and taken while signed out only once
// the user has confirmed the account it names.
import type { AuthApi } from '../api/authClient';

export type DeepLinkResult = 'signed_in' | 'reset_password' | 'refused' | 'cancelled';

export interface DeepLinkContext {
  auth: Pick<AuthApi, 'exchangeCodeForSession' | 'getUser' | 'setSession'>;
  signedIn: boolean;
  /** Asks the user whether to sign in as the given address; resolves to the answer. */
  confirmAccount(email: string): Promise<boolean>;
}

export async function handleDeepLink(link: string, ctx: DeepLinkContext): Promise<DeepLinkResult> {
  const url = new URL(link);
  const destination = `${url.host}${url.pathname}`.replace(/\/+$/, '');
  const outcome: DeepLinkResult = destination === 'auth/reset' ? 'reset_password' : 'signed_in';

  const code = url.searchParams.get('code');
  if (code) {
    const { error } = await ctx.auth.exchangeCodeForSession(code);
    if (error) throw error;
    return outcome;
  }

  const fragment = new URLSearchParams(url.hash.replace(/^#/, ''));
  const accessToken = fragment.get('access_token');
  const refreshToken = fragment.get('refresh_token');
  if (accessToken && refreshToken) {
    if (ctx.signedIn) return 'refused';
    // The address comes from the service, not from the link: the token is checked there.
    const { data, error } = await ctx.auth.getUser(accessToken);
    if (error) throw error;
    if (!(await ctx.confirmAccount(data.user.email ?? ''))) return 'cancelled';
    const set = await ctx.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
    if (set.error) throw set.error;
  }
  return outcome;
}
