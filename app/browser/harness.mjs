// What the browser tests of whole screens share: the local stand-in of the product service on
// ports of its own, the page from the development server pointed at it, and Debian's Chromium with
// the stand-in's host names sent to the loopback address. Also the calls a test makes to the
// stand-in directly, to seed users and data as the program would reach them.
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';
import { PASSWORD, standinClient } from '../../tools/service-standin/client.mjs';
import { startStandin } from '../../tools/service-standin/lib/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const appRoot = join(here, '..');
export const CHROMIUM = '/usr/bin/chromium';
/** Debian's Chromium headless, with nothing reaching out on its own. */
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export { PASSWORD };

/** Starts the stand-in, the development server and a browser; `close` stops all three. */
export async function openStandinBrowser(label, { viewport = { width: 1360, height: 900 } } = {}) {
  await stat(CHROMIUM).catch(() => {
    throw new Error(`${CHROMIUM} is missing: install the Debian package chromium`);
  });
  const shots = process.env.TOVELIN_SCREENSHOTS ?? join(tmpdir(), `tovelin-${label}-screens`);
  await mkdir(shots, { recursive: true });
  const pki = await mkdtemp(join(tmpdir(), `tovelin-${label}-pki-`));
  const standin = await startStandin({ authPort: 0, apiPort: 0, pkiDir: pki, stageMs: 50, quiet: true });
  const ca = await readFile(join(pki, 'ca.pem'));
  process.env.VITE_TOVELIN_API_BASE_URL = standin.config.apiBaseUrl;
  process.env.VITE_TOVELIN_AUTH_URL = standin.config.authBaseUrl;
  const vite = await createServer({
    root: appRoot,
    configFile: join(appRoot, 'vite.config.ts'),
    logLevel: 'error',
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
  });
  await vite.listen();
  const origin = `http://127.0.0.1:${vite.httpServer.address().port}`;
  const standInSource = await readFile(join(here, 'standInShell.js'), 'utf8');
  const profile = await mkdtemp(join(tmpdir(), 'tovelin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    ignoreHTTPSErrors: true, // the stand-in's certificate comes from a test authority made on this machine
    args: [
      ...CHROMIUM_FLAGS,
      `--host-resolver-rules=MAP ${standin.config.apiHost} 127.0.0.1, MAP ${standin.config.storageHost} 127.0.0.1`,
    ],
    viewport,
  });
  // The dev server compiles the page's modules on the first load; on a busy machine that alone
  // can take longer than the library's 30 s default.
  context.setDefaultNavigationTimeout(120_000);

  const { control, apiCall, seedUser } = standinClient({
    authBaseUrl: standin.config.authBaseUrl,
    apiBaseUrl: standin.config.apiBaseUrl,
    ca,
  });

  async function close() {
    await context.close();
    await vite.close();
    await standin.close();
    for (const dir of [profile, pki]) await rm(dir, { recursive: true, force: true });
  }

  return { standin, origin, context, ca, standInSource, shots, control, apiCall, seedUser, close };
}
