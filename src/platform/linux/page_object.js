// The page object of the desktop shell: window.__TOVELIN__. Injected at document start into the
// top frame of every page of the app's own origin, before any page script runs.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TOVELIN__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tovelin;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const label = "__TOVELIN_WINDOW_LABEL__";

  // Messages and answers cross as JSON text: the engine's own value transfer does not keep the
  // order of object members, and the order is part of the records the native side sends.
  const call = async (message) => {
    const text = await post(JSON.stringify(message));
    const answer = typeof text === 'string' ? JSON.parse(text) : null;
    if (answer && answer.ok === true) return answer.value;
    throw answer && 'error' in answer ? answer.error : 'the shell gave no answer';
  };
  const op = (name, args) => call({ kind: 'shell', op: name, args: args === undefined ? {} : args });
  const unit = (name, args) => op(name, args).then(() => undefined);

  const eventName = /^[A-Za-z0-9\-\/:_]+$/;
  const listeners = new Map();
  const subscribe = (event, handler) => {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = { handler };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return false;
    for (const entry of Array.from(set)) {
      try {
        entry.handler(payload);
      } catch (error) {
        console.error('[tovelin] event handler failed', event, error);
      }
    }
    return true;
  };

  const fileTokens = new Map();
  const remember = (answer) => {
    for (const [path, token] of answer.tokens || []) fileTokens.set(path, token);
    return answer.selection === undefined ? null : answer.selection;
  };

  const shell = {
    label,
    invoke: (command, args) =>
      call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      if (typeof event !== 'string' || !eventName.test(event)) {
        return Promise.reject('invalid event name: ' + String(event));
      }
      if (typeof handler !== 'function') return Promise.reject('the handler is not a function');
      return Promise.resolve(subscribe(event, handler));
    },
    emit: (event, payload) =>
      call({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload })
        .then(() => undefined),
    window: Object.freeze({
      show: () => unit('window.show'),
      hide: () => unit('window.hide'),
      close: () => unit('window.close'),
      minimize: () => unit('window.minimize'),
      unminimize: () => unit('window.unminimize'),
      setFocus: () => unit('window.setFocus'),
      setAlwaysOnTop: (onTop) => unit('window.setAlwaysOnTop', { onTop: onTop === true }),
      setSize: (size) => unit('window.setSize', { width: size.width, height: size.height }),
      setPosition: (pos) => unit('window.setPosition', { x: pos.x, y: pos.y }),
      outerPosition: () => op('window.outerPosition'),
      outerSize: () => op('window.outerSize'),
      scaleFactor: () => op('window.scaleFactor'),
      startDragging: () => unit('window.startDragging'),
      setTheme: (theme) => unit('window.setTheme', { theme: theme === undefined ? null : theme }),
      onFocusChanged: (handler) => Promise.resolve(subscribe('shell://focus-changed', handler)),
    }),
    deepLink: Object.freeze({
      getCurrent: () => op('deepLink.getCurrent'),
      onOpenUrl: (handler) => Promise.resolve(subscribe('shell://open-url', handler)),
    }),
    autostart: Object.freeze({
      enable: () => unit('autostart.enable'),
      disable: () => unit('autostart.disable'),
      isEnabled: () => op('autostart.isEnabled'),
    }),
    dialog: Object.freeze({
      open: (options) => op('dialog.open', options || {}).then(remember),
      save: (options) => op('dialog.save', options || {}),
      message: (message, options) =>
        unit('dialog.message', Object.assign({}, options || {}, { message: String(message) })),
    }),
    notification: Object.freeze({
      isPermissionGranted: () => op('notification.isPermissionGranted'),
      requestPermission: () => op('notification.requestPermission'),
      send: (options) => unit('notification.send', options || {}),
    }),
    opener: Object.freeze({
      openUrl: (url) => unit('opener.openUrl', { url: String(url) }),
    }),
    convertFileSrc: (path) =>
      'app://localhost/__file/' + (fileTokens.get(String(path)) || 'unknown'),
  };

  Object.defineProperty(window, '__TOVELIN_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__TOVELIN__', { value: Object.freeze(shell), enumerable: true });
})();
