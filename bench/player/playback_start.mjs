// How long the meeting's player takes from the press of its play button to the first sound out of
// the speakers, in the desktop program against the stand-in: a finished recording (a tone on the
// microphone channel, written into the data folder by the recorder's own chunk writer and sent by
// the sync loop), its meeting opened, the player loaded (its length shown, the media element
// holding the assembled audio) and left a few seconds, as a person reading the screen would, then
// the play button pressed with a real click. The speakers of the test sound server are recorded
// through their monitor from before the press; the first sample above the silence is the first
// sound. Each round opens the meeting again (a new player and a new copy of the audio); the
// first round is the first play of the program's session. Per round it prints the press to the
// element's `playing` event, to the first sound and to the player's running control, and the
// press to the sound again with a second press on the same player after a pause. Not a test:
// nothing here passes or fails. It runs on the real-shell machinery:
//
//   scripts/shell-test bench/player/playback_start.mjs
//
// TOVELIN_PLAYBACK_BENCH_ROUNDS (5), TOVELIN_PLAYBACK_BENCH_SECONDS (the recording's length, 120),
// TOVELIN_PLAYBACK_BENCH_WAIT_S (how long the loaded player waits for the press, 3). With
// TOVELIN_PLAYBACK_BENCH_GST=1 the web process writes its media pipeline's log (GST_DEBUG, the
// level from GST_DEBUG or 2) to gst.log in the artifacts folder. The figures come out as "result"
// lines, shown by the test runner as comments; scripts/bench reads them from there.
import { execFile } from 'node:child_process';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { artifacts, launch, until, useStandin } from '../../app/shell/harness.mjs';
import { listenToSpeakers } from '../../app/shell/speakers.mjs';
import { fmt, resultLine, seededUser, sleep } from '../window/measure.mjs';

const ROUNDS = Number(process.env.TOVELIN_PLAYBACK_BENCH_ROUNDS ?? 5);
const SECONDS = Number(process.env.TOVELIN_PLAYBACK_BENCH_SECONDS ?? 120);
const WAIT_MS = Number(process.env.TOVELIN_PLAYBACK_BENCH_WAIT_S ?? 3) * 1000;
const GST = process.env.TOVELIN_PLAYBACK_BENCH_GST === '1';
const GOAL_MS = 500;
// A press that brings no sound within this counts as this long.
const HEARD_WITHIN_MS = 30_000;
const PAUSE_LABEL = 'השהה';
const run = promisify(execFile);

const program = process.env.TOVELIN_SHELL_PROGRAM;
if (!program) throw new Error('run through scripts/shell-test (it builds the program and starts the stand-in)');
const fixture = join(dirname(program), '..', '..', 'bench', 'sync', 'tovelin_backlog_fixture');

const goTo = (app, path) =>
  app.eval('main', `history.pushState(null, '', ${JSON.stringify(path)}); dispatchEvent(new PopStateEvent('popstate')); return location.pathname;`);

// The player loaded: its play button and the element holding the whole assembled audio. The page
// notes the moment of each press, of the element's `playing` after it and of the running control.
async function openLoaded(app, meetingId) {
  await goTo(app, '/');
  await app.waitFor('main', "return !document.querySelector('.audio-player');", { what: 'the player gone' });
  await goTo(app, `/meetings/${meetingId}`);
  const duration = await app.waitFor(
    'main',
    `const a = document.querySelector('audio');
     return document.querySelector('.audio-player-play') && a && a.duration > 0 ? a.duration : false;`,
    { what: 'the loaded player', timeoutMs: 120_000, intervalMs: 200 },
  );
  await app.eval(
    'main',
    `const a = document.querySelector('audio');
     const player = document.querySelector('.audio-player');
     const marks = { press: [], playing: [], running: [] };
     window.__playbackMarks = marks;
     player.querySelector('.audio-player-play').addEventListener('pointerdown', () => marks.press.push(Date.now()), true);
     a.addEventListener('playing', () => marks.playing.push(Date.now()));
     let was = false;
     new MutationObserver(() => {
       const b = player.querySelector('.audio-player-play');
       const running = b.getAttribute('aria-label') === ${JSON.stringify(PAUSE_LABEL)} && !b.hasAttribute('aria-busy');
       if (running && !was) marks.running.push(Date.now());
       was = running;
     }).observe(player, { subtree: true, attributes: true, childList: true });
     return true;`,
  );
  return duration;
}

async function pressAndListen(app, speakers) {
  const heard = speakers.next(HEARD_WITHIN_MS);
  const before = Date.now();
  await app.click('main', '.audio-player-play');
  const sound = await heard;
  const marks = await app.waitFor('main', 'const m = window.__playbackMarks; return m.press.length && m.playing.length && m.running.length ? m : false;', {
    what: 'the press, the playing event and the running control',
    timeoutMs: HEARD_WITHIN_MS,
  });
  const press = marks.press.at(-1);
  if (press < before - 5) throw new Error('the press was noted before the click');
  return {
    playing: marks.playing.at(-1) - press,
    running: marks.running.at(-1) - press,
    sound: sound === null ? HEARD_WITHIN_MS : sound.at - press,
  };
}

async function pause(app) {
  await app.click('main', '.audio-player-play');
  await app.waitFor('main', "return document.querySelector('audio').paused;", { what: 'the player paused' });
  await app.eval('main', 'for (const k of Object.keys(window.__playbackMarks)) window.__playbackMarks[k].length = 0; return true;');
}

const standin = await useStandin();
const { email, id: userId } = await seededUser(standin, 'playback', 0);
const app = await launch({ env: GST ? { GST_DEBUG: process.env.GST_DEBUG ?? '2', GST_DEBUG_FILE: join(artifacts, 'gst.log') } : {} });
await app.signIn(email);
const { stdout } = await run(fixture, [app.paths.data, String(SECONDS)], { env: app.env });
const sessionId = JSON.parse(stdout).session_id;
await app.eval('main', `return await window.__TOVELIN__.invoke('claim_recordings', { maker: ${JSON.stringify(userId)} });`);
const meeting = await until(
  async () => (await standin.get('meetings')).meetings.find((m) => m.client_meeting_id === sessionId && m.status === 'ready'),
  `the meeting of the ${SECONDS} s recording to be sent and ready`,
  600_000,
  500,
);

const speakers = listenToSpeakers();
await speakers.ready();
const rounds = [];
for (let round = 0; round < ROUNDS; round++) {
  const load = loadavg()[0];
  const duration = await openLoaded(app, meeting.id);
  await sleep(WAIT_MS);
  const first = await pressAndListen(app, speakers);
  await pause(app);
  await sleep(WAIT_MS);
  const again = await pressAndListen(app, speakers);
  await pause(app);
  rounds.push({ first, again, load });
  console.log(
    `round ${round + 1} (load ${fmt(load)}, ${fmt(duration, 1)} s of audio, pressed ${WAIT_MS / 1000} s after it loaded): ` +
      `press to playing ${first.playing} ms, to sound ${first.sound} ms, to the running control ${first.running} ms; ` +
      `after a pause: to playing ${again.playing} ms, to sound ${again.sound} ms, to the running control ${again.running} ms`,
  );
}
speakers.stop();
await app.quit();

const later = rounds.length > 1 ? rounds.slice(1) : rounds;
console.log(`(a press without sound within ${HEARD_WITHIN_MS / 1000} s counts as ${HEARD_WITHIN_MS} ms)`);
console.log(resultLine('player: press to first sound, first play of the session (ms)', [rounds[0].first.sound], GOAL_MS, 0));
console.log(resultLine('player: press to first sound, meeting opened again (ms)', later.map((r) => r.first.sound), GOAL_MS, 0));
console.log(resultLine('player: press to first sound after a pause (ms)', rounds.map((r) => r.again.sound), GOAL_MS, 0));
console.log(resultLine('player: press to the running control (ms)', rounds.map((r) => r.first.running), '-', 0));
