// The program when the web process behind its three windows ends: the windows stay as they were
// and their pages come back on one new web process, the main one signed in on the meeting it
// showed. Driven with real clicks and keys; the page and /proc are read only for the checks.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';
import { launch, uniqueEmail, useStandin } from './harness.mjs';

// The live web processes among the descendants of pid (the kernel keeps 15 bytes of the name).
function webProcesses(pid) {
  const procs = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(')');
    const [state, ppid] = stat.slice(close + 2).split(' ');
    procs.set(Number(name), { comm: stat.slice(stat.indexOf('(') + 1, close), state, ppid: Number(ppid) });
  }
  const under = (p) => {
    for (let up = procs.get(p)?.ppid; up > 1; up = procs.get(up)?.ppid) if (up === pid) return true;
    return false;
  };
  return [...procs].filter(([p, s]) => s.comm === 'WebKitWebProces' && s.state !== 'Z' && under(p)).map(([p]) => p);
}

const windows = ['main', 'widget', 'detection'];
const kept = ({ exists, visible, focused, always_on_top, x, y, width, height }) => ({ exists, visible, focused, always_on_top, x, y, width, height });

test('after its web process ends, twice, the program comes back on one web process, signed in on the meeting it showed', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('crash');
  const token = await standin.seedUser(email);
  const title = 'פגישת צוות שבועית';
  const meeting = await standin.seedMeeting(token, { title });

  const app = await launch();
  await app.signIn(email);
  await app.click('main', { text: 'פגישות', selector: 'nav a, nav button' });
  await app.click('main', { text: title, selector: '.meetings-title' });
  await app.waitForPath('main', `/meetings/${meeting.id}`);
  await app.waitFor('main', "return !!document.querySelector('.output-body');", { what: 'the summaries' });
  await app.focus('main');
  const before = {};
  for (const w of windows) before[w] = kept(await app.state(w));
  assert.equal(before.main.visible, true);
  await app.snapshot('main', 'before-crash');

  for (const crash of [1, 2]) {
    const [old, ...others] = webProcesses(app.pid);
    assert.ok(old && others.length === 0, `crash ${crash}: one web process serves the three windows`);
    process.kill(old, 'SIGKILL');
    await app.waitFor('main', "return !!document.querySelector('.output-body');", { what: `the summaries again after crash ${crash}` });
    for (const w of windows) {
      await app.waitFor(w, `return window.__TOVELIN__?.label === ${JSON.stringify(w)} && document.readyState === 'complete';`, {
        what: `the ${w} page back after crash ${crash}`,
      });
    }
    const now = webProcesses(app.pid);
    assert.equal(now.length, 1, `crash ${crash}: the three pages share one new web process`);
    assert.notEqual(now[0], old);
    assert.equal(await app.eval('main', 'return location.pathname;'), `/meetings/${meeting.id}`);
    await app.waitForText('main', title);
    for (const w of windows) assert.deepEqual(kept(await app.state(w)), before[w], `crash ${crash}: the ${w} window as it was`);
    await app.snapshot('main', `after-crash-${crash}`);

    // The tray's events reach the new page: its start dialog opens, and Escape closes it.
    await app.trayChoose('start');
    await app.waitFor('main', "return !!document.querySelector('[role=dialog] input');", { what: 'the start dialog' });
    await app.key('main', 'Escape');
    await app.waitFor('main', "return !document.querySelector('[role=dialog]');", { what: 'the start dialog closed' });
  }
  // An end the engine left unreported while the pages loaded is found by the shell, and rebuilt too.
  const log = app.log();
  const unreported = log.match(/reason=vanished/g)?.length ?? 0;
  assert.equal(log.match(/web_views_rebuilt/g)?.length, 2 + unreported, 'one rebuild for each end');
});
