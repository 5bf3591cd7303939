#!/usr/bin/env node
// Starts the stand-in of the product service and its auth service in the foreground:
//
//   node tools/service-standin/main.mjs [--ready-file <path>] [--quiet]
//
// Settings come from TOVELIN_STANDIN_* environment variables (README.md beside this file). Once
// both ports listen it prints one JSON line with the addresses (and writes it to the ready file
// when asked); SIGINT or SIGTERM stops it, and so does the end of the process that started it;
// SIGUSR1 and SIGUSR2 take it off the network and back.
import { writeFileSync, renameSync } from 'node:fs';
import { configFromEnv } from './lib/config.mjs';
import { startStandin } from './lib/server.mjs';

const args = process.argv.slice(2);
let readyFile = null;
let quiet = false;
for (let i = 0; i < args.length; i += 1) {
  if (args[i] === '--ready-file' && i + 1 < args.length) readyFile = args[++i];
  else if (args[i] === '--quiet') quiet = true;
  else {
    console.error(`service-standin: unknown argument ${args[i]}`);
    process.exit(2);
  }
}

let standin;
try {
  const config = configFromEnv();
  standin = await startStandin({
    ...config,
    log: quiet ? () => {} : (line) => console.log(`standin: ${line}`),
  });
} catch (err) {
  console.error(`service-standin: ${err.message}`);
  process.exit(1);
}

const ready = JSON.stringify({ ready: true, pid: process.pid, ...standin.describe() });
console.log(ready);
if (readyFile) {
  writeFileSync(`${readyFile}.tmp`, `${ready}\n`);
  renameSync(`${readyFile}.tmp`, readyFile);
}

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await standin.close();
  process.exit(0);
};
// SIGUSR1 takes it off the network (its ports refuse connections, as a service that is down
// would) and SIGUSR2 puts it back, with everything it kept. Off the network nothing else holds
// the process open, so a timer does.
const report = (err) => console.error(`service-standin: ${err.message}`);
let wantOffline = false;
let awake;
process.on('SIGUSR1', () => {
  wantOffline = true;
  awake ??= setInterval(() => {}, 60_000);
  void standin.pause().catch(report);
});
process.on('SIGUSR2', () => {
  wantOffline = false;
  void standin
    .resume()
    .catch(report)
    .finally(() => {
      if (wantOffline) return;
      clearInterval(awake);
      awake = undefined;
    });
});
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
// Whoever started it (scripts/run, with-standin) may die without stopping it: it then stops by
// itself rather than keep the fixed ports taken.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) stop();
}, 1000).unref();
