// Diagnostic logger. Every line goes to the page console; only during a debug session inside the
// shell does it also reach the daily log file (through `append_debug_log`). A debug session starts
// only for an account on the build-time allow-list and lasts until the page unloads. The logger
// never throws.
import { bridge, isDesktop } from './bridge';
import { env } from './env';

let sessionStarted = false;
let hooksInstalled = false;

function lineOf(message: string, extra?: unknown): string {
  if (extra === undefined) return message;
  if (typeof extra === 'string') return `${message} ${extra}`;
  let text: string;
  try {
    text = JSON.stringify(extra) ?? String(extra);
  } catch {
    text = String(extra);
  }
  return `${message} ${text}`;
}

export function debugLog(message: string, extra?: unknown): void {
  const line = lineOf(message, extra);
  try {
    console.info(`[tovelin] ${line}`);
  } catch {
    // a console that throws must not break the caller
  }
  if (sessionStarted && isDesktop()) {
    bridge.appendDebugLog(line).catch(() => {});
  }
}

export function isDebugUser(email: string | null | undefined, allowList: readonly string[] = env.debugEmails): boolean {
  if (!email) return false;
  const normalized = email.trim().toLowerCase();
  if (normalized.length === 0) return false;
  return allowList.some((entry) => entry.trim().toLowerCase() === normalized);
}

export function debugEnabled(): boolean {
  return sessionStarted;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && 'code' in error) return String((error as { code: unknown }).code);
  return String(error);
}

function requestMethod(input: RequestInfo | URL, init?: RequestInit): string {
  if (init?.method) return init.method;
  if (typeof Request !== 'undefined' && input instanceof Request) return input.method;
  return 'GET';
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

function installHooks(): void {
  if (hooksInstalled) return;
  hooksInstalled = true;
  const original = window.fetch.bind(window);
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const method = requestMethod(input, init);
    const url = requestUrl(input);
    debugLog(`fetch → ${method} ${url}`);
    const started = performance.now();
    try {
      const response = await original(input, init);
      debugLog(`fetch ← ${method} ${url} status=${response.status} ${Math.round(performance.now() - started)}ms`);
      return response;
    } catch (e) {
      debugLog(`fetch ✕ ${method} ${url} error=${errorText(e)}`);
      throw e;
    }
  };
  window.addEventListener('unhandledrejection', (event) => {
    debugLog(`unhandledrejection ${errorText(event.reason)}`);
  });
  window.addEventListener('error', (event) => {
    debugLog(`window.error ${event.message}`);
  });
}

export async function enableDebugSession(email: string | null | undefined): Promise<void> {
  if (!isDebugUser(email) || !isDesktop() || sessionStarted) return;
  sessionStarted = true;
  const address = email!.trim();
  try {
    await bridge.appendDebugLog(`debug session bootstrap for ${address}`);
  } catch {
    console.warn('failed_to_start_file_logging');
  }
  try {
    const path = await bridge.openDebugConsole();
    debugLog(`debug session for ${address}`);
    debugLog(`log_file=${path}`);
    debugLog(`origin=${window.location.origin}`);
    debugLog(`href=${window.location.href}`);
    debugLog(`api=${env.apiBaseUrl}`);
    debugLog(`supabase=${env.authUrl}`);
    debugLog(`app_env=${env.appEnv}`);
    debugLog(`userAgent=${navigator.userAgent}`);
    debugLog('http_transport=native-bridge');
  } catch (e) {
    console.warn('failed_to_open_debug_console');
    debugLog(`debug_console_open_failed ${errorText(e)}`);
  }
  installHooks();
}
