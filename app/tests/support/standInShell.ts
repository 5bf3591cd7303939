// A stand-in for the object the desktop shell injects: it records every command call, answers
// from a table of handlers, and delivers events to the page's listeners the way the shell does.
import type { TovelinShell } from '../../src/lib/shell';

export interface Invocation {
  command: string;
  args: Record<string, unknown> | undefined;
  hasArgs: boolean;
}

type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface StandIn {
  shell: TovelinShell;
  calls: Invocation[];
  emitted: { event: string; payload: unknown }[];
  windowCalls: { method: string; args: unknown[] }[];
  handlers: Map<string, Handler>;
  /** Delivers an event from outside the page, as the native side does. */
  deliver(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  commands(name: string): Invocation[];
}

export function installStandInShell(label = 'main', handlers: Record<string, Handler> = {}): StandIn {
  const calls: Invocation[] = [];
  const emitted: { event: string; payload: unknown }[] = [];
  const windowCalls: { method: string; args: unknown[] }[] = [];
  const table = new Map<string, Handler>(Object.entries(handlers));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  const deliver = (event: string, payload?: unknown) => {
    for (const l of [...(listeners.get(event) ?? [])]) l(payload);
  };

  // Window control answers at once and records what it was asked.
  const win = <R = void>(method: string, result?: R) =>
    (...args: unknown[]): Promise<R> => {
      windowCalls.push({ method, args });
      return Promise.resolve(result as R);
    };

  const shell: TovelinShell = {
    label,
    invoke(command, args) {
      calls.push({ command, args, hasArgs: arguments.length > 1 });
      const handler = table.get(command);
      if (!handler) return Promise.resolve(null);
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => {
        set.delete(handler);
      });
    },
    emit(event, payload) {
      emitted.push({ event, payload });
      deliver(event, payload);
      return Promise.resolve();
    },
    window: {
      show: win('show'),
      hide: win('hide'),
      close: win('close'),
      minimize: win('minimize'),
      unminimize: win('unminimize'),
      setFocus: win('setFocus'),
      setAlwaysOnTop: win('setAlwaysOnTop'),
      setSize: win('setSize'),
      setPosition: win('setPosition'),
      outerPosition: win('outerPosition', { x: 0, y: 0 }),
      outerSize: win('outerSize', { width: 0, height: 0 }),
      scaleFactor: win('scaleFactor', 1),
      startDragging: win('startDragging'),
      setTheme: win('setTheme'),
      onFocusChanged: () => Promise.resolve(() => {}),
    },
    deepLink: { getCurrent: () => Promise.resolve(null), onOpenUrl: () => Promise.resolve(() => {}) },
    autostart: {
      enable: () => Promise.resolve(),
      disable: () => Promise.resolve(),
      isEnabled: () => Promise.resolve(false),
    },
    dialog: {
      open: () => Promise.resolve(null),
      save: () => Promise.resolve(null),
      message: () => Promise.resolve(),
    },
    notification: {
      isPermissionGranted: () => Promise.resolve(false),
      requestPermission: () => Promise.resolve('denied'),
      send: () => Promise.resolve(),
    },
    opener: { openUrl: () => Promise.resolve() },
    convertFileSrc: (path) => `app://localhost/__file/${encodeURIComponent(path)}`,
  };
  window.__TOVELIN__ = shell;
  return {
    shell,
    calls,
    emitted,
    windowCalls,
    handlers: table,
    deliver,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    commands: (name) => calls.filter((c) => c.command === name),
  };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
