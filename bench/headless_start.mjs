#!/usr/bin/env node
// Start time and memory of the real program, headless, each in a throw-away home:
//
//   start -> CORVANE_URL, existing database   median of several starts over one home
//   start -> CORVANE_URL, first start         median of several starts, each in a new home
//   bare: corvane --version                   the same executable loading its libraries and
//                                             exiting, so the set-up's own share shows
//   CPU to the address                        the time on a CPU of the program's threads when
//                                             the address came, which the machine's load
//                                             changes far less than the wall-clock figures
//   idle RSS / PSS headless                   after the start has settled, with the number of
//                                             shared libraries mapped
//
//   node bench/headless_start.mjs [path/to/corvane] [--runs N]
//
// The machine's load average is printed with the figures: they mean little on a busy machine.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const runsAt = args.indexOf('--runs');
const RUNS = runsAt >= 0 ? Number(args.splice(runsAt, 2)[1]) : 7;
const BIN = path.resolve(args[0] ?? path.join(here, '../build/corvane'));
const URL_TIMEOUT_MS = 15_000;
const EXIT_TIMEOUT_MS = 10_000;
// How long the program is left alone before its memory is read: the work a start posts after
// the address (leftover agents, the runtime check) has ended by then.
const SETTLE_MS = 3_000;

function baseEnv() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // The launch-time runtime download fails at once against a closed loopback port instead of
  // reaching the network.
  for (const name of ['no_proxy', 'NO_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  env.https_proxy = env.HTTPS_PROXY = env.http_proxy = env.HTTP_PROXY = 'http://127.0.0.1:9';
  return env;
}

async function makeHome() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'corvane-bench-'));
  const dirs = {
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { mode: 0o700 });
  return { root, env: { ...baseEnv(), ...dirs } };
}

/** Starts the program; resolves once it printed its address, with the time that took. */
function start(home) {
  return new Promise((resolve, reject) => {
    const began = process.hrtime.bigint();
    const child = spawn(BIN, ['--headless'], { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr = (stderr + chunk).slice(-4096);
    });
    const exited = new Promise((done) => child.on('exit', done));
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no CORVANE_URL within ${URL_TIMEOUT_MS} ms\n${stderr}`));
    }, URL_TIMEOUT_MS);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`corvane exited (${code}) before its address\n${stderr}`));
    });
    lines.on('line', (line) => {
      if (!line.startsWith('CORVANE_URL=')) return;
      clearTimeout(timer);
      const ms = Number(process.hrtime.bigint() - began) / 1e6;
      cpuOf(child.pid).then((cpuMs) => resolve({ ms, cpuMs, child, exited }));
    });
  });
}

async function stop({ child, exited }) {
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), EXIT_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
}

/** CPU time of the live threads (schedstat's nanoseconds; a thread that already ended is missed). */
async function cpuOf(pid) {
  let ns = 0;
  try {
    for (const task of await readdir(`/proc/${pid}/task`)) {
      const text = await readFile(`/proc/${pid}/task/${task}/schedstat`, 'utf8').catch(() => '0');
      ns += Number(text.split(' ')[0]);
    }
  } catch {
    return NaN;
  }
  return ns / 1e6;
}

async function timeStart(home, cpu) {
  const run = await start(home);
  await stop(run);
  cpu?.push(run.cpuMs);
  return run.ms;
}

function timeVersion() {
  return new Promise((resolve, reject) => {
    const began = process.hrtime.bigint();
    const child = spawn(BIN, ['--version'], { env: baseEnv(), stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', () => resolve(Number(process.hrtime.bigint() - began) / 1e6));
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const fmt = (ms) => `${ms.toFixed(1)} ms`;
const spread = (values) => `(min ${fmt(Math.min(...values))}, max ${fmt(Math.max(...values))}, n=${values.length})`;

async function memoryOf(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  let pss = NaN;
  try {
    const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
    pss = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? NaN);
  } catch {
    // Kernels without smaps_rollup: RSS alone.
  }
  const maps = await readFile(`/proc/${pid}/maps`, 'utf8');
  const libraries = new Set();
  for (const line of maps.split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)/.test(path.basename(file))) libraries.add(file);
  }
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile'), pss, libraries: libraries.size };
}

const homes = [];
try {
  console.log(`corvane: ${BIN}`);
  console.log(`load average before: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} (${os.cpus().length} CPUs)`);

  // Interleaved, so that a change of the machine's load touches every figure alike.
  const existing = await makeHome();
  homes.push(existing);
  await timeStart(existing);  // creates its database
  const warm = [];
  const first = [];
  const bare = [];
  const warmCpu = [];
  const firstCpu = [];
  for (let i = 0; i < RUNS; i++) {
    bare.push(await timeVersion());
    warm.push(await timeStart(existing, warmCpu));
    const fresh = await makeHome();
    homes.push(fresh);
    first.push(await timeStart(fresh, firstCpu));
  }
  console.log(`start -> CORVANE_URL, existing database  median ${fmt(median(warm))} ${spread(warm)}  goal < 100 ms`);
  console.log(`start -> CORVANE_URL, first start        median ${fmt(median(first))} ${spread(first)}  goal < 150 ms`);
  console.log(`bare: corvane --version                  median ${fmt(median(bare))} ${spread(bare)}`);
  console.log(`CPU to the address, existing database    median ${fmt(median(warmCpu))}; first start median ${fmt(median(firstCpu))}`);

  const run = await start(existing);
  await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  const mem = await memoryOf(run.child.pid);
  await stop(run);
  const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
  console.log(`idle RSS headless  ${mb(mem.rss)} (anonymous ${mb(mem.anon)}, files ${mb(mem.file)}), PSS ${mb(mem.pss)}, ${mem.libraries} shared libraries  goal < 40 MB`);
  console.log(`load average after: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
} finally {
  for (const home of homes) await rm(home.root, { recursive: true, force: true }).catch(() => undefined);
}
