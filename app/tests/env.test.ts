import { describe, expect, it } from 'vitest';
import { parseEnv } from '../src/lib/env';

describe('build-time configuration', () => {
  it('defaults to the local development services', () => {
    const env = parseEnv({});
    expect(env).toMatchObject({
      appEnv: 'development',
      apiBaseUrl: 'http://127.0.0.1:8080',
      authUrl: 'http://127.0.0.1:54321',
      debugEmails: [],
    });
    expect(env.authPublishableKey.length).toBeGreaterThan(0);
  });

  it('stops at start-up naming every malformed setting', () => {
    expect(() =>
      parseEnv({ VITE_TOVELIN_APP_ENV: 'qa', VITE_TOVELIN_API_BASE_URL: 'not a url', VITE_TOVELIN_AUTH_PUBLISHABLE_KEY: '' }),
    ).toThrow('Missing desktop configuration: VITE_TOVELIN_APP_ENV, VITE_TOVELIN_API_BASE_URL, VITE_TOVELIN_AUTH_PUBLISHABLE_KEY');
  });

  it('reads the debug allow-list as trimmed lower-case addresses', () => {
    expect(parseEnv({ VITE_TOVELIN_DEBUG_EMAILS: ' A@x.io , ,b@y.io' }).debugEmails).toEqual(['a@x.io', 'b@y.io']);
  });
});
