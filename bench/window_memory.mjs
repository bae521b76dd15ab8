#!/usr/bin/env node
// The window's memory at idle: the proportional set size (PSS) of all its processes (corvane,
// WebKitWebProcess, WebKitNetworkProcess) under Xvfb, with a project open and one session of
// N messages shown in its chat. Each size is measured in a throw-away home of its own.
// The figure held to the goal counts each page only among the window's own processes, as on a
// machine where nothing else runs: PSS alone would also divide the window's libraries with every
// X server, compiler or WebKit program that happens to map them (it needs root, for the page frames).
//
//   node bench/window_memory.mjs [--bin build/corvane[,OTHER...]] [--messages 50,2000] [--runs 3] [--shots DIR] [--maps]
//
// Several programs (a before and an after) are measured interleaved, run by run, so that a
// change in the machine's state meets them alike.
// --maps also prints where each process's PSS lies (anonymous memory, each library and file) and
// how much of each is the process's alone, and the window's largest holders as if alone, in all
// and per process kind.
// The file pages a process maps depend on how the page cache holds the file: this kernel maps a
// large cached page whole when one part of it is touched, and a library read whole (copied, or
// scanned by strings or objdump) sits there in 2 MB pages. The line names how much the window's
// processes mapped as 2 MB pages (summed over them): that much of the figure follows the
// machine's history rather than the window.
//
// The session is stored through the headless program first (its page, in Chromium), then the
// real window starts on that home and the session is opened with the keyboard, as a user would:
// Ctrl+K, Tab to the session, Enter. The figure is the median of the runs; each run's figure is
// the median of a few samples taken once the processes' memory has settled.

import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, open, readFile, readdir, rm, symlink, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { runtimeCacheDir } from '../tests/peers/runtime-cache.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, '../tests/e2e/package.json'))('playwright-core');

const GOAL_MB = 250;
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const SCREEN = { width: 1280, height: 900 };
// Memory counts as settled when the total moved less than this over each of a few intervals.
const SETTLED_KB = 1024;
const SAMPLE_MS = 500;
// A busy machine can hold the page's work for a second or two: one quiet interval is not enough.
const QUIET_INTERVALS = 6;
// Idle, for the figure itself, is 12 s of quiet: the page's script heap is collected some 10 s
// after it goes idle, and a shorter wait measures the page before that.
const IDLE_INTERVALS = 24;
const SETTLE_LIMIT_MS = 60_000;
const SAMPLES = 5;

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const BINS = option('bin', path.join(here, '../build/corvane')).split(',').map((b) => path.resolve(b));
const COUNTS = option('messages', '50,2000').split(',').map(Number);
const RUNS = Number(option('runs', '3'));
const SHOTS = option('shots', path.join(here, '../build/bench'));
const MAPS = process.argv.includes('--maps');

const mb = (kb) => (kb / 1024).toFixed(1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function sandbox() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'corvane-window-memory-'));
  const dirs = {
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { mode: 0o700 });
  // The agent runtime the e2e suites keep: the window starts as a user's does, with it in place.
  await mkdir(path.join(dirs.HOME, '.corvane'), { recursive: true });
  await symlink(runtimeCacheDir(), path.join(dirs.HOME, '.corvane', 'sidecars'));
  const project = path.join(root, 'project');
  await mkdir(path.join(project, 'src'), { recursive: true });
  await writeFile(path.join(project, 'src', 'main.ts'), 'export const answer = 42;\n');
  const env = { ...process.env, ...dirs, NO_AT_BRIDGE: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // The agent runtime's download at start stays off the network.
  for (const name of ['no_proxy', 'NO_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  env.https_proxy = env.HTTPS_PROXY = env.http_proxy = env.HTTP_PROXY = 'http://127.0.0.1:9';
  // The window's own page is on loopback, which the web view would otherwise send to that proxy.
  env.no_proxy = env.NO_PROXY = '127.0.0.1,localhost';
  return { root, env, project };
}

function start(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (s) => (stderr = (stderr + s).slice(-8192)));
  const exited = new Promise((r) => child.on('exit', r));
  return { child, exited, stderr: () => stderr };
}

async function stop(proc) {
  if (proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 10_000);
  await proc.exited;
  clearTimeout(timer);
}

function urlOf(proc) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.child.stdout });
    const timer = setTimeout(() => reject(new Error(`no CORVANE_URL within 30 s\n${proc.stderr()}`)), 30_000);
    lines.on('line', (line) => {
      const m = /^CORVANE_URL=(\S+)$/.exec(line.trim());
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.exited.then(() => reject(new Error(`corvane exited before its URL\n${proc.stderr()}`)));
  });
}

/** In the page: stores `count` messages in session `id`, answers with Markdown as agents write it. */
const seedInPage = async ({ id, count }) => {
  const key = new URLSearchParams(location.search).get('w');
  const ws = new WebSocket(`ws://${location.host}/ipc${key ? `?w=${key}` : ''}`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('the page could not open /ipc'));
  });
  let next = 1_000_000;
  const waiting = new Map();
  ws.onmessage = (m) => {
    const frame = JSON.parse(m.data);
    waiting.get(frame.id)?.(frame);
    waiting.delete(frame.id);
  };
  const call = (cmd, args) =>
    new Promise((resolve) => {
      const n = next++;
      waiting.set(n, resolve);
      ws.send(JSON.stringify({ id: n, cmd, args }));
    });
  const fence = (i) =>
    ['```ts', `export function step${i}(items: number[]): number {`, '  let total = 0;', '  for (const x of items) total += x * 2;', '  return total;', '}', '```'].join('\n');
  const answer = (i) =>
    [
      `第 ${i} 步已完成。我先读了 \`src/main.ts\`，然后改了 **两处**：`,
      '',
      '- 把常量移到模块顶部，方便测试引用；',
      '- 给导出的函数补上类型。',
      '',
      i % 5 === 1 ? fence(i) : '接下来可以运行测试，确认行为没有变化。',
    ].join('\n');
  const base = Date.now() - count * 1000;
  const waits = [];
  try {
    for (let i = 0; i < count; i++) {
      const role = i % 2 === 0 ? 'user' : 'assistant';
      const content = role === 'user' ? `请继续第 ${i} 步：检查 main.ts 并说明改动。` : answer(i);
      const message = { id: crypto.randomUUID(), sessionId: id, role, content, tokensUsed: 0, createdAt: new Date(base + i * 1000).toISOString(), model: null, durationMs: null, timing: null, usage: null, blocks: null };
      waits.push(call('chat_save_message', { message }));
      if (waits.length >= 200) {
        const r = await Promise.all(waits.splice(0));
        if (r.some((x) => !x.ok)) return r.find((x) => !x.ok);
      }
    }
    const r = await Promise.all(waits);
    return r.find((x) => !x.ok) ?? { ok: true };
  } finally {
    ws.close();
  }
};

/**
 * Opens the project and stores its session's messages through the headless program; answers
 * how many Tab presses lead from the session search to the session in a fresh page.
 */
async function prepare(bin, box, count) {
  const proc = start(bin, ['--headless'], box.env);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  try {
    const url = await urlOf(proc);
    const page = await browser.newPage({ viewport: SCREEN });
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector('[data-testid="runtime-overlay"]') === null, null, { timeout: 60_000 });
    await page.fill('[data-testid="project-path"]', box.project);
    await page.click('[data-testid="project-open"]');
    await page.waitForFunction(() => (document.querySelector('[data-testid="chat-view"]')?.dataset.session ?? '') !== '', null, { timeout: 30_000 });
    const id = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]').dataset.session);
    const seeded = await page.evaluate(`(${seedInPage})(${JSON.stringify({ id, count })})`);
    if (!seeded.ok) throw new Error(`storing the messages answered ${JSON.stringify(seeded)}`);
    await page.evaluate(() => (location.hash = '#/'));
    await page.reload();
    await page.waitForSelector('[data-testid="session-link"]');
    await page.keyboard.press('Control+K');
    let tabs = 0;
    for (; tabs < 40; tabs++) {
      const on = await page.evaluate((sid) => document.activeElement?.closest('[data-testid="session-row"]')?.dataset.id === sid && document.activeElement.matches('[data-testid="session-link"]'), id);
      if (on) break;
      await page.keyboard.press('Tab');
    }
    if (tabs === 40) throw new Error('no Tab from the session search reaches the session');
    return { id, tabs };
  } finally {
    await browser.close();
    await stop(proc);
  }
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let text = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (s) => {
      text += s;
      if (text.includes('\n')) resolve({ child, display: `:${text.trim()}` });
    });
    child.on('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
}

function x11(display, ...args) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [path.join(here, 'x11_input.py'), ...args], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (s) => (err += s));
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`x11_input ${args[0]}: ${err.trim()}`))));
  });
}

/** The processes of the window: corvane and what it started (WebKit's), with their names. */
async function windowProcesses(rootPid) {
  const parent = new Map();
  const name = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => null);
    if (stat === null) continue;
    const close = stat.lastIndexOf(')');
    name.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
    parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
  }
  const within = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === rootPid) return true;
    return false;
  };
  return [...name.keys()].filter(within).map((pid) => ({ pid, name: name.get(pid) }));
}

const GROUPS = [
  ['corvane', (n) => n === 'corvane'],
  ['WebKitWebProcess', (n) => n.startsWith('WebKitWebProces')],
  ['WebKitNetworkProcess', (n) => n.startsWith('WebKitNetworkP')],
];

const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);

/**
 * PSS in KiB of each of the window's process kinds; with `kind` 'own', the pages no other process
 * maps instead (private clean + dirty), with 'anonymous' the memory no file backs. PSS splits a
 * library's pages among every process on the machine that maps them, so another WebKit program
 * running beside the bench lowers it, and the private figure with it. Both also count the
 * neighbours of each code page run that the kernel maps from the page cache; anonymous memory
 * (heaps, the script engine's) moves with neither.
 */
async function pss(rootPid, kind = 'pss') {
  const sizes = Object.fromEntries(GROUPS.map(([g]) => [g, 0]));
  for (const { pid, name } of await windowProcesses(rootPid)) {
    // The program itself counts as corvane whatever its file is called (a copy of an older build).
    const group = pid === rootPid ? GROUPS[0] : GROUPS.find(([, match]) => match(name));
    if (!group) continue;
    const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
    sizes[group[0]] +=
      kind === 'own' ? field(rollup, 'Private_Clean') + field(rollup, 'Private_Dirty') : kind === 'anonymous' ? field(rollup, 'Anonymous') : field(rollup, 'Pss');
  }
  return sizes;
}

/** The largest PSS holders of each of the window's processes, as lines of text. */
async function mapsReport(rootPid) {
  const lines = [];
  for (const { pid, name } of await windowProcesses(rootPid)) {
    if (pid !== rootPid && !GROUPS.some(([, match]) => match(name))) continue;
    const smaps = await readFile(`/proc/${pid}/smaps`, 'utf8').catch(() => '');
    // Per holder: PSS, then the part of it that is this process's alone (relocated data, heap).
    const by = new Map();
    let holder = '';
    for (const line of smaps.split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) holder = head[1] === '' ? '[anonymous]' : path.basename(head[1]);
      const kb = /^(Pss|Private_Clean|Private_Dirty):\s+(\d+) kB/.exec(line);
      if (!kb) continue;
      const sums = by.get(holder) ?? { pss: 0, own: 0 };
      sums[kb[1] === 'Pss' ? 'pss' : 'own'] += Number(kb[2]);
      by.set(holder, sums);
    }
    const top = [...by].sort((a, b) => b[1].pss - a[1].pss).slice(0, 10);
    lines.push(`  ${name} ${pid} (PSS/private MB): ${top.map(([k, v]) => `${k} ${mb(v.pss)}/${mb(v.own)}`).join(', ')}`);
  }
  return lines.join('\n');
}

const total = (s) => Object.values(s).reduce((a, b) => a + b, 0);

// The libraries whose pages other programs on the machine are most likely to map as well (Mesa's
// LLVM, which an X server's GL loads too; another WebKit program), named beside the figure with
// who maps them.
const HEAVY = [/^libLLVM/, /^libwebkit2gtk/, /^libjavascriptcoregtk/];
const isHeavy = ([name, lib]) => HEAVY.some((re) => re.test(name)) && lib.alone >= 512;
const PAGE_KB = 4;

/** The mappings of a process: their address range, file, and sizes in KiB. */
async function mappings(pid) {
  const smaps = await readFile(`/proc/${pid}/smaps`, 'utf8').catch(() => '');
  const all = [];
  let now = null;
  for (const line of smaps.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ (\S+) (\d+)\s*(.*)$/.exec(line);
    if (head) {
      // The file by its device and inode too: another program may map it under another name.
      now = { start: parseInt(head[1], 16), end: parseInt(head[2], 16), inode: ` ${head[3]} ${head[4]} `, file: head[5], pss: 0, shared: 0, hugeKb: 0 };
      all.push(now);
      continue;
    }
    const kb = /^(Pss|Shared_Clean|Shared_Dirty|FilePmdMapped):\s+(\d+) kB/.exec(line);
    if (kb && now) now[kb[1] === 'Pss' ? 'pss' : kb[1] === 'FilePmdMapped' ? 'hugeKb' : 'shared'] += Number(kb[2]);
  }
  return all;
}

/** The page frames a process has in RAM in `range` (from its pagemap, which names them to root). */
async function frames(handle, { start, end }) {
  const pages = (end - start) / (PAGE_KB * 1024);
  const buffer = Buffer.alloc(pages * 8);
  const { bytesRead } = await handle.read(buffer, 0, buffer.length, (start / (PAGE_KB * 1024)) * 8);
  const found = [];
  for (let at = 0; at + 8 <= bytesRead; at += 8) {
    const high = buffer.readUInt32LE(at + 4);
    if (!(high & 0x80000000)) continue;
    const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(at);
    // The kernel hides the frames from all but root: every page would look like one.
    if (frame === 0) throw new Error('the page frames of the window\'s processes are readable only by root');
    found.push(frame);
  }
  return found;
}

/**
 * The window's memory as if it ran alone on the machine: PSS divides each page among every
 * process that maps it, so a compiler or another WebKit program running beside the window takes
 * a part of the window's libraries off its figure. Here a page counts only among the window's
 * own processes (from the page frames in their pagemaps). Answers that figure per process kind
 * beside the PSS, the share of each heavy library, and the other processes that map those.
 */
async function sharing(rootPid) {
  const procs = [];
  for (const { pid, name } of await windowProcesses(rootPid)) {
    const group = pid === rootPid ? GROUPS[0] : GROUPS.find(([, match]) => match(name));
    if (group) procs.push({ pid, group: group[0], maps: await mappings(pid) });
  }
  // Each mapping that holds pages another process maps too, with its frames; window-wide, how
  // many of the window's mappings hold each frame.
  const holders = new Map();
  for (const proc of procs) {
    const handle = await open(`/proc/${proc.pid}/pagemap`, 'r').catch(() => null);
    if (!handle) continue;
    try {
      for (const m of proc.maps) {
        if (m.shared === 0 || m.file === '[vsyscall]') continue;
        m.frames = await frames(handle, m).catch((error) => {
          if (/only by root/.test(error.message)) throw error;
          return null;  // the process went away, or a range the kernel does not page (vsyscall)
        });
        for (const f of m.frames ?? []) holders.set(f, (holders.get(f) ?? 0) + 1);
      }
    } finally {
      await handle.close();
    }
  }
  const alone = Object.fromEntries(GROUPS.map(([g]) => [g, 0]));
  const pss = Object.fromEntries(GROUPS.map(([g]) => [g, 0]));
  const libraries = new Map();
  // Per process kind: each holder's share as if alone, and the file pages the kernel mapped in
  // 2 MB units (a whole huge page of the page cache for any one page touched in it).
  const holdersOf = Object.fromEntries(GROUPS.map(([g]) => [g, new Map()]));
  const hugeKb = Object.fromEntries(GROUPS.map(([g]) => [g, 0]));
  for (const proc of procs) {
    for (const m of proc.maps) {
      const own = m.frames ? m.frames.reduce((sum, f) => sum + PAGE_KB / holders.get(f), 0) : m.pss;
      alone[proc.group] += own;
      pss[proc.group] += m.pss;
      hugeKb[proc.group] += m.hugeKb;
      const base = m.file === '' ? '[anonymous]' : path.basename(m.file);
      holdersOf[proc.group].set(base, (holdersOf[proc.group].get(base) ?? 0) + own);
      const lib = libraries.get(base) ?? { inode: m.inode, alone: 0, pss: 0, others: new Map() };
      lib.alone += own;
      lib.pss += m.pss;
      libraries.set(base, lib);
    }
  }
  // Who else maps the heavy ones: by program name, how many processes.
  const heavy = [...libraries].filter(isHeavy).map(([, lib]) => lib);
  const window = new Set(procs.map((p) => p.pid));
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry) || window.has(Number(entry))) continue;
    const maps = await readFile(`/proc/${entry}/maps`, 'utf8').catch(() => '');
    const comm = (await readFile(`/proc/${entry}/comm`, 'utf8').catch(() => '?')).trim();
    for (const lib of heavy) if (maps.includes(lib.inode)) lib.others.set(comm, (lib.others.get(comm) ?? 0) + 1);
  }
  return { alone, pss, libraries, holdersOf, hugeKb };
}

/** Each process kind's largest holders as if alone, as lines of text. */
function holdersText(shared) {
  return GROUPS.map(([g]) => {
    const top = [...shared.holdersOf[g]].sort((a, b) => b[1] - a[1]).slice(0, 12);
    return `  ${g} ${mb(shared.alone[g])} MB as if alone (file pages mapped as 2 MB pages ${mb(shared.hugeKb[g])}): ${top.map(([name, kb]) => `${name} ${mb(kb)}`).join(', ')}`;
  }).join('\n');
}

/** The heavy libraries' shares as text: what the other processes take off each, and who they are. */
function sharingText(shared) {
  const all = [...shared.libraries];
  const heavy = all.filter(isHeavy).map(([name, lib]) => {
    const who = [...lib.others].sort((a, b) => b[1] - a[1]).map(([comm, n]) => `${comm} ${n}`).join(', ');
    return `${name} ${mb(lib.alone)} alone / ${mb(lib.pss)} PSS (${who ? `also mapped by ${who}` : 'mapped by no other process'})`;
  });
  // Where else the difference lies: the files whose pages other processes share most.
  const rest = all
    .filter((entry) => !isHeavy(entry))
    .map(([name, lib]) => [name, lib.alone - lib.pss])
    .sort((a, b) => b[1] - a[1])
    .slice(0, 5)
    .map(([name, kb]) => `${name} ${mb(kb)}`);
  return `other processes take ${mb(total(shared.alone) - total(shared.pss))} MB of it: ${heavy.join('; ')}; the most of the rest ${rest.join(', ')}`;
}

/**
 * Samples until the total moved less than SETTLED_KB over `quietIntervals` intervals in a row,
 * then takes the median of a few more samples.
 */
async function settledPss(rootPid, quietIntervals = QUIET_INTERVALS) {
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  let last = await pss(rootPid);
  for (let quiet = 0; quiet < quietIntervals && Date.now() < deadline; ) {
    await sleep(SAMPLE_MS);
    const now = await pss(rootPid);
    quiet = Math.abs(total(now) - total(last)) < SETTLED_KB && now.WebKitWebProcess > 0 ? quiet + 1 : 0;
    last = now;
  }
  const samples = [last];
  for (let i = 1; i < SAMPLES; i++) {
    await sleep(SAMPLE_MS);
    samples.push(await pss(rootPid));
  }
  const byTotal = [...samples].sort((a, b) => total(a) - total(b));
  return byTotal[Math.floor(byTotal.length / 2)];
}

async function waitFor(what, probe, ms) {
  const deadline = Date.now() + ms;
  while (!(await probe())) {
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(100);
  }
}

async function measure(bin, count, run) {
  const box = await sandbox();
  let xvfb = null;
  let proc = null;
  try {
    const { tabs } = await prepare(bin, box, count);
    xvfb = await startXvfb();
    proc = start(bin, [], { ...box.env, DISPLAY: xvfb.display });
    const pid = proc.child.pid;
    await waitFor('the web process', async () => (await pss(pid)).WebKitWebProcess > 0, 30_000);
    // The page at start: a settled web process before the keys, so they reach a drawn page.
    const atStart = await settledPss(pid);
    const mapsAtStart = MAPS ? await mapsReport(pid) : null;
    await mkdir(SHOTS, { recursive: true });
    const name = `window-memory-${BINS.indexOf(bin) + 1}-${count}-${run}`;
    const startShot = path.join(SHOTS, `${name}-start.png`);
    await x11(xvfb.display, 'shot', startShot);
    await x11(xvfb.display, 'move', String(SCREEN.width / 2), String(SCREEN.height / 2));
    await x11(xvfb.display, 'keys', 'ctrl+k', ...Array(tabs).fill('Tab'), 'Return');
    const sizes = await settledPss(pid, IDLE_INTERVALS);
    const shared = await sharing(pid);
    const own = await pss(pid, 'own');
    const anonymous = await pss(pid, 'anonymous');
    const maps = MAPS ? await mapsReport(pid) : null;
    const shot = path.join(SHOTS, `${name}.png`);
    await x11(xvfb.display, 'shot', shot);
    // Keys that reached nothing leave the start view: its figure would pass for the session's.
    if ((await readFile(startShot)).equals(await readFile(shot))) throw new Error(`the keys did not open the session (${shot})`);
    if (proc.child.exitCode !== null) throw new Error(`the window exited\n${proc.stderr()}`);
    const largest = [...shared.libraries].sort((a, b) => b[1].alone - a[1].alone).slice(0, 15).map(([name, lib]) => `${name} ${mb(lib.alone)}/${mb(lib.pss)}`);
    const window = `all the window's processes together (as if alone/PSS MB): ${largest.join(', ')}`;
    return { sizes, shared, own, anonymous, atStart, shot, maps: MAPS ? `before the session was opened:\n${mapsAtStart}\nwith the session:\n${maps}\n  ${window}\neach process kind as if alone (MB):\n${holdersText(shared)}` : null };
  } finally {
    if (proc) await stop(proc);
    xvfb?.child.kill('SIGTERM');
    await rm(box.root, { recursive: true, force: true });
  }
}

const load = () => os.loadavg()[0].toFixed(1);
process.stdout.write(`window memory (all processes, as if alone and as PSS), ${os.cpus().length} CPUs, load ${load()}\n`);
for (const count of COUNTS) {
  const runs = new Map(BINS.map((b) => [b, []]));
  for (let run = 1; run <= RUNS; run++) for (const bin of BINS) runs.get(bin).push(await measure(bin, count, run));
  for (const bin of BINS) {
    const all = runs.get(bin);
    // The figure held to the goal is the one as if alone: what the window costs a machine where
    // nothing else maps its libraries. The PSS of this machine follows it, with what the other
    // processes took off it.
    const alone = (r) => total(r.shared.alone);
    const mid = [...all].sort((a, b) => alone(a) - alone(b))[Math.floor(all.length / 2)];
    const parts = (sizes) => GROUPS.map(([g]) => `${g} ${mb(sizes[g])}`).join(', ');
    const verdict = count <= 50 ? (alone(mid) / 1024 < GOAL_MB ? ` (goal < ${GOAL_MB} MB: met)` : ` (goal < ${GOAL_MB} MB: NOT met)`) : '';
    process.stdout.write(
      `${bin}: idle window, project open, ${count} messages: ${mb(alone(mid))} MB as if alone${verdict} [${parts(mid.shared.alone)}] runs ${all.map((r) => mb(alone(r))).join(' / ')} MB;` +
        ` PSS here ${mb(total(mid.shared.pss))} MB [${parts(mid.shared.pss)}] runs ${all.map((r) => mb(total(r.shared.pss))).join(' / ')} MB, ${sharingText(mid.shared)};` +
        ` private ${mb(total(mid.own))} MB [${GROUPS.map(([g]) => mb(mid.own[g])).join(', ')}]; anonymous ${mb(total(mid.anonymous))} MB [${GROUPS.map(([g]) => mb(mid.anonymous[g])).join(', ')}];` +
        ` file pages mapped as whole 2 MB pages ${mb(total(mid.shared.hugeKb))} MB; before the session was opened ${mb(total(mid.atStart))} MB PSS; load ${load()}; screen ${mid.shot}\n`,
    );
    if (mid.maps) process.stdout.write(`${mid.maps}\n`);
  }
}
