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
  // Upload buffers carried out with the page's fetch; the import store keeps what it was handed.
  const buffers = new Map();
  const staged = new Map();
  const importedAudio = [];
  const bytesOf = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const putBuffer = async ({ bufferId, url, headers }) => {
    const parts = buffers.get(bufferId);
    if (!parts) return Promise.reject({ code: 'not_found', hint: null });
    buffers.delete(bufferId);
    const response = await fetch(url, { method: 'PUT', headers, body: new Blob(parts) });
    return { status: response.status, headers: {}, body: await response.text() };
  };
  window.__standIn = { calls, emitted, deliver, settings, secure, openUrl, meetingCache, importedAudio, buffers };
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
      if (config.http && command === 'begin_http_upload_buffer') {
        const id = crypto.randomUUID();
        buffers.set(id, []);
        return Promise.resolve(id);
      }
      if (config.http && command === 'append_http_upload_buffer') {
        buffers.get(args.bufferId)?.push(bytesOf(args.dataBase64));
        return Promise.resolve(null);
      }
      if (config.http && command === 'http_put_upload_buffer') return putBuffer(args.request);
      if (config.http && command === 'discard_http_upload_buffer') {
        buffers.delete(args.bufferId);
        return Promise.resolve(null);
      }
      if (command === 'begin_import_audio_store') {
        const id = crypto.randomUUID();
        staged.set(id, []);
        return Promise.resolve(id);
      }
      if (command === 'append_import_audio_store') {
        staged.get(args.stagingId)?.push(bytesOf(args.dataBase64));
        return Promise.resolve(null);
      }
      if (command === 'finish_import_audio_store') {
        const parts = staged.get(args.stagingId) || [];
        staged.delete(args.stagingId);
        const head = parts[0] || new Uint8Array(0);
        importedAudio.push({
          meetingId: args.meetingId,
          title: args.title,
          durationMs: args.durationMs,
          bytes: parts.reduce((n, p) => n + p.length, 0),
          riff: String.fromCharCode(...head.subarray(0, 4)),
          sampleRate: head.length >= 28 ? new DataView(head.buffer, head.byteOffset).getUint32(24, true) : 0,
          channels: head.length >= 24 ? new DataView(head.buffer, head.byteOffset).getUint16(22, true) : 0,
        });
        return Promise.resolve(null);
      }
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
    dialog: {
      open: () => (config.dialogFails ? Promise.reject(new Error('no file dialog')) : Promise.resolve(null)),
      save: () => Promise.resolve(null),
      message: ok,
    },
    notification: {
      isPermissionGranted: () => Promise.resolve(false),
      requestPermission: () => Promise.resolve('denied'),
      send: ok,
    },
    opener: { openUrl: ok },
    convertFileSrc: (path) => 'app://localhost/__file/' + encodeURIComponent(path),
  };
})
