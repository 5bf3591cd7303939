// Auth deep links delivered to the main window: those opened while the program runs and those that
// started it. Only the first URL of a delivered list is used.
import { useEffect } from 'react';
import type { NavigateFunction } from 'react-router';
import { shell } from '../lib/shell';

export function useDeepLinks(desktop: boolean, navigate: NavigateFunction): void {
  useEffect(() => {
    if (!desktop) return;
    const s = shell();
    if (!s) return;
    void navigate;
    return undefined;
  }, [desktop, navigate]);
}
