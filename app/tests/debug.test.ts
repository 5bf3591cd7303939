import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, installStandInShell } from './support/standInShell';

// The debug module keeps a per-page flag, so each case loads a fresh copy.
async function freshDebug(allow = 'dev@example.com') {
  vi.resetModules();
  vi.stubEnv('VITE_TOVELIN_DEBUG_EMAILS', allow);
  return import('../src/lib/debug');
}

afterEach(() => {
  vi.unstubAllEnvs();
  vi.restoreAllMocks();
});

describe('isDebugUser', () => {
  it.each<[string | null | undefined, boolean]>([
    ['dev@example.com', true],
    ['  DEV@Example.COM ', true],
    ['other@example.com', false],
    ['', false],
    ['   ', false],
    [null, false],
    [undefined, false],
  ])('%o → %s', async (email, expected) => {
    const { isDebugUser } = await freshDebug();
    expect(isDebugUser(email)).toBe(expected);
  });

  it('matches nobody with the default, empty allow-list', async () => {
    const { isDebugUser } = await freshDebug('');
    expect(isDebugUser('dev@example.com')).toBe(false);
  });
});

describe('debugLog', () => {
  it.each<[unknown, string]>([
    [undefined, '[tovelin] start'],
    ['text', '[tovelin] start text'],
    [{ a: 1 }, '[tovelin] start {"a":1}'],
    [42, '[tovelin] start 42'],
  ])('with extra %o writes %s', async (extra, line) => {
    const { debugLog } = await freshDebug();
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    debugLog('start', extra);
    expect(info).toHaveBeenCalledWith(line);
  });

  it('outside a debug session writes to the console only, and enabling outside the shell does nothing', async () => {
    const { debugLog, enableDebugSession, debugEnabled } = await freshDebug();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    await enableDebugSession('dev@example.com');
    expect(debugEnabled()).toBe(false);
    const standIn = installStandInShell();
    debugLog('x');
    expect(standIn.calls).toEqual([]);
  });
});

describe('enableDebugSession', () => {
  it('starts once for an allowed account: bootstrap line, console, environment lines, then every log line reaches the file', async () => {
    const { debugLog, enableDebugSession, debugEnabled } = await freshDebug();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const standIn = installStandInShell('main', { open_debug_console: () => '/data/logs/tovelin-20260303.log' });
    await enableDebugSession('other@example.com');
    expect(standIn.calls).toEqual([]);

    await enableDebugSession(' Dev@Example.com ');
    await enableDebugSession('dev@example.com');
    await flush();
    expect(debugEnabled()).toBe(true);
    const lines = standIn.commands('append_debug_log').map((c) => String(c.args!.message));
    expect(lines[0]).toBe('debug session bootstrap for Dev@Example.com');
    expect(standIn.commands('open_debug_console')).toHaveLength(1);
    expect(lines.slice(1).map((l) => l.split('=')[0]!.split(' ')[0])).toEqual([
      'debug',
      'log_file',
      'origin',
      'href',
      'api',
      'supabase',
      'app_env',
      'userAgent',
      'http_transport',
    ]);
    expect(lines).toContain('log_file=/data/logs/tovelin-20260303.log');

    debugLog('later');
    await flush();
    expect(standIn.commands('append_debug_log').at(-1)!.args).toEqual({ message: 'later' });
  });

  it('survives a failing console and a failing log file', async () => {
    const { enableDebugSession, debugLog } = await freshDebug();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const standIn = installStandInShell('main', {
      append_debug_log: () => {
        throw { code: 'storage_failure', hint: null };
      },
      open_debug_console: () => {
        throw new Error('no console');
      },
    });
    await enableDebugSession('dev@example.com');
    await flush();
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['failed_to_start_file_logging', 'failed_to_open_debug_console']);
    expect(standIn.commands('append_debug_log').map((c) => c.args!.message)).toContain('debug_console_open_failed no console');
    expect(() => debugLog('still fine')).not.toThrow();
  });

  it('wraps fetch to log the start, the answer and the failure, throwing the failure on', async () => {
    const original = window.fetch;
    const responses = [new Response('ok', { status: 201 })];
    window.fetch = vi.fn(async () => {
      const r = responses.shift();
      if (!r) throw new Error('offline');
      return r;
    }) as typeof fetch;
    try {
      const { enableDebugSession } = await freshDebug();
      const info = vi.spyOn(console, 'info').mockImplementation(() => {});
      installStandInShell('main', { open_debug_console: () => 'p' });
      await enableDebugSession('dev@example.com');
      info.mockClear();
      await window.fetch('https://api.example/v1/me', { method: 'POST' });
      await expect(window.fetch(new URL('https://api.example/x'))).rejects.toThrow('offline');
      const lines = info.mock.calls.map((c) => String(c[0]));
      expect(lines[0]).toBe('[tovelin] fetch → POST https://api.example/v1/me');
      expect(lines[1]).toMatch(/^\[tovelin\] fetch ← POST https:\/\/api\.example\/v1\/me status=201 \d+ms$/);
      expect(lines[2]).toBe('[tovelin] fetch → GET https://api.example/x');
      expect(lines[3]).toBe('[tovelin] fetch ✕ GET https://api.example/x error=offline');
    } finally {
      window.fetch = original;
    }
  });
});

describe('v4', () => {
  it('draws distinct canonical version-4 identifiers', async () => {
    const { v4 } = await import('../src/lib/uuid');
    const ids = new Set(Array.from({ length: 100 }, () => v4()));
    expect(ids.size).toBe(100);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
