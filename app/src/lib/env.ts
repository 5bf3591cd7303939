// The page's build-time configuration. Every value is public (anyone who has the program can read
// it), so no service credential belongs here. It is checked once, when the module loads, so that a
// misconfigured build fails at start-up rather than at its first request.
import { z } from 'zod';

const APP_ENVS = ['development', 'test', 'staging', 'production'] as const;
export type AppEnv = (typeof APP_ENVS)[number];

export interface Env {
  appEnv: AppEnv;
  apiBaseUrl: string;
  authUrl: string;
  authPublishableKey: string;
  helpUrl: string;
  debugEmails: readonly string[];
}

type RawEnv = Record<string, string | boolean | undefined>;

const url = z.string().url();

const fields = {
  VITE_TOVELIN_APP_ENV: z.enum(APP_ENVS),
  VITE_TOVELIN_API_BASE_URL: url,
  VITE_TOVELIN_AUTH_URL: url,
  VITE_TOVELIN_AUTH_PUBLISHABLE_KEY: z.string().min(1),
  VITE_TOVELIN_HELP_URL: url,
} as const;

const DEV_PUBLISHABLE_KEY = 'local-development-publishable-key';

function text(raw: RawEnv, name: string): string | undefined {
  const v = raw[name];
  return typeof v === 'string' ? v : undefined;
}

/** Reads and validates the configuration; throws "Missing desktop configuration: ..." naming every bad setting. */
export function parseEnv(raw: RawEnv): Env {
  const apiBaseUrl = text(raw, 'VITE_TOVELIN_API_BASE_URL') ?? 'http://127.0.0.1:8080';
  const values: Record<keyof typeof fields, string> = {
    VITE_TOVELIN_APP_ENV: text(raw, 'VITE_TOVELIN_APP_ENV') ?? 'development',
    VITE_TOVELIN_API_BASE_URL: apiBaseUrl,
    VITE_TOVELIN_AUTH_URL: text(raw, 'VITE_TOVELIN_AUTH_URL') ?? 'http://127.0.0.1:54321',
    VITE_TOVELIN_AUTH_PUBLISHABLE_KEY: text(raw, 'VITE_TOVELIN_AUTH_PUBLISHABLE_KEY') ?? DEV_PUBLISHABLE_KEY,
    VITE_TOVELIN_HELP_URL: text(raw, 'VITE_TOVELIN_HELP_URL') ?? `${apiBaseUrl.replace(/\/+$/, '')}/help`,
  };
  const failing = (Object.keys(fields) as (keyof typeof fields)[]).filter(
    (name) => !fields[name].safeParse(values[name]).success,
  );
  if (failing.length > 0) throw new Error(`Missing desktop configuration: ${failing.join(', ')}`);
  const debugEmails = (text(raw, 'VITE_TOVELIN_DEBUG_EMAILS') ?? '')
    .split(',')
    .map((e) => e.trim().toLowerCase())
    .filter((e) => e.length > 0);
  return {
    appEnv: values.VITE_TOVELIN_APP_ENV as AppEnv,
    apiBaseUrl: values.VITE_TOVELIN_API_BASE_URL,
    authUrl: values.VITE_TOVELIN_AUTH_URL,
    authPublishableKey: values.VITE_TOVELIN_AUTH_PUBLISHABLE_KEY,
    helpUrl: values.VITE_TOVELIN_HELP_URL,
    debugEmails,
  };
}

export const env: Env = parseEnv(import.meta.env as unknown as RawEnv);
