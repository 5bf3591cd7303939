import { afterEach, describe, expect, it, vi } from 'vitest';
import { authErrorCode, emailLooksValid, passwordProblem } from '../src/screens/auth/authRules';
import { SecureSessionStorage } from '../src/api/secureSessionStorage';
import { sessionStorageKey } from '../src/api/authClient';
import { handleDeepLink, type DeepLinkContext } from '../src/stores/authLinks';
import { installStandInShell } from './support/standInShell';

describe('authErrorCode', () => {
  it.each<[string | undefined, string]>([
    ['User already registered', 'emailExists'],
    ['A user with this email address has already been registered', 'emailExists'],
    ['EMAIL NOT CONFIRMED', 'emailNotVerified'],
    ['Invalid login credentials', 'invalidCredentials'],
    ['Email rate limit exceeded', 'rateLimited'],
    ['Too many requests', 'rateLimited'],
    ['Password should be at least 6 characters', 'passwordWeak'],
    ['Failed to fetch', 'offline'],
    ['NetworkError when attempting to fetch resource.', 'offline'],
    // The first rule that applies wins: a rate limit on a password route is a rate limit.
    ['Too many password attempts', 'rateLimited'],
    ['Something else', 'generic'],
    ['', 'generic'],
    [undefined, 'generic'],
  ])('%j → %s', (message, key) => {
    expect(authErrorCode(message)).toBe(key);
  });
});

describe('password and e-mail rules', () => {
  it.each<[string, boolean]>([
    ['abcdefghij', false], // ten Latin letters, no digit
    ['abcdefghi1', true], // nine letters and a digit
    ['אבגדהוזחט1', true], // any script's letter counts
    ['123456789a', true],
    ['abcdefgh1', false], // nine characters never pass
    ['1234567890', false], // no letter
    ['abcdefghi١', false], // an Arabic-Indic digit is not 0 to 9
  ])('%j passes: %s', (password, ok) => {
    expect(passwordProblem(password) === null).toBe(ok);
  });

  it.each<[string, boolean]>([
    ['dana@example.c', false],
    ['dana@example.co', true],
    ['  dana@example.com  ', true],
    ['dana@@example.com', false],
    ['da na@example.com', false],
    ['@example.com', false],
    ['dana@.com', false],
    ['dana@sub.example.org', true],
    ['dana', false],
  ])('%j looks valid: %s', (address, ok) => {
    expect(emailLooksValid(address)).toBe(ok);
  });
});

describe('SecureSessionStorage', () => {
  afterEach(() => vi.useRealTimers());

  it('inside the shell routes reads, writes and removals to the secure auth commands', async () => {
    const stored = new Map<string, string>();
    const standIn = installStandInShell('main', {
      get_secure_auth_setting: (a) => stored.get(a!.key as string) ?? null,
      set_secure_auth_setting: (a) => void stored.set(a!.key as string, a!.value as string),
      delete_secure_auth_setting: (a) => void stored.delete(a!.key as string),
    });
    const storage = new SecureSessionStorage();
    const key = 'sb-127-auth-token';
    expect(await storage.getItem(key)).toBeNull();
    await storage.setItem(key, '{"access_token":"a"}');
    expect(await storage.getItem(key)).toBe('{"access_token":"a"}');
    await storage.removeItem(key);
    expect(await storage.getItem(key)).toBeNull();
    expect(standIn.calls.map((c) => [c.command, c.args])).toEqual([
      ['get_secure_auth_setting', { key }],
      ['set_secure_auth_setting', { key, value: '{"access_token":"a"}' }],
      ['get_secure_auth_setting', { key }],
      ['delete_secure_auth_setting', { key }],
      ['get_secure_auth_setting', { key }],
    ]);
    expect(window.localStorage.length).toBe(0);
  });

  it('outside the shell keeps entries in memory only', async () => {
    const storage = new SecureSessionStorage();
    await storage.setItem('k', 'v');
    expect(await storage.getItem('k')).toBe('v');
    expect(await new SecureSessionStorage().getItem('k')).toBeNull();
    expect(window.localStorage.length).toBe(0);
  });

  it('fails a native call that does not answer within 8,000 ms with the key in the message', async () => {
    vi.useFakeTimers();
    installStandInShell('main', {
      get_secure_auth_setting: () => new Promise(() => {}),
      delete_secure_auth_setting: () => new Promise(() => {}),
      set_secure_auth_setting: () => null,
    });
    const storage = new SecureSessionStorage();
    const read = storage.getItem('sb-x-auth-token');
    const removal = storage.removeItem('sb-x-auth-token-code-verifier');
    const readFailed = expect(read).rejects.toThrow('secure auth storage timed out (get:sb-x-auth-token)');
    const removalFailed = expect(removal).rejects.toThrow('secure auth storage timed out (delete:sb-x-auth-token-code-verifier)');
    await vi.advanceTimersByTimeAsync(7_999);
    let settled = false;
    void read.catch(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await readFailed;
    await removalFailed;
    // A call that answers in time clears its timer.
    await storage.setItem('k', 'v');
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each<[string, string, string]>([
    ['', 'v', 'invalid secure setting key'],
    ['with space', 'v', 'invalid secure setting key'],
    ['ключ', 'v', 'invalid secure setting key'],
    ['k'.repeat(201), 'v', 'invalid secure setting key'],
    // The size check comes first.
    ['', 'x'.repeat(32_769), 'secure value is too large'],
    ['k', 'א'.repeat(16_385), 'secure value is too large'], // 32,770 bytes of UTF-8
  ])('refuses key %j with value of %#: %s', async (key, value, message) => {
    const standIn = installStandInShell('main');
    await expect(new SecureSessionStorage().setItem(key, value)).rejects.toThrow(message);
    expect(standIn.calls).toEqual([]);
  });

  it('accepts a key of 200 visible characters and a value of 32,768 bytes', async () => {
    const standIn = installStandInShell('main');
    await new SecureSessionStorage().setItem('~'.repeat(200), 'x'.repeat(32_768));
    expect(standIn.commands('set_secure_auth_setting')).toHaveLength(1);
  });

  it('names the session key after the first label of the auth host', () => {
    expect(sessionStorageKey('http://127.0.0.1:54321')).toBe('sb-127-auth-token');
    expect(sessionStorageKey('https://abcd.auth.example.co')).toBe('sb-abcd-auth-token');
  });
});

function linkContext(signedIn: boolean, confirm = true) {
  const auth = {
    exchangeCodeForSession: vi.fn(async (code: string) =>
      code === 'used' ? { data: { session: null, user: null }, error: new Error('invalid flow state') } : { data: {}, error: null },
    ),
    getUser: vi.fn(async (_jwt?: string) => ({ data: { user: { email: 'owner@example.com' } }, error: null })),
    setSession: vi.fn(async () => ({ data: {}, error: null })),
  };
  const confirmAccount = vi.fn(async (_email: string) => confirm);
  const ctx = { auth, signedIn, confirmAccount } as unknown as DeepLinkContext;
  return { ctx, auth, confirmAccount };
}

describe('handleDeepLink', () => {
  it('exchanges a code; the destination chooses the result', async () => {
    const verify = linkContext(false);
    expect(await handleDeepLink('tovelin://auth/verify?code=abc', verify.ctx)).toBe('signed_in');
    expect(verify.auth.exchangeCodeForSession).toHaveBeenCalledWith('abc');
    const reset = linkContext(true);
    expect(await handleDeepLink('tovelin://auth/reset/?code=abc', reset.ctx)).toBe('reset_password');
    // Code links are taken whether or not someone is signed in.
    expect(reset.auth.exchangeCodeForSession).toHaveBeenCalledWith('abc');
  });

  it('fails when the code was already used', async () => {
    await expect(handleDeepLink('tovelin://auth/verify?code=used', linkContext(false).ctx)).rejects.toThrow('invalid flow state');
  });

  it('signed out, takes fragment tokens only after the user confirms the address the service names', async () => {
    const yes = linkContext(false, true);
    expect(await handleDeepLink('tovelin://auth/verify#access_token=AT&refresh_token=RT&type=signup', yes.ctx)).toBe('signed_in');
    expect(yes.auth.getUser).toHaveBeenCalledWith('AT');
    expect(yes.confirmAccount).toHaveBeenCalledWith('owner@example.com');
    expect(yes.auth.setSession).toHaveBeenCalledWith({ access_token: 'AT', refresh_token: 'RT' });

    const no = linkContext(false, false);
    expect(await handleDeepLink('tovelin://auth/reset#access_token=AT&refresh_token=RT', no.ctx)).toBe('cancelled');
    expect(no.auth.setSession).not.toHaveBeenCalled();
  });

  it('signed in, refuses fragment tokens without asking or touching the session', async () => {
    const { ctx, auth, confirmAccount } = linkContext(true);
    expect(await handleDeepLink('tovelin://auth/verify#access_token=AT&refresh_token=RT', ctx)).toBe('refused');
    expect(auth.getUser).not.toHaveBeenCalled();
    expect(confirmAccount).not.toHaveBeenCalled();
    expect(auth.setSession).not.toHaveBeenCalled();
  });

  it.each<[string, string]>([
    ['tovelin://auth/verify#access_token=AT', 'signed_in'], // one token alone sets nothing
    ['tovelin://auth/reset', 'reset_password'],
    ['tovelin://auth/elsewhere?type=recovery', 'signed_in'], // an unknown destination is not a reset
    ['tovelin://other/reset', 'signed_in'],
  ])('%s without a code or both tokens sets nothing and gives %s', async (link, result) => {
    const { ctx, auth } = linkContext(false);
    expect(await handleDeepLink(link, ctx)).toBe(result);
    expect(auth.exchangeCodeForSession).not.toHaveBeenCalled();
    expect(auth.setSession).not.toHaveBeenCalled();
  });
});
