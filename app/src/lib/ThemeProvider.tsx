import { useEffect, useSyncExternalStore, type ReactNode } from 'react';
import {
  getThemeState,
  initTheme,
  setThemePreference,
  subscribeTheme,
  type ResolvedTheme,
  type ThemePreference,
  type ThemeState,
} from './theme';

/** Wraps a window's content and runs the theme for as long as it is mounted. */
export function ThemeProvider({ children }: { children: ReactNode }) {
  useEffect(() => initTheme(), []);
  return <>{children}</>;
}

export interface UseTheme {
  preference: ThemePreference;
  resolved: ResolvedTheme;
  isDark: boolean;
  setPreference: (preference: ThemePreference) => Promise<ThemeState>;
}

/** The window's theme; outside a provider it answers from the module state all the same. */
export function useTheme(): UseTheme {
  const state = useSyncExternalStore(subscribeTheme, getThemeState, getThemeState);
  return {
    preference: state.preference,
    resolved: state.resolved,
    isDark: state.resolved === 'dark',
    setPreference: setThemePreference,
  };
}
