// The real-shell driver itself: real input lands where the page shows the element, in Hebrew
// too, and a call that cannot be answered fails within its bound instead of hanging.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { launch } from './harness.mjs';

// A probe outside the app's own tree: a button that records the clicks it gets and a field.
const PROBE = `
document.getElementById('driver-probe')?.remove();
const box = document.createElement('div');
box.id = 'driver-probe';
box.style.cssText = 'position:fixed;inset-inline-start:40px;bottom:40px;z-index:2147483647;background:#fff;padding:8px';
box.innerHTML = '<button id="probe-button" style="width:120px;height:40px">probe</button> <input id="probe-input" dir="rtl">';
document.body.appendChild(box);
window.__probeClicks = [];
box.querySelector('button').addEventListener('click', (ev) => {
  const r = ev.target.getBoundingClientRect();
  window.__probeClicks.push({ trusted: ev.isTrusted, dx: ev.clientX - (r.left + r.width / 2), dy: ev.clientY - (r.top + r.height / 2) });
});
return true;
`;

test('the driver clicks and types with real input, and fails loudly instead of hanging', async () => {
  const app = await launch();
  assert.equal(await app.eval('main', 'return 6 * 7;'), 42);
  assert.deepEqual(await app.eval('main', "return { label: window.__TOVELIN__.label };"), { label: 'main' });
  await assert.rejects(app.eval('main', "throw new Error('probe failure');"), /probe failure/);
  await assert.rejects(app.eval('nowhere', 'return 1;'), /no such window/);

  // A page that never settles is reported within the bound, naming what was asked. The promise is
  // kept reachable: one the engine collects is reported by WebKit as unreachable instead.
  const started = Date.now();
  await assert.rejects(
    app.eval('main', 'window.__never = new Promise(() => {}); await window.__never;', { timeoutMs: 1500 }),
    /no answer within 1500 ms to eval in "main"/,
  );
  assert.ok(Date.now() - started < 10_000);
  await assert.rejects(
    app.waitFor('main', 'return false;', { timeoutMs: 800, what: 'something that never comes' }),
    /waited 800 ms in "main" for something that never comes/,
  );

  await app.eval('main', PROBE);
  await app.click('main', '#probe-button');
  const clicks = await app.waitFor('main', 'return window.__probeClicks.length ? window.__probeClicks : false;', { what: 'the probe click' });
  assert.equal(clicks.length, 1);
  assert.equal(clicks[0].trusted, true, 'a real pointer event');
  assert.ok(Math.abs(clicks[0].dx) <= 2 && Math.abs(clicks[0].dy) <= 2, `the click landed at the centre: ${JSON.stringify(clicks[0])}`);

  await app.click('main', { text: 'probe' });
  await app.waitFor('main', 'return window.__probeClicks.length === 2;', { what: 'the click found by text' });

  await app.fill('main', '#probe-input', 'שלום abc 123');
  assert.equal(await app.value('main', '#probe-input'), 'שלום abc 123');

  const png = await app.snapshot('main', 'probe');
  assert.deepEqual([...readFileSync(png).subarray(1, 4)], [...Buffer.from('PNG')]);

  const state = await app.state('main');
  assert.equal(state.visible, true);
  assert.ok(state.view_width > 0 && state.view_height > 0 && state.xid > 0, JSON.stringify(state));

  await app.kill();
  await assert.rejects(app.eval('main', 'return 1;'), /the program ended/);
});
