// The shell's test page: records what the page sees, for the end-to-end tests.
window.__testPage = { loaded: true, events: [], label: window.__TOVELIN__ ? window.__TOVELIN__.label : null };
if (window.__TOVELIN__) {
  for (const name of ['tovelin://test-event', 'tovelin://second-instance', 'tovelin://tray-start-recording',
                      'tovelin://tray-pause-recording', 'tovelin://tray-stop-recording',
                      'tovelin://tray-quit-requested', 'tovelin://from-page']) {
    window.__TOVELIN__.listen(name, (payload) => window.__testPage.events.push({ name, payload }));
  }
  window.__TOVELIN__.deepLink.onOpenUrl((urls) => window.__testPage.events.push({ name: 'open-url', payload: urls }));
}
