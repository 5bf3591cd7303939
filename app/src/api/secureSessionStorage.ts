// The auth library's key-value storage. Inside the shell every read and write goes to the native
// secure auth settings, which seal the value with the program's audio key, so the session never
// lands in the web view's page storage (a plain file any process of the user can read). Outside
// the shell, in a plain browser during development, it lives in memory for the page's lifetime.
// Both paths apply the native side's key and size rules, so a bad key fails the same way in each.
import { bridge, isDesktop } from '../lib/bridge';

export const SECURE_STORAGE_TIMEOUT_MS = 8_000;
export const SECURE_KEY_MAX_LENGTH = 200;
export const SECURE_VALUE_MAX_BYTES = 32_768;

type Op = 'get' | 'set' | 'delete';

/** 1 to 200 characters, each visible ASCII (0x21 to 0x7E). */
export function secureKeyAllowed(key: string): boolean {
  return key.length >= 1 && key.length <= SECURE_KEY_MAX_LENGTH && /^[\x21-\x7e]+$/.test(key);
}

function checkKey(key: string): void {
  if (!secureKeyAllowed(key)) throw new Error('invalid secure setting key');
}

export interface SecureStorageOptions {
  desktop?: () => boolean;
  timeoutMs?: number;
}

export class SecureSessionStorage {
  private readonly memory = new Map<string, string>();
  private readonly desktop: () => boolean;
  private readonly timeoutMs: number;

  constructor(options: SecureStorageOptions = {}) {
    this.desktop = options.desktop ?? isDesktop;
    this.timeoutMs = options.timeoutMs ?? SECURE_STORAGE_TIMEOUT_MS;
  }

  async getItem(key: string): Promise<string | null> {
    checkKey(key);
    if (!this.desktop()) return this.memory.get(key) ?? null;
    const value = await this.raced('get', key, bridge.getSecureAuthSetting(key));
    return typeof value === 'string' ? value : null;
  }

  async setItem(key: string, value: string): Promise<void> {
    // The size check comes before the key check, as on the native side.
    if (new TextEncoder().encode(value).length > SECURE_VALUE_MAX_BYTES) throw new Error('secure value is too large');
    checkKey(key);
    if (!this.desktop()) {
      this.memory.set(key, value);
      return;
    }
    await this.raced('set', key, bridge.setSecureAuthSetting(key, value));
  }

  async removeItem(key: string): Promise<void> {
    checkKey(key);
    if (!this.desktop()) {
      this.memory.delete(key);
      return;
    }
    await this.raced('delete', key, bridge.deleteSecureAuthSetting(key));
  }

  // The native commands have no timeout of their own; the page waits at most `timeoutMs`.
  private raced<T>(op: Op, key: string, call: Promise<T>): Promise<T> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`secure auth storage timed out (${op}:${key})`)), this.timeoutMs);
    });
    return Promise.race([call, timeout]).finally(() => clearTimeout(timer));
  }
}
