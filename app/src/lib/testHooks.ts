// What the desktop tests may watch from outside the page. Only a page built with
// VITE_TOVELIN_TEST_HOOKS=on loads this (the program's test build): it puts the sync loop's status,
// a log of the page's native command calls and whether the pulse timer runs on
// `window.__tovelinTest`, so that a test driving the real program can read what the loop
// publishes, what it asks of the native side and what the page keeps moving.
import { bridge } from './bridge';
import { subscribeToUploader, uploaderStatus, type UploaderStatus } from '../stores/uploader';
import { pulseRunning } from './motion';

export interface BridgeCall {
  /** The bridge function called, such as `pendingUploads`. */
  name: string;
  /** performance.now() of the call. */
  at: number;
}

export interface PageTestHooks {
  uploaderStatus(): UploaderStatus;
  /** Every status published since the hooks were installed, oldest first. */
  uploaderHistory(): UploaderStatus[];
  /** The bridge calls since `since` (a performance.now() time), oldest first. */
  bridgeCalls(since?: number): BridgeCall[];
  now(): number;
  /** Whether the window's pulse timer is running. */
  pulseRunning(): boolean;
}

declare global {
  interface Window {
    __tovelinTest?: PageTestHooks;
  }
}

const MAX_CALLS = 20_000;

export function installTestHooks(): void {
  if (window.__tovelinTest) return;
  const calls: BridgeCall[] = [];
  const table = bridge as unknown as Record<string, unknown>;
  for (const [name, fn] of Object.entries(table)) {
    if (typeof fn !== 'function') continue;
    table[name] = (...args: unknown[]) => {
      calls.push({ name, at: performance.now() });
      if (calls.length > MAX_CALLS) calls.splice(0, calls.length - MAX_CALLS);
      return (fn as (...a: unknown[]) => unknown)(...args);
    };
  }
  const history: UploaderStatus[] = [];
  subscribeToUploader((status) => {
    history.push(status);
    if (history.length > MAX_CALLS) history.splice(0, history.length - MAX_CALLS);
  });
  window.__tovelinTest = {
    uploaderStatus,
    uploaderHistory: () => history.slice(),
    bridgeCalls: (since = -Infinity) => calls.filter((c) => c.at > since),
    now: () => performance.now(),
    pulseRunning,
  };
}
