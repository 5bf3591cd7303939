// The sign-in and sign-up form rules, and the mapping from the auth service's messages to the
// string-table keys the forms show. Messages of the service are matched, never shown.

export type AuthErrorKey =
  | 'emailExists'
  | 'emailNotVerified'
  | 'invalidCredentials'
  | 'rateLimited'
  | 'passwordWeak'
  | 'offline'
  | 'generic';

export function authErrorCode(message: string | null | undefined): AuthErrorKey {
  const m = (message ?? '').toLowerCase();
  if (m.includes('already registered') || m.includes('already been registered')) return 'emailExists';
  if (m.includes('email not confirmed')) return 'emailNotVerified';
  if (m.includes('invalid login credentials')) return 'invalidCredentials';
  if (m.includes('rate limit') || m.includes('too many')) return 'rateLimited';
  if (m.includes('password')) return 'passwordWeak';
  if (m.includes('failed to fetch') || m.includes('network')) return 'offline';
  return 'generic';
}

/** `passwordWeak` unless 10 or more UTF-16 code units with a letter of any script and a digit. */
export function passwordProblem(password: string): 'passwordWeak' | null {
  if (password.length < 10 || !/\p{L}/u.test(password) || !/[0-9]/.test(password)) return 'passwordWeak';
  return null;
}

export function emailLooksValid(address: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(address.trim());
}

/** A thrown failure (not an answer of the service) that means the network is gone. */
export function looksOffline(message: string): boolean {
  return /failed to fetch|networkerror|load failed|offline|network/i.test(message);
}
