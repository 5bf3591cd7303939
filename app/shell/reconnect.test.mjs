// The program started while the service cannot be reached, as the start-at-login entry or a
// computer that joins the network late starts it: it shows what it keeps on this computer under
// the offline banner, and once the service answers again it leaves the banner and Home's error
// by itself, with no press.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { launch, uniqueEmail, until, useStandin, WAIT_MS } from './harness.mjs';

const he = {
  offlineBanner: 'מציגים את המידע השמור במחשב. פעולות שדורשות חיבור ימתינו.',
  somethingWrong: 'משהו השתבש.',
};
// The loop asks the service every 5 s while it is idle: the screens follow within a few of those.
const BACK_WITHIN_MS = 15_000;

const scratch = mkdtempSync(join(tmpdir(), 'tovelin-reconnect-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const bodyText = "(document.body?.innerText ?? '').replace(/[\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]/g, '')";
const recentTitles = "[...document.querySelectorAll('.recent-list .recent-row-title')].map((e) => e.textContent)";

test('started while the service is down, the program leaves its offline banner and Home\'s error by itself once the service is back', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('reconnect');
  const token = await standin.seedUser(email);
  const title = 'סקירת הרבעון';
  await standin.seedMeeting(token, { title });
  const home = mkdtempSync(join(scratch, 'home-'));

  // Signed in once while the service answered; the session stays stored on this computer.
  let app = await launch({ home, name: 'signed-in' });
  await app.signIn(email);
  await app.waitForPath('main', '/');
  await app.waitFor('main', `return ${recentTitles}.includes(${JSON.stringify(title)});`, { what: 'the meeting on Home' });
  await app.quit();

  await standin.down();
  app = await launch({ home, name: 'started-offline' });
  await app.waitForPath('main', '/', { timeoutMs: WAIT_MS * 2 });
  await app.waitFor('main', `const t = ${bodyText}; return t.includes(${JSON.stringify(he.offlineBanner)}) && t.includes(${JSON.stringify(he.somethingWrong)});`, {
    what: "the offline banner over Home's error",
    timeoutMs: WAIT_MS * 2,
  });
  await app.snapshot('main', 'started-offline');

  await standin.up();
  const back = Date.now();
  const seen = await until(
    async () => {
      const view = await app.eval('main', `const t = ${bodyText}; return { banner: t.includes(${JSON.stringify(he.offlineBanner)}), error: t.includes(${JSON.stringify(he.somethingWrong)}), titles: ${recentTitles}, path: location.pathname };`);
      return !view.banner && !view.error && view.titles.includes(title) ? view : false;
    },
    'the banner to go and Home to list the meeting, with no press',
    BACK_WITHIN_MS,
  );
  console.log(`# the service back: the banner gone and Home's list shown after ${Date.now() - back} ms`);
  assert.equal(seen.path, '/');
  await app.snapshot('main', 'service-back');
  await app.quit();
});
