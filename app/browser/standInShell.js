// Injected at document start, as the desktop shell injects its object. It answers commands from a
// small settings table, records every call and emitted event, and lets the test deliver events.
// `label` and `settings` come from the test through window.name-free arguments of the init script.
// `answers` gives fixed results by command name; the secure auth settings live in a map of their
// own (`secure`, as the native side keeps them apart from plain settings); with `http` set,
// `http_request` is carried out by the page's own fetch; `openUrl` delivers deep links; the meeting
// cache (`meetingCache`, rows by meeting id) keeps what `cache_meetings` writes, as the store does.
(function install(config) {
  const calls = [];
  const emitted = [];
  const listeners = new Map();
  const settings = Object.assign({}, config.settings);
  const secure = {};
  const meetingCache = Object.assign({}, config.meetingCache);
  const answers = Object.assign({}, config.answers);
  const urlHandlers = new Set();
  const deliver = (event, payload) => {
    for (const l of [...(listeners.get(event) || [])]) l(payload);
  };
  const ok = () => Promise.resolve();
  const openUrl = (urls) => {
    for (const h of [...urlHandlers]) h(urls);
  };
  const httpRequest = async ({ method, url, headers, body }) => {
    const response = await fetch(url, { method, headers, body });
    const out = {};
    response.headers.forEach((v, k) => (out[k] = v));
    return { status: response.status, headers: out, body: await response.text() };
  };
  window.__standIn = { calls, emitted, deliver, settings, secure, openUrl, meetingCache };
  window.__TOVELIN__ = {
    label: config.label,
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      if (command === 'get_setting') return Promise.resolve(settings[args.key] ?? null);
      if (command === 'set_setting') {
        settings[args.key] = args.value;
        return Promise.resolve(null);
      }
      if (command === 'get_secure_auth_setting') return Promise.resolve(secure[args.key] ?? null);
      if (command === 'set_secure_auth_setting') {
        secure[args.key] = args.value;
        return Promise.resolve(null);
      }
      if (command === 'delete_secure_auth_setting') {
        delete secure[args.key];
        return Promise.resolve(null);
      }
      if (command === 'http_request' && config.http) return httpRequest(args.request);
      if (command === 'cache_meetings') {
        for (const m of args.meetings) {
          const kept = meetingCache[m.meeting_id];
          meetingCache[m.meeting_id] = kept ? { ...m, local_session_id: kept.local_session_id } : m;
        }
        return Promise.resolve(null);
      }
      if (command === 'cached_meetings') {
        const rows = Object.values(meetingCache).sort((a, b) => String(b.started_at ?? '').localeCompare(String(a.started_at ?? '')));
        return Promise.resolve(rows.slice(0, args.limit ?? 50));
      }
      if (command in answers) return Promise.resolve(answers[command]);
      return Promise.resolve(null);
    },
    listen(event, handler) {
      const set = listeners.get(event) || new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
    emit(event, payload) {
      emitted.push({ event, payload });
      deliver(event, payload);
      return Promise.resolve();
    },
    window: {
      show: ok, hide: ok, close: ok, minimize: ok, unminimize: ok, setFocus: ok,
      setAlwaysOnTop: ok, setSize: ok, setPosition: ok,
      outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
      outerSize: () => Promise.resolve({ width: 1440, height: 900 }),
      scaleFactor: () => Promise.resolve(1),
      startDragging: ok,
      setTheme: (theme) => {
        calls.push({ command: 'window.setTheme', args: theme });
        return ok();
      },
      onFocusChanged: () => Promise.resolve(() => {}),
    },
    deepLink: {
      getCurrent: () => Promise.resolve(null),
      onOpenUrl: (handler) => {
        urlHandlers.add(handler);
        return Promise.resolve(() => urlHandlers.delete(handler));
      },
    },
    autostart: { enable: ok, disable: ok, isEnabled: () => Promise.resolve(true) },
    dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null), message: ok },
    notification: {
      isPermissionGranted: () => Promise.resolve(false),
      requestPermission: () => Promise.resolve('denied'),
      send: ok,
    },
    opener: { openUrl: ok },
    convertFileSrc: (path) => 'app://localhost/__file/' + encodeURIComponent(path),
  };
})
