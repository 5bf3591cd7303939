// Theme of one window: light, dark or following the system. The preference lives in three places
// that this module keeps in step: the page storage (read at boot, before the bundle runs), the
// native setting `themePreference` (read at start, written on the user's choice) and the
// `tovelin://theme-changed` event, which carries a choice made in one window to the others.
// An event is applied and never stored or rebroadcast, so the windows cannot echo each other.
import { bridge, emitEvent, isDesktop, listenEvent } from './bridge';
import { shell } from './shell';

export type ThemePreference = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';
export interface ThemeState {
  preference: ThemePreference;
  resolved: ResolvedTheme;
}

export const THEME_PREFERENCE_KEY = 'themePreference';
export const THEME_STORAGE_KEY = 'tovelin.themePreference';
export const THEME_CHANGED_EVENT = 'tovelin://theme-changed';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function parseThemePreference(value: unknown): ThemePreference {
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'light';
}

export function readCachedThemePreference(): ThemePreference {
  try {
    return parseThemePreference(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return 'light';
  }
}

export function cacheThemePreference(preference: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, preference);
  } catch {
    // blocked storage must not break theming
  }
}

export function systemPrefersDark(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function resolveTheme(preference: ThemePreference, systemDark: boolean = systemPrefersDark()): ResolvedTheme {
  if (preference === 'system') return systemDark ? 'dark' : 'light';
  return preference;
}

export function applyResolvedTheme(resolved: ResolvedTheme): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', resolved);
  root.style.colorScheme = resolved;
}

let state: ThemeState = { preference: 'light', resolved: 'light' };
const listeners = new Set<(state: ThemeState) => void>();
let started = false;

export function getThemeState(): ThemeState {
  return state;
}

export function subscribeTheme(listener: (state: ThemeState) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function notify(): void {
  for (const l of [...listeners]) l(state);
}

function setState(preference: ThemePreference, resolved: ResolvedTheme): void {
  if (state.preference !== preference || state.resolved !== resolved) state = { preference, resolved };
}

function windowRole(): string | undefined {
  return document.documentElement.getAttribute('data-window-role') ?? undefined;
}

// The widget and detection windows keep their own native theme; the title bar of the main window is
// coloured from any window. The resolved theme is passed, never `system`, so the bar stays right
// when the desktop's appearance changes under a `system` preference.
async function applyNativeTheme(resolved: ResolvedTheme): Promise<void> {
  const s = shell();
  if (!s) return;
  try {
    const role = windowRole();
    if (role !== 'widget' && role !== 'detection') await s.window.setTheme(resolved);
    await bridge.applyTitlebarTheme(resolved);
  } catch (e) {
    console.warn('native_theme_unavailable', e);
    try {
      await bridge.applyTitlebarTheme(resolved);
    } catch (e2) {
      console.warn('titlebar_theme_unavailable', e2);
    }
  }
}

interface ApplyOptions {
  store?: boolean;
  broadcast?: boolean;
  native?: boolean;
}

async function apply(
  preference: ThemePreference,
  { store = false, broadcast = false, native = true }: ApplyOptions = {},
): Promise<ThemeState> {
  setState(preference, resolveTheme(preference));
  cacheThemePreference(preference);
  applyResolvedTheme(state.resolved);
  const current = state;
  // A failing store ends the apply here: the caller's promise fails and nothing else is told.
  if (store && isDesktop()) await bridge.setSetting(THEME_PREFERENCE_KEY, preference);
  if (native && isDesktop()) await applyNativeTheme(current.resolved);
  if (broadcast && isDesktop()) {
    try {
      await emitEvent(THEME_CHANGED_EVENT, { preference: current.preference, resolved: current.resolved });
    } catch (e) {
      console.warn('theme_broadcast_failed', e);
    }
  }
  notify();
  return state;
}

/** The user's choice: applied, stored in the native settings and sent to every window. */
export function setThemePreference(preference: ThemePreference): Promise<ThemeState> {
  return apply(preference, { store: true, broadcast: true, native: true });
}

/** Starts theming in this window; the returned function undoes it. A second start does nothing. */
export function initTheme(): () => void {
  if (started) return () => {};
  started = true;
  let active = true;

  const cached = readCachedThemePreference();
  setState(cached, resolveTheme(cached));
  applyResolvedTheme(state.resolved);

  if (isDesktop()) {
    bridge
      .getSetting(THEME_PREFERENCE_KEY)
      .then(async (stored) => {
        if (!active) return;
        if (stored !== null && stored !== undefined) {
          await apply(parseThemePreference(stored), { store: false, broadcast: false, native: true });
        } else {
          cacheThemePreference(state.preference);
          await applyNativeTheme(state.resolved);
        }
      })
      .catch((e) => console.warn('theme_setting_load_failed', e));
  }

  let media: MediaQueryList | undefined;
  const onSystemChange = () => {
    if (state.preference === 'system') void apply('system', { store: false, broadcast: true, native: true });
  };
  try {
    if (typeof window.matchMedia === 'function') {
      media = window.matchMedia(DARK_QUERY);
      media.addEventListener('change', onSystemChange);
    }
  } catch {
    media = undefined;
  }

  let unlisten: (() => void) | undefined;
  if (isDesktop()) {
    listenEvent<unknown>(THEME_CHANGED_EVENT, (payload) => {
      const p = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
      const preference = parseThemePreference(p.preference);
      const resolved: ResolvedTheme =
        p.resolved === 'dark' || p.resolved === 'light' ? p.resolved : resolveTheme(preference);
      setState(preference, resolved);
      cacheThemePreference(preference);
      applyResolvedTheme(resolved);
      void applyNativeTheme(resolved);
      notify();
    })
      .then((off) => {
        if (active) unlisten = off;
        else off();
      })
      .catch((e) => console.warn('theme_event_listen_failed', e));
  }

  notify();
  return () => {
    active = false;
    media?.removeEventListener('change', onSystemChange);
    unlisten?.();
    unlisten = undefined;
    started = false;
  };
}
