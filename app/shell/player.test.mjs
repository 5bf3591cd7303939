// The meeting's player in the real program: a finished recording (a tone on the microphone
// channel, written into the data folder by the recorder's own chunk writer and sent by the sync
// loop to the stand-in), its meeting opened and its player loaded, then left a while as a person
// reading the screen would before pressing play. What comes out of the test sound server's
// speakers is recorded through their monitor; the page notes every change of the player.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { launch, PASSWORD, step, uniqueEmail, until, useStandin } from './harness.mjs';
import { listenToSpeakers } from './speakers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const run = promisify(execFile);
const he = { play: 'נגן', pause: 'השהה', forward10: 'קדימה 10 שניות', preparing: 'מכינים את ההקלטה לניגון...' };
// How long the loaded player is left before the press.
const LEFT_MS = 12_000;

const goTo = (app, path) =>
  app.eval('main', `history.pushState(null, '', ${JSON.stringify(path)}); dispatchEvent(new PopStateEvent('popstate')); return location.pathname;`);

// The player's look at each change from now on, with the moment of each press on its button.
const WATCH = `
  const player = document.querySelector('.audio-player');
  const button = player.querySelector('.audio-player-play');
  const looks = [];
  const look = () => {
    const b = player.querySelector('.audio-player-play');
    looks.push({
      at: Date.now(),
      busy: player.getAttribute('aria-busy') === 'true',
      note: player.querySelector('.audio-player-note')?.textContent ?? null,
      label: b?.getAttribute('aria-label') ?? null,
      icon: !!b?.querySelector('svg'),
      clock: document.querySelector('audio').currentTime,
    });
  };
  const presses = [];
  button.addEventListener('pointerdown', () => presses.push(Date.now()), true);
  new MutationObserver(look).observe(player, { subtree: true, childList: true, attributes: true, characterData: true });
  look();
  window.__playerWatch = { looks, presses };
  return true;`;

test('a loaded recording left a while sounds at once when played, and the player shows it preparing until it sounds', async () => {
  const standin = await useStandin();
  const email = uniqueEmail('player');
  await standin.seedUser(email);
  const userId = (await standin.mintToken(email, PASSWORD)).user.id;
  const app = await launch();
  await app.signIn(email);

  const fixture = join(root, 'build-shell', 'bench', 'sync', 'tovelin_backlog_fixture');
  const { stdout } = await run(fixture, [app.paths.data, '30'], { env: app.env });
  const sessionId = JSON.parse(stdout).session_id;
  await app.eval('main', `return await window.__TOVELIN__.invoke('claim_recordings', { maker: ${JSON.stringify(userId)} });`);
  const meeting = await until(
    async () => (await standin.get('meetings')).meetings.find((m) => m.client_meeting_id === sessionId && m.status === 'ready'),
    'the recording to be sent and its meeting ready',
    180_000,
    300,
  );

  const speakers = listenToSpeakers();
  try {
    await speakers.ready();
    // Opened once, then again: a new player, with a new copy of the audio, in the same page; the
    // second time moved 10 seconds on before the press.
    for (const opening of ['first opening', 'opened again']) {
      const from = opening === 'first opening' ? 0 : 10;
      await step(opening, async () => {
        await goTo(app, '/');
        await app.waitFor('main', "return !document.querySelector('.audio-player');", { what: 'the player gone' });
        await goTo(app, `/meetings/${meeting.id}`);
        await app.waitFor(
          'main',
          "const a = document.querySelector('audio'); return !!document.querySelector('.audio-player-play') && a && a.duration > 0;",
          { what: 'the loaded player', timeoutMs: 60_000 },
        );
        if (from) {
          await app.click('main', `[aria-label="${he.forward10}"]`);
          await app.waitFor('main', `return document.querySelector('audio').currentTime === ${from};`, { what: `the player at ${from} s` });
        }
        await app.eval('main', WATCH);
        await new Promise((r) => setTimeout(r, LEFT_MS));

        const heard = speakers.next(120_000);
        await app.click('main', '.audio-player-play');
        const sound = await heard;
        assert.ok(sound, 'the recording was heard');
        await app.waitFor(
          'main',
          `const b = document.querySelector('.audio-player-play');
           return b.getAttribute('aria-label') === ${JSON.stringify(he.pause)} && !b.hasAttribute('aria-busy');`,
          { what: 'the running control' },
        );
        await app.snapshot('main', `player-running-${opening.replace(' ', '-')}`);
        const { looks, presses } = await app.eval('main', 'return window.__playerWatch;');
        assert.equal(presses.length, 1);

        // Not the time it sat loaded spent in silence first.
        assert.ok(sound.silentMs < LEFT_MS / 2, `${sound.silentMs} ms of silence after the press, the player loaded ${LEFT_MS} ms before`);

        // From the press the player shows it preparing, never the running control, until the sound.
        const after = looks.filter((l) => l.at >= presses[0]);
        const running = after.find((l) => l.label === he.pause && !l.busy);
        assert.ok(running, JSON.stringify(after));
        const before = after.filter((l) => l.at < running.at);
        assert.ok(before.length > 0 && before.every((l) => l.busy && l.note === he.preparing && !l.icon), JSON.stringify(after));
        assert.ok(running.icon && running.note === null, JSON.stringify(running));
        // it runs from where it was left
        assert.ok(running.clock >= from && running.clock < from + 5, JSON.stringify(running));
        // the page's clock and the recorder's may differ by the recorder's fragment
        assert.ok(running.at >= sound.at - 1000, `the running control ${sound.at - running.at} ms before the first sound`);

        await app.click('main', '.audio-player-play');
        await app.waitFor('main', `return document.querySelector('audio').paused && document.querySelector('.audio-player-play').getAttribute('aria-label') === ${JSON.stringify(he.play)};`, {
          what: 'the player paused',
        });
      });
    }
  } finally {
    speakers.stop();
  }
});
