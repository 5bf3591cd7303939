import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  THEME_CHANGED_EVENT,
  THEME_STORAGE_KEY,
  getThemeState,
  initTheme,
  parseThemePreference,
  readCachedThemePreference,
  resolveTheme,
  setThemePreference,
  subscribeTheme,
} from '../src/lib/theme';
import { flush, installStandInShell } from './support/standInShell';

// jsdom has no media queries: a controllable one stands for the desktop's colour scheme.
function fakeColorScheme(initiallyDark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: initiallyDark,
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = vi.fn(() => query as unknown as MediaQueryList);
  return {
    set(dark: boolean) {
      query.matches = dark;
      listeners.forEach((l) => l());
    },
    listenerCount: () => listeners.size,
  };
}

const html = document.documentElement;
let stop: (() => void) | undefined;

beforeEach(() => {
  fakeColorScheme(false);
});

afterEach(() => {
  stop?.();
  stop = undefined;
  vi.restoreAllMocks();
});

describe('preference parsing and resolution', () => {
  it.each<[unknown, string]>([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['blue', 'light'],
    ['', 'light'],
    [null, 'light'],
    [undefined, 'light'],
  ])('%o parses as %s', (value, expected) => {
    expect(parseThemePreference(value)).toBe(expected);
  });

  it.each<['light' | 'dark' | 'system', boolean, string]>([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
  ])('%s on a desktop that is dark=%s resolves to %s', (pref, dark, expected) => {
    expect(resolveTheme(pref, dark)).toBe(expected);
  });

  it('reads light when page storage refuses', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('blocked');
    });
    expect(readCachedThemePreference()).toBe('light');
  });
});

describe('initTheme', () => {
  it('applies the cached preference at once, outside the shell too', () => {
    localStorage.setItem(THEME_STORAGE_KEY, 'dark');
    stop = initTheme();
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(html.style.colorScheme).toBe('dark');
    expect(getThemeState()).toEqual({ preference: 'dark', resolved: 'dark' });
  });

  it('takes a stored setting over the cache, rewrites the cache and themes the window, without storing or broadcasting', async () => {
    localStorage.setItem(THEME_STORAGE_KEY, 'light');
    const standIn = installStandInShell('main', { get_setting: () => 'dark' });
    stop = initTheme();
    await flush(20);
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
    expect(standIn.windowCalls.filter((c) => c.method === 'setTheme').map((c) => c.args[0])).toEqual(['dark']);
    expect(standIn.commands('apply_titlebar_theme').map((c) => c.args)).toEqual([{ resolved: 'dark' }]);
    expect(standIn.commands('set_setting')).toEqual([]);
    expect(standIn.emitted).toEqual([]);
  });

  it('writes the cache back and themes the title bar when no setting is stored', async () => {
    localStorage.setItem(THEME_STORAGE_KEY, 'system');
    fakeColorScheme(true);
    const standIn = installStandInShell('main', { get_setting: () => null });
    stop = initTheme();
    await flush(20);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('system');
    expect(standIn.commands('apply_titlebar_theme').map((c) => c.args)).toEqual([{ resolved: 'dark' }]);
  });

  it('leaves the native window theme alone in the widget and detection windows', async () => {
    for (const role of ['widget', 'detection']) {
      html.setAttribute('data-window-role', role);
      const standIn = installStandInShell(role, { get_setting: () => 'dark' });
      stop = initTheme();
      await flush(20);
      expect(standIn.windowCalls.filter((c) => c.method === 'setTheme')).toEqual([]);
      expect(standIn.commands('apply_titlebar_theme')).toHaveLength(1);
      stop();
      stop = undefined;
    }
  });

  it('is started once until undone', () => {
    const first = initTheme();
    const second = initTheme();
    second();
    const listener = vi.fn();
    subscribeTheme(listener);
    const third = initTheme();
    expect(listener).not.toHaveBeenCalled();
    third();
    first();
    stop = initTheme();
    expect(listener).toHaveBeenCalled();
  });
});

describe('theme events and the system scheme', () => {
  it('applies an event from another window without storing or sending it on', async () => {
    const standIn = installStandInShell('widget', { get_setting: () => null });
    html.setAttribute('data-window-role', 'widget');
    stop = initTheme();
    await flush(20);
    const before = standIn.calls.length;
    const seen: string[] = [];
    const off = subscribeTheme((s) => seen.push(`${s.preference}/${s.resolved}`));

    standIn.deliver(THEME_CHANGED_EVENT, { preference: 'system', resolved: 'dark' });
    await flush(20);
    off();

    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('system');
    expect(seen).toEqual(['system/dark']);
    const after = standIn.calls.slice(before).map((c) => c.command);
    expect(after).toEqual(['apply_titlebar_theme']);
    expect(standIn.emitted).toEqual([]);
    expect(standIn.windowCalls.filter((c) => c.method === 'setTheme')).toEqual([]);
  });

  it.each<[unknown, string]>([
    [{ preference: 'dark', resolved: 'sepia' }, 'dark'],
    [{ preference: 'nonsense' }, 'light'],
    [null, 'light'],
  ])('resolves an event payload %o to %s', async (payload, expected) => {
    html.setAttribute('data-theme', 'dark');
    const standIn = installStandInShell('main', { get_setting: () => null });
    stop = initTheme();
    await flush(20);
    standIn.deliver(THEME_CHANGED_EVENT, payload);
    expect(html.getAttribute('data-theme')).toBe(expected);
  });

  it('follows the desktop while the preference is system, broadcasting but not storing', async () => {
    const scheme = fakeColorScheme(false);
    localStorage.setItem(THEME_STORAGE_KEY, 'system');
    const standIn = installStandInShell('main', { get_setting: () => null });
    stop = initTheme();
    await flush(20);
    scheme.set(true);
    await flush(20);
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(standIn.emitted).toEqual([{ event: THEME_CHANGED_EVENT, payload: { preference: 'system', resolved: 'dark' } }]);
    expect(standIn.commands('set_setting')).toEqual([]);
  });

  it('ignores the desktop scheme under a fixed preference and stops listening when undone', async () => {
    const scheme = fakeColorScheme(false);
    localStorage.setItem(THEME_STORAGE_KEY, 'light');
    stop = initTheme();
    scheme.set(true);
    expect(html.getAttribute('data-theme')).toBe('light');
    stop();
    stop = undefined;
    expect(scheme.listenerCount()).toBe(0);
  });
});

describe('setThemePreference', () => {
  it('stores, themes the window and the title bar, then tells every window', async () => {
    const standIn = installStandInShell('main', { get_setting: () => 'light' });
    stop = initTheme();
    await flush(20);
    const before = standIn.calls.length;
    const state = await setThemePreference('dark');
    await flush(20);
    expect(state).toEqual({ preference: 'dark', resolved: 'dark' });
    // The broadcast comes back to this window too (the shell emits to every window); it is applied
    // again natively but neither stored nor sent on.
    expect(standIn.calls.slice(before).map((c) => [c.command, c.args])).toEqual([
      ['set_setting', { key: 'themePreference', value: 'dark' }],
      ['apply_titlebar_theme', { resolved: 'dark' }],
      ['apply_titlebar_theme', { resolved: 'dark' }],
    ]);
    expect(standIn.emitted).toEqual([{ event: THEME_CHANGED_EVENT, payload: { preference: 'dark', resolved: 'dark' } }]);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
  });

  it('stops after a failing store: the page is themed, nothing else is told, the promise fails', async () => {
    const standIn = installStandInShell('main', {
      get_setting: () => null,
      set_setting: () => {
        throw { code: 'database_failure', hint: null };
      },
    });
    stop = initTheme();
    await flush(20);
    const before = standIn.calls.length;
    const listener = vi.fn();
    const off = subscribeTheme(listener);
    await expect(setThemePreference('dark')).rejects.toEqual({ code: 'database_failure', hint: null });
    off();
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(standIn.calls.slice(before).map((c) => c.command)).toEqual(['set_setting']);
    expect(standIn.emitted).toEqual([]);
    expect(listener).not.toHaveBeenCalled();
  });

  it('retries the title bar alone when the window theme fails, and logs both failures', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const standIn = installStandInShell('main', {
      get_setting: () => null,
      apply_titlebar_theme: () => {
        throw { code: 'internal', hint: null };
      },
    });
    standIn.shell.window.setTheme = () => Promise.reject(new Error('no window'));
    stop = initTheme();
    await flush(20);
    const before = standIn.calls.length;
    await setThemePreference('dark');
    await flush(20);
    // One title-bar attempt per apply: the choice itself, then its broadcast coming back.
    expect(standIn.calls.slice(before).map((c) => c.command)).toEqual([
      'set_setting',
      'apply_titlebar_theme',
      'apply_titlebar_theme',
    ]);
    const names = warn.mock.calls.map((c) => c[0]);
    expect(names).toContain('native_theme_unavailable');
    expect(names).toContain('titlebar_theme_unavailable');
    expect(standIn.emitted).toHaveLength(1);
  });

  it('outside the shell only themes the page', async () => {
    const state = await setThemePreference('dark');
    expect(state.resolved).toBe('dark');
    expect(html.getAttribute('data-theme')).toBe('dark');
  });
});
