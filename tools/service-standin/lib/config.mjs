// The stand-in's settings: fixed documented defaults, each overridable by an environment variable.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DEFAULT_PKI_NAMES } from './pki.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export const DEFAULTS = {
  host: '127.0.0.1',
  authPort: 54321,
  apiPort: 54343,
  apiHost: 'api.tovelin.test',
  storageHost: 'storage.tovelin.test',
  pkiDir: join(repo, 'build', 'test-pki'),
  pkiNames: DEFAULT_PKI_NAMES,
  stateDir: null,
  stageMs: 2000,
  tokenTtlSeconds: 3600,
  uploadTtlSeconds: 900,
  downloadTtlSeconds: 3600,
  maxObjectBytes: 256 * 1024 * 1024,
  corsOrigins: [],
};

function int(env, name, fallback, min = 0) {
  const raw = env[name];
  if (raw === undefined || raw === '') return fallback;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < min) throw new Error(`${name} must be a whole number of at least ${min}, not "${raw}"`);
  return n;
}

const list = (raw) => (raw ?? '').split(',').map((s) => s.trim()).filter(Boolean);

export function configFromEnv(env = process.env) {
  return {
    host: env.TOVELIN_STANDIN_HOST || DEFAULTS.host,
    authPort: int(env, 'TOVELIN_STANDIN_AUTH_PORT', DEFAULTS.authPort),
    apiPort: int(env, 'TOVELIN_STANDIN_API_PORT', DEFAULTS.apiPort),
    apiHost: env.TOVELIN_STANDIN_API_HOST || DEFAULTS.apiHost,
    storageHost: env.TOVELIN_STANDIN_STORAGE_HOST || DEFAULTS.storageHost,
    pkiDir: env.TOVELIN_STANDIN_PKI_DIR ? resolve(env.TOVELIN_STANDIN_PKI_DIR) : DEFAULTS.pkiDir,
    pkiNames: list(env.TOVELIN_STANDIN_PKI_NAMES).length ? list(env.TOVELIN_STANDIN_PKI_NAMES) : DEFAULTS.pkiNames,
    stateDir: env.TOVELIN_STANDIN_STATE_DIR ? resolve(env.TOVELIN_STANDIN_STATE_DIR) : null,
    stageMs: int(env, 'TOVELIN_STANDIN_STAGE_MS', DEFAULTS.stageMs),
    tokenTtlSeconds: int(env, 'TOVELIN_STANDIN_TOKEN_TTL', DEFAULTS.tokenTtlSeconds, 1),
    uploadTtlSeconds: int(env, 'TOVELIN_STANDIN_UPLOAD_TTL', DEFAULTS.uploadTtlSeconds, 1),
    downloadTtlSeconds: DEFAULTS.downloadTtlSeconds,
    maxObjectBytes: int(env, 'TOVELIN_STANDIN_MAX_OBJECT_BYTES', DEFAULTS.maxObjectBytes, 1),
    corsOrigins: list(env.TOVELIN_STANDIN_CORS_ORIGINS),
  };
}
