// Drives the program itself (the development build with the test hooks) under the test services,
// as a person would: real pointer and key events through xdotool on the test display, with the
// shell's test-control socket used to read the page and the windows for checks. The stand-in of
// the product service is the one scripts/shell-test started for the run.
//
//   const standin = await useStandin();    // standin.down() / standin.up() take it off the network
//   const app = await launch();            // a private HOME and XDG folders, ended after the test
//   await app.signIn(email, password);
//
// Every wait has a bound and names what it waited for when it runs out. Snapshots and the
// program's output land in build-shell/artifacts/<test file>/.
import { execFile, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { PASSWORD, standinClient } from '../../tools/service-standin/client.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
export { PASSWORD };

/** The generous bound of every wait, unless a call names its own. */
export const WAIT_MS = Number(process.env.TOVELIN_SHELL_WAIT_MS ?? 30_000);
const APP_ID = 'app.tovelin';
const DATA_FOLDER = 'Tovelin';

const program = process.env.TOVELIN_SHELL_PROGRAM ?? join(root, 'build-shell', 'src', 'shell', 'tovelin');
const testFile = basename(process.argv[1] ?? 'shell', '.mjs').replace(/\.test$/, '');
/** This test file's artifact folder. */
export const artifacts = join(process.env.TOVELIN_SHELL_ARTIFACTS ?? join(root, 'build-shell', 'artifacts'), testFile);
mkdirSync(artifacts, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
/** The promise's value, or null when it does not settle within ms (the timer never outlives it). */
function within(promise, ms) {
  let timer;
  const late = new Promise((r) => {
    timer = setTimeout(() => r(null), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
const short = (text, n = 160) => {
  const s = String(text).replace(/\s+/g, ' ').trim();
  return s.length > n ? `${s.slice(0, n)}…` : s;
};

// ---------------------------------------------------------------- the stand-in

let standinPromise = null;
// Taken off the network by a test and not put back yet: the next test gets it back.
let standinDown = false;

/** Whether a connection to the loopback port is taken. */
function listening(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    socket.once('connect', () => (socket.destroy(), resolve(true)));
    socket.once('error', () => resolve(false));
  });
}
const anyListening = async (ports) => (await Promise.all(ports.map(listening))).some(Boolean);

/** The stand-in of this run (started by scripts/shell-test). */
export function useStandin() {
  standinPromise ??= (async () => {
    const ready = process.env.TOVELIN_SHELL_STANDIN_READY;
    if (!ready || !existsSync(ready)) {
      throw new Error('no stand-in for this run: run the real-shell tests through scripts/shell-test');
    }
    const info = JSON.parse(readFileSync(ready, 'utf8'));
    const ca = readFileSync(info.ca_file);
    const client = standinClient({ authBaseUrl: info.auth_url, apiBaseUrl: info.api_url, ca });
    const testPath = (path) => (path.startsWith('/') ? path : `/_test/${path}`);
    const ports = [info.auth_url, info.api_url].map((u) => Number(new URL(u).port));
    return {
      info,
      ca,
      authUrl: info.auth_url,
      apiUrl: info.api_url,
      apiCall: client.apiCall,
      seedUser: client.seedUser,
      /** A meeting of the token's user, created through the API and moved to `status`. */
      seedMeeting: async (token, { title, status = 'ready', entity_id = null, source = 'zoom' }) => {
        const m = await client.apiCall(token, 'POST', '/v1/meetings', {
          client_meeting_id: randomUUID(),
          title,
          source,
          recording_mode: 'manual',
          entity_id,
          started_at: new Date().toISOString(),
        });
        if (status !== m.status) await client.checked('POST', `/_test/meetings/${m.id}/status`, { status });
        return m;
      },
      /** POST to a test control ('cut', '/_test/force', ...); its JSON answer. */
      control: (path, body = {}) => client.checked('POST', testPath(path), body),
      /** GET a test control. */
      get: (path) => client.checked('GET', testPath(path)),
      /** The request log (entries after `since` when given). */
      requests: async (since) => (await client.checked('GET', `/_test/requests${since ? `?since=${since}` : ''}`)).requests,
      reset: () => client.checked('POST', '/_test/reset', {}),
      /** A stored object's bytes and the hash the stand-in recorded for it; null when missing. */
      object: async (key) => {
        const res = await fetch(`${info.auth_url}/_test/objects?key=${encodeURIComponent(key)}`);
        if (res.status === 404) return null;
        if (!res.ok) throw new Error(`stand-in object ${key}: ${res.status}`);
        return { bytes: Buffer.from(await res.arrayBuffer()), sha256: res.headers.get('x-sha256') };
      },
      /**
       * Takes the stand-in off the network, as a service that is down: its ports refuse
       * connections until `up()`, and it keeps its users and data meanwhile.
       */
      down: async () => {
        standinDown = true;
        process.kill(info.pid, 'SIGUSR1');
        await until(async () => !(await anyListening(ports)), 'the stand-in to refuse connections');
      },
      /** Puts the stand-in back on the network; answers once both ports take connections again. */
      up: async () => {
        process.kill(info.pid, 'SIGUSR2');
        await until(async () => (await Promise.all(ports.map(listening))).every(Boolean), 'the stand-in to listen again');
        standinDown = false;
      },
      /** Drops the faults still pending (forced answers, delays, cut connections). */
      clearFaults: () => client.checked('DELETE', '/_test/faults'),
      /** A session of a confirmed user (made when missing): {access_token, refresh_token, user}. */
      mintToken: (email, password) => client.checked('POST', '/_test/token', { email, password, confirmed: true }),
      /** A confirmed user with this password; answers its session. */
      createUser: (email, password = PASSWORD) =>
        client.checked('POST', '/_test/token', { email, password, confirmed: true }),
      /** The messages of the test mailbox, oldest first ({email, type} narrow them). */
      mailbox: async ({ email, type } = {}) => {
        const q = new URLSearchParams();
        if (email) q.set('email', email);
        if (type) q.set('type', type);
        return (await client.checked('GET', `/_test/mailbox${q.size ? `?${q}` : ''}`)).messages;
      },
    };
  })();
  return standinPromise;
}

/** Polls `check` until it gives something truthy, and gives that; fails naming `what` after `timeoutMs`. */
export async function until(check, what, timeoutMs = WAIT_MS, stepMs = 150) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`waited ${timeoutMs} ms for ${what}; last ${JSON.stringify(last)}`);
    await sleep(stepMs);
  }
}

/** Runs one step of a scenario; a failure names the step. */
export async function step(name, body) {
  try {
    return await body();
  } catch (e) {
    e.message = `${name}: ${e.message}`;
    throw e;
  }
}

let userCount = 0;
/** An address no other scenario of this run uses. */
export function uniqueEmail(label = 'user') {
  userCount += 1;
  return `${testFile}-${label}-${process.pid}-${Date.now().toString(36)}-${userCount}@example.com`;
}

// ---------------------------------------------------------------- the control socket

function controlClient(path, describeProgram) {
  let next = 1;
  let buffer = '';
  let closedError = null;
  const waiting = new Map();
  const socket = createConnection(path);
  socket.setEncoding('utf8');
  socket.on('data', (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      let answer;
      try {
        answer = JSON.parse(line);
      } catch {
        continue;
      }
      const w = waiting.get(answer.id);
      waiting.delete(answer.id);
      w?.resolve(answer);
    }
  });
  const failAll = (err) => {
    closedError = err;
    for (const w of waiting.values()) w.reject(err);
    waiting.clear();
  };
  socket.on('close', () => failAll(new Error(`the control socket closed (${describeProgram()})`)));
  socket.on('error', (e) => failAll(new Error(`the control socket failed: ${e.message} (${describeProgram()})`)));
  const ready = new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  /** One request; rejects when no answer comes within timeoutMs, naming the request. */
  const request = (req, timeoutMs = WAIT_MS) =>
    new Promise((resolve, reject) => {
      if (closedError) return reject(closedError);
      const id = next++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        const what = req.op === 'eval' ? `eval in "${req.window}" of: ${short(req.script)}` : `${req.op} ${JSON.stringify({ ...req, op: undefined })}`;
        reject(new Error(`no answer within ${timeoutMs} ms to ${what} (${describeProgram()}); ` +
          'a script that awaits a promise which never settles never answers'));
      }, timeoutMs);
      waiting.set(id, {
        resolve: (a) => (clearTimeout(timer), resolve(a)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      socket.write(`${JSON.stringify({ ...req, id })}\n`);
    });
  return { ready, request, close: () => socket.destroy() };
}

// ---------------------------------------------------------------- X input

function xdotool(args, env) {
  return new Promise((resolve, reject) => {
    execFile('xdotool', args, { env, timeout: WAIT_MS }, (err, stdout, stderr) => {
      if (err) reject(new Error(`xdotool ${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

// Per display: a test may start a program on a display of its own with another screen size.
const screens = new Map();
async function screenSize(env) {
  let screen = screens.get(env.DISPLAY);
  if (!screen) {
    const [width, height] = (await xdotool(['getdisplaygeometry'], env)).trim().split(/\s+/).map(Number);
    screen = { width, height };
    screens.set(env.DISPLAY, screen);
  }
  return screen;
}

// Finds an element: a selector, { selector, index } or { text, selector?, exact?, index? } (by its
// visible text, the innermost match, interactive elements first). Sets `e` or answers why not.
const FIND = `
const target = __TARGET__;
const visible = (e) => {
  const r = e.getBoundingClientRect();
  const st = getComputedStyle(e);
  return r.width > 0 && r.height > 0 && st.visibility !== 'hidden' && st.display !== 'none';
};
const norm = (s) => String(s ?? '').replace(/[\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/g, '').replace(/\\s+/g, ' ').trim();
let found = [];
if (typeof target === 'string' || target.text === undefined) {
  found = [...document.querySelectorAll(typeof target === 'string' ? target : target.selector)];
} else {
  const pool = [...document.querySelectorAll(target.selector ?? 'button, a, [role=button], [role=menuitem], [role=tab], [role=option], [role=checkbox], [role=switch], label, input, summary, li, h1, h2, h3, p, span, div')];
  const want = norm(target.text);
  const texts = (e) => [norm(e.innerText ?? e.textContent), norm(e.getAttribute('aria-label')), norm(e.value), norm(e.getAttribute('placeholder'))];
  found = pool.filter((e) => texts(e).some((t) => target.exact === false ? t.includes(want) : t === want));
  found = found.filter((e) => !found.some((o) => o !== e && e.contains(o)));
  const rank = (e) => (e.matches('button, a, input, [role=button], [role=menuitem], [role=tab], [role=option], [role=checkbox], [role=switch], summary') ? 0 : 1);
  found.sort((a, b) => rank(a) - rank(b));
}
found = found.filter(visible);
const e = found[typeof target === 'string' ? 0 : (target.index ?? 0)];
`;

// Scrolls the element found to the middle of the view and answers its centre in page pixels, or
// why it cannot be clicked yet.
const LOCATE = `${FIND}
if (!e) return { missing: true, count: found.length };
e.scrollIntoView({ block: 'center', inline: 'center' });
const r = e.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
const hit = document.elementFromPoint(x, y);
if (hit && hit !== e && !e.contains(hit) && !hit.contains(e) && !(e.labels && [...e.labels].some((l) => l.contains(hit)))) {
  return { covered: (hit.outerHTML ?? '').slice(0, 120) };
}
if (e.disabled) return { disabled: true };
return { x, y, dpr: window.devicePixelRatio, w: innerWidth, h: innerHeight };
`;

const script = (template, target) => template.replace('__TARGET__', JSON.stringify(target));

// ---------------------------------------------------------------- the program

const running = new Set();
const freshHomes = new Set();
let launchCount = 0;

function makeHome(home) {
  let dir = home;
  if (!dir) {
    dir = mkdtempSync(join(tmpdir(), `tovelin-shell-${testFile}-`));
    freshHomes.add(dir);
  }
  for (const d of ['run', 'config', 'data', 'cache', 'tmp']) mkdirSync(join(dir, d), { recursive: true, mode: 0o700 });
  return dir;
}

function programEnv(home, extra) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_|HOME$|TOVELIN_)/.test(k)));
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    TMPDIR: join(home, 'tmp'),
    GDK_BACKEND: 'x11',
    NO_COLOR: '1',
    LANG: env.LANG ?? 'C.UTF-8',
    TOVELIN_LOG: 'tovelin=debug,warn',
  });
  return Object.assign(env, extra ?? {});
}

/**
 * Starts the program with a private HOME and XDG folders (a fresh one unless `home` is given, so a
 * restart can reuse one) and the test-control socket; answers once the main window's page has
 * the shell object. `env` adds or replaces variables; `args` are the program's arguments.
 */
export async function launch({ home, env, args = [], name, waitForPage = true } = {}) {
  if (!existsSync(program)) {
    throw new Error(`${program} is missing: build it through scripts/shell-test (build-shell/)`);
  }
  if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run under scripts/with-test-services');
  launchCount += 1;
  const label = name ?? `program-${launchCount}`;
  const dir = makeHome(home);
  const socketPath = join(dir, `control-${launchCount}.sock`);
  rmSync(socketPath, { force: true });
  const fullEnv = programEnv(dir, { ...env, TOVELIN_TEST_CONTROL: socketPath });
  const logPath = join(artifacts, `${label}.log`);
  let output = '';
  const child = spawn(program, args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const record = (d) => {
    output += d;
    try {
      writeFileSync(logPath, output);
    } catch {
      // the folder went away: the output is still in memory
    }
  };
  child.stdout.setEncoding('utf8').on('data', record);
  child.stderr.setEncoding('utf8').on('data', record);
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  const describe = () =>
    ended()
      ? `the program ended (${child.signalCode ?? `exit ${child.exitCode}`}); its output: ${short(output.slice(-1500), 1500)}`
      : `the program (pid ${child.pid}) is running; log ${logPath}`;

  const paths = {
    home: dir,
    runtime: join(dir, 'run'),
    config: join(dir, 'config'),
    cache: join(dir, 'cache'),
    tmp: join(dir, 'tmp'),
    dataHome: join(dir, 'data'),
    data: join(dir, 'data', DATA_FOLDER),
    database: join(dir, 'data', DATA_FOLDER, 'tovelin.sqlite'),
    webData: join(dir, 'data', APP_ID, 'webview'),
    log: logPath,
  };

  // The control socket: the program opens it early in its start; a program built without the
  // test hooks never does.
  let control = null;
  const deadline = Date.now() + WAIT_MS * 2;
  while (!control) {
    if (ended()) throw new Error(`the program did not start: ${describe()}`);
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the program opened no control socket at ${socketPath} within ${WAIT_MS * 2} ms: ` +
        'is it built with -DTOVELIN_TEST_HOOKS=ON (build-shell/ is; build-dev/ of scripts/run is not)? ' + describe());
    }
    if (existsSync(socketPath)) {
      const c = controlClient(socketPath, describe);
      try {
        await c.ready;
        control = c;
        break;
      } catch {
        c.close();
      }
    }
    await sleep(50);
  }

  const request = async (req, timeoutMs) => {
    if (ended()) throw new Error(`cannot ${req.op}: ${describe()}`);
    return control.request(req, timeoutMs);
  };

  const app = {
    child,
    pid: child.pid,
    paths,
    env: fullEnv,
    label,
    /** The program's output so far. */
    log: () => output,
    exited,
    running: () => !ended(),

    /** Runs script (an async function body) in the window's page; its JSON value. */
    async eval(window, script, { timeoutMs = WAIT_MS } = {}) {
      const a = await request({ op: 'eval', window, script }, timeoutMs);
      if (!a.ok) throw new Error(`eval in "${window}" failed: ${a.error} — script: ${short(script)}`);
      return a.value;
    },

    /** Polls script until it returns a truthy value (answered); `what` names it in the failure. */
    async waitFor(window, script, { timeoutMs = WAIT_MS, what, intervalMs = 100 } = {}) {
      const until = Date.now() + timeoutMs;
      let last;
      let lastError;
      for (;;) {
        if (ended()) throw new Error(`waiting for ${what ?? short(script)} in "${window}": ${describe()}`);
        try {
          last = await app.eval(window, script, { timeoutMs: Math.max(1000, Math.min(WAIT_MS, until - Date.now())) });
          if (last) return last;
          lastError = undefined;
        } catch (e) {
          lastError = e;
        }
        if (Date.now() > until) {
          throw new Error(`waited ${timeoutMs} ms in "${window}" for ${what ?? short(script)}: last value ` +
            `${short(JSON.stringify(last), 300)}${lastError ? `, last error: ${lastError.message}` : ''}`);
        }
        await sleep(intervalMs);
      }
    },

    /** Waits until the window's page shows this path (location.pathname). */
    waitForPath(window, path, opts = {}) {
      const test = path instanceof RegExp ? `new RegExp(${JSON.stringify(path.source)}).test(location.pathname)` : `location.pathname === ${JSON.stringify(path)}`;
      return app.waitFor(window, `return ${test} ? location.pathname : false;`, { what: `the path ${path}`, ...opts });
    },

    /** Waits until the page's visible text holds this text. */
    waitForText(window, text, opts = {}) {
      const bare = "(document.body?.innerText ?? '').replace(/[\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/g, '')";
      return app.waitFor(window, `return ${bare}.includes(${JSON.stringify(text)});`, {
        what: `the text "${text}"`,
        ...opts,
      });
    },

    /** Waits until the window is shown (or, with { visible: false }, hidden); its state. */
    async waitForWindow(window, { visible = true, timeoutMs = WAIT_MS } = {}) {
      const until = Date.now() + timeoutMs;
      let s;
      for (;;) {
        s = await app.state(window);
        if (s.exists && s.visible === visible) return s;
        if (Date.now() > until) throw new Error(`waited ${timeoutMs} ms for "${window}" to be ${visible ? 'shown' : 'hidden'}: ${JSON.stringify(s)}`);
        await sleep(100);
      }
    },

    /** The window's state, with where its page lies on the screen. */
    async state(window) {
      const a = await request({ op: 'state', window });
      if (!a.ok) throw new Error(`state of "${window}" failed: ${a.error}`);
      return a.value;
    },

    /**
     * Clicks an element with the real pointer: a selector, or { text, selector?, exact?, index? }
     * (by its visible text, e.g. { text: 'התחברות' }). Waits until it is there, visible, enabled
     * and not covered; scrolls it into view first.
     */
    async click(window, target, { timeoutMs = WAIT_MS, button = 1 } = {}) {
      // The element must hold still across two reads: a screen still laying itself out would
      // move it between the read and the click.
      const locate = () =>
        app.waitFor(window, `const r = await (async () => {${script(LOCATE, target)}})(); return r.x === undefined ? false : r;`, {
          timeoutMs,
          what: `${JSON.stringify(target)} to be clickable`,
        });
      const until = Date.now() + timeoutMs;
      let place;
      try {
        place = await locate();
        for (;;) {
          await sleep(120);
          const again = await locate();
          if (Math.abs(again.x - place.x) < 1 && Math.abs(again.y - place.y) < 1) break;
          place = again;
          if (Date.now() > until) throw new Error(`${JSON.stringify(target)} kept moving for ${timeoutMs} ms`);
        }
      } catch (e) {
        const why = await app.eval(window, script(LOCATE, target)).catch(() => null);
        throw new Error(`${e.message}${why ? ` (${JSON.stringify(why)})` : ''}`);
      }
      const s = await app.state(window);
      if (s.view_x === undefined) throw new Error(`"${window}" is not on the screen (${JSON.stringify(s)})`);
      const x = Math.round(s.view_x + place.x * place.dpr);
      const y = Math.round(s.view_y + place.y * place.dpr);
      const screen = await screenSize(fullEnv);
      if (x < 0 || y < 0 || x >= screen.width || y >= screen.height) {
        throw new Error(`${JSON.stringify(target)} lies off the ${screen.width}x${screen.height} screen at ${x},${y} ` +
          `("${window}" at ${s.view_x},${s.view_y}, ${s.view_width}x${s.view_height})`);
      }
      await app.focus(window);
      await xdotool(['mousemove', '--sync', String(x), String(y)], fullEnv).catch(() =>
        xdotool(['mousemove', String(x), String(y)], fullEnv),
      );
      if (button) await xdotool(['click', String(button)], fullEnv);
      return { x, y };
    },

    /** Moves the real pointer onto an element (found as for click) and leaves it there. */
    hover(window, target, opts = {}) {
      return app.click(window, target, { ...opts, button: 0 });
    },

    /** Gives the window the keyboard focus (the test display runs no window manager by default). */
    async focus(window) {
      const s = await app.state(window);
      if (!s.xid) throw new Error(`"${window}" has no X window (${JSON.stringify(s)})`);
      await xdotool(['windowfocus', '--sync', String(s.xid)], fullEnv).catch(() =>
        xdotool(['windowfocus', String(s.xid)], fullEnv),
      );
    },

    /** Sends keys (xdotool names: 'Return', 'ctrl+a', 'Escape', ...) to the window. */
    async key(window, keys) {
      await app.focus(window);
      const list = Array.isArray(keys) ? keys : [keys];
      await xdotool(['key', '--clearmodifiers', '--delay', '30', ...list], fullEnv);
    },

    /** Types text (Hebrew or ASCII) into the window's focused element with real key events. */
    async type(window, text) {
      await app.focus(window);
      await xdotool(['type', '--clearmodifiers', '--delay', '25', '--', text], fullEnv);
    },

    /** Clicks a field, clears it, types into it and waits until it holds the text. */
    async fill(window, target, text) {
      const focused = `${script(FIND, target)}\nreturn !!e && document.activeElement === e;`;
      for (let attempt = 0; ; attempt++) {
        await app.click(window, target);
        try {
          await app.waitFor(window, focused, { timeoutMs: 5000, what: `${JSON.stringify(target)} to take the focus` });
          break;
        } catch (e) {
          if (attempt >= 2) throw e;
        }
      }
      await app.key(window, ['ctrl+a', 'BackSpace']);
      if (/^[\x20-\x7e]*$/.test(text)) {
        await app.type(window, text);
      } else {
        // Letters outside the keyboard map (Hebrew) each borrow a spare key code, and on a busy
        // display a letter can be read after the code has moved on: it is lost or comes out as
        // another letter. So each letter is checked in the field, and erased and typed again.
        const changed = (typed) =>
          `${script(FIND, target)}\nconst v = e?.value ?? ''; return v !== ${JSON.stringify(typed)} ? v : false;`;
        let typed = '';
        for (const letter of text) {
          for (let attempt = 1; ; attempt++) {
            await app.type(window, letter);
            const now = await app
              .waitFor(window, changed(typed), { timeoutMs: 1500, what: `the letter "${letter}" in the field` })
              .catch(() => typed);
            if (now === typed + letter) break;
            if (attempt >= 5) throw new Error(`${JSON.stringify(target)} holds "${now}" after typing "${typed}${letter}"`);
            for (let extra = now.length - typed.length; extra > 0; extra--) await app.key(window, 'BackSpace');
          }
          typed += letter;
        }
      }
      await app.waitFor(window, `${script(FIND, target)}\nreturn e?.value === ${JSON.stringify(text)};`, {
        what: `${JSON.stringify(target)} to hold the typed text`,
      });
    },

    /** The value of a field (selector or target as for click). */
    value(window, target) {
      return app.eval(window, `${script(FIND, target)}\nreturn e ? (e.value ?? e.textContent) : null;`);
    },

    /**
     * A PNG of the window's visible page: build-shell/artifacts/<test file>/<name>.png, once its
     * running animations (a dialog fading in) have ended or two seconds have passed.
     */
    async snapshot(window, name) {
      const path = join(artifacts, `${name}.png`);
      await app
        .eval(window, `const all = (document.getAnimations?.() ?? []).filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
          await Promise.race([Promise.allSettled(all.map((a) => a.finished)), new Promise((r) => setTimeout(r, 2000))]);
          return true;`, { timeoutMs: 10_000 })
        .catch(() => {});
      const a = await request({ op: 'snapshot', window, path });
      if (!a.ok) throw new Error(`snapshot of "${window}" failed: ${a.error}`);
      return path;
    },

    /** Asks the window to close, as its title bar's close button would. */
    async close(window) {
      const a = await request({ op: 'close', window });
      if (!a.ok) throw new Error(`close of "${window}" failed: ${a.error}`);
    },
    async tray() {
      const a = await request({ op: 'tray' });
      if (!a.ok) throw new Error(`tray failed: ${a.error}`);
      return a.value;
    },
    /** Chooses the tray menu entry with this id ('open', 'start', 'pause', 'stop', 'quit') as a click would. */
    async trayChoose(item) {
      const a = await request({ op: 'tray_choose', item });
      if (!a.ok) throw new Error(`tray_choose ${item} failed: ${a.error}`);
    },
    /** Emits an event from the native side to every window. */
    async emit(event, payload = null) {
      const a = await request({ op: 'emit', event, payload });
      if (!a.ok) throw new Error(`emit ${event} failed: ${a.error}`);
    },
    /** The next open dialog picks these paths without showing itself. */
    async answerOpenDialog(list) {
      const a = await request({ op: 'answer_open_dialog', paths: list });
      if (!a.ok) throw new Error(`answer_open_dialog failed: ${a.error}`);
    },
    /** The file dialogs on the screen: [{title, folder, xid, x, y, width, height, screen_width, screen_height}]. */
    async fileDialogs() {
      const a = await request({ op: 'file_dialogs' });
      if (!a.ok) throw new Error(`file_dialogs failed: ${a.error}`);
      return a.value;
    },
    /** A PNG of the whole screen, dialogs and tooltips included: build-shell/artifacts/<test file>/<name>.png. */
    async screenSnapshot(name) {
      const path = join(artifacts, `${name}.png`);
      const a = await request({ op: 'screen_snapshot', path });
      if (!a.ok) throw new Error(`screen_snapshot failed: ${a.error}`);
      return path;
    },
    /** Sends keys to an X window by its id (a native dialog, say). */
    async keyToWindow(xid, keys) {
      await xdotool(['windowfocus', '--sync', String(xid)], fullEnv).catch(() => xdotool(['windowfocus', String(xid)], fullEnv));
      await xdotool(['key', '--clearmodifiers', '--delay', '30', ...(Array.isArray(keys) ? keys : [keys])], fullEnv);
    },
    /** The next save dialog answers this path (a folder: the offered name in it; null: cancel). */
    async answerSaveDialog(path) {
      const a = await request({ op: 'answer_save_dialog', path });
      if (!a.ok) throw new Error(`answer_save_dialog failed: ${a.error}`);
    },

    /** Signs in through the sign-in screen, typed and clicked; waits until it leaves /signin. */
    async signIn(email, password = PASSWORD) {
      await app.waitForPath('main', '/signin');
      await app.fill('main', 'input[type=email]', email);
      await app.fill('main', 'input[type=password]', password);
      await app.click('main', { text: 'התחברות', selector: 'button' });
      await app.waitFor('main', `return location.pathname !== '/signin' ? location.pathname : false;`, {
        what: 'the sign-in to leave /signin',
      });
    },

    /**
     * A second start with these arguments (a deep link, say), as the desktop would run it:
     * handed to this running instance. Answers its exit.
     */
    async openSecond(extraArgs) {
      const second = spawn(program, extraArgs, { env: { ...fullEnv, TOVELIN_TEST_CONTROL: '' }, stdio: ['ignore', 'pipe', 'pipe'] });
      let text = '';
      second.stdout.setEncoding('utf8').on('data', (d) => (text += d));
      second.stderr.setEncoding('utf8').on('data', (d) => (text += d));
      const result = await within(
        new Promise((resolve) => second.once('exit', (code, signal) => resolve({ code, signal, output: text }))),
        WAIT_MS,
      );
      if (!result) {
        second.kill('SIGKILL');
        throw new Error(`the second start ${JSON.stringify(extraArgs)} did not end within ${WAIT_MS} ms: ${short(text, 800)}`);
      }
      return result;
    },

    /** Ends the program as the desktop would (SIGTERM); waits for it to exit. */
    async quit({ timeoutMs = WAIT_MS } = {}) {
      if (ended()) return { code: child.exitCode, signal: child.signalCode };
      child.kill('SIGTERM');
      const r = await within(exited, timeoutMs);
      if (!r) {
        child.kill('SIGKILL');
        await exited;
        throw new Error(`the program did not end within ${timeoutMs} ms of SIGTERM; its output: ${short(output.slice(-1500), 1500)}`);
      }
      control.close();
      running.delete(app);
      return r;
    },

    /** Sends a signal (default SIGKILL) and waits for the program to end. */
    async kill(signal = 'SIGKILL') {
      if (!ended()) child.kill(signal);
      const r = await within(exited, WAIT_MS);
      if (!r) {
        child.kill('SIGKILL');
        await exited;
        throw new Error(`the program did not end within ${WAIT_MS} ms of ${signal}`);
      }
      control.close();
      running.delete(app);
      return r;
    },
  };
  running.add(app);

  if (waitForPage) {
    await app.waitFor('main', "return typeof window.__TOVELIN__ === 'object' && document.readyState === 'complete' && !!document.querySelector('#root > *');", {
      timeoutMs: WAIT_MS * 2,
      what: "the main window's page to load",
    });
  }
  return app;
}

// Every program a test started ends with it, passed or failed; what its windows showed last is
// kept beside its log.
afterEach(async () => {
  for (const app of [...running]) {
    if (app.running()) {
      for (const w of ['main', 'widget', 'detection']) {
        try {
          const s = await app.state(w);
          if (s.visible) await app.snapshot(w, `${app.label}-last-${w}`);
        } catch {
          // a window that cannot be shown is no reason to leave the program running
        }
      }
    }
    await app.kill('SIGKILL').catch(() => {});
    running.delete(app);
  }
  // The web view's helper processes may still write for a moment after the program ended.
  for (const dir of freshHomes) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {
      // left in the temporary folder
    }
  }
  freshHomes.clear();
  if (standinDown) await (await standinPromise).up();
});
process.on('exit', () => {
  for (const app of running) app.child.kill('SIGKILL');
});
