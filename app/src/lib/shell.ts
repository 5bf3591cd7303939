// The one object the desktop shell injects into every window of the app's own origin, at document
// start, as `window.__TOVELIN__`. It is the whole contract between the page and the shell: nothing
// else in the page touches engine-specific objects. Outside the shell (a plain browser during
// development) the object is absent, and so is every desktop feature.

export interface TovelinShell {
  label: string; // "main" | "widget" | "detection"
  // Rejects with the native error value: an object {code: string, hint: string|null}, or a plain
  // string (argument errors, unknown command, refused by the capability).
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // Resolves to an unlisten function.
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  // To every window, this one included.
  emit(event: string, payload?: unknown): Promise<void>;
  window: {
    show(): Promise<void>;
    hide(): Promise<void>;
    close(): Promise<void>;
    minimize(): Promise<void>;
    unminimize(): Promise<void>;
    setFocus(): Promise<void>;
    setAlwaysOnTop(onTop: boolean): Promise<void>;
    setSize(size: { width: number; height: number }): Promise<void>; // logical pixels
    setPosition(pos: { x: number; y: number }): Promise<void>; // logical pixels
    outerPosition(): Promise<{ x: number; y: number }>; // physical pixels
    outerSize(): Promise<{ width: number; height: number }>; // physical pixels
    scaleFactor(): Promise<number>;
    startDragging(): Promise<void>;
    setTheme(theme: 'light' | 'dark' | null): Promise<void>;
    onFocusChanged(handler: (focused: boolean) => void): Promise<() => void>;
  };
  deepLink: {
    getCurrent(): Promise<string[] | null>;
    onOpenUrl(handler: (urls: string[]) => void): Promise<() => void>;
  };
  autostart: { enable(): Promise<void>; disable(): Promise<void>; isEnabled(): Promise<boolean> };
  dialog: {
    open(options: {
      multiple?: boolean;
      directory?: boolean;
      title?: string;
      filters?: { name: string; extensions: string[] }[];
    }): Promise<string | string[] | null>;
    save(options: {
      defaultPath?: string;
      title?: string;
      filters?: { name: string; extensions: string[] }[];
    }): Promise<string | null>;
    message(message: string, options?: { title?: string; kind?: 'info' | 'warning' | 'error' }): Promise<void>;
  };
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<'granted' | 'denied'>;
    send(options: { title: string; body?: string }): Promise<void>;
  };
  opener: { openUrl(url: string): Promise<void> };
  // URL (app://localhost/__file/<token>) for a file the user picked in an open dialog during this run.
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __TOVELIN__?: TovelinShell;
  }
}

/** The injected shell object, or undefined outside the shell (and wherever no window exists). */
export function shell(): TovelinShell | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.__TOVELIN__ ?? undefined;
}
