// End-to-end checks of the desktop window under a virtual X server (Xvfb):
//   - `corvane` with a display and without --headless loads its window module (corvane-window.so
//     beside it) and with it GTK and WebKitGTK, and prints no headless address;
//   - the window's page loads in WebKit and opens its connection as the main window;
//   - a screenshot of the screen shows the page drawn (not a blank screen);
//   - SIGTERM closes the window and the program exits cleanly.
// The suite is skipped with a note where Xvfb is not installed.

import { spawn, execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';

const XVFB = '/usr/bin/Xvfb';

/** A virtual screen on a free display number; resolves with its name (":N"). */
function startXvfb(withTimeout) {
  const child = spawn(XVFB, ['-displayfd', '1', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const display = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(`:${line.trim()}`));
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code}) before naming its display`)));
    child.once('error', reject);
  });
  return { child, display: withTimeout(display, 10_000, 'Xvfb display') };
}

/** The shared objects a process maps, by file name. */
async function mappedLibraries(pid) {
  const maps = await readFile(`/proc/${pid}/maps`, 'utf8');
  const names = new Set();
  for (const line of maps.split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file?.startsWith('/')) names.add(path.basename(file));
  }
  return names;
}

/** The processes below `pid` (at any depth) whose command name starts with `name`. */
async function descendantsNamed(pid, name) {
  const parents = new Map();
  const names = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(stat);
    if (!m) continue;
    names.set(Number(entry), m[1]);
    parents.set(Number(entry), Number(m[2]));
  }
  const below = (p) => {
    for (let at = parents.get(p); at && at > 1; at = parents.get(at)) if (at === pid) return true;
    return false;
  };
  return [...names].filter(([p, comm]) => comm.startsWith(name) && below(p)).map(([p]) => p);
}

function waitFor(what, ms, probe) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = async () => {
      const value = await probe().catch(() => undefined);
      if (value) return resolve(value);
      if (Date.now() - started > ms) return reject(new Error(`${what}: not within ${ms} ms`));
      setTimeout(tick, 100);
    };
    tick();
  });
}

export async function windowXvfbSuite(h) {
  const { check, assert, log, makeSandbox, withTimeout, BIN, artifacts, EXIT_TIMEOUT_MS, UI_TIMEOUT_MS } = h;
  if (!existsSync(XVFB)) {
    log('# window-xvfb: Xvfb is not installed, suite skipped');
    return;
  }
  const sandbox = await makeSandbox();
  const xvfb = startXvfb(withTimeout);
  let corvane = null;
  let exited = null;
  let stdout = '';
  try {
    const display = await check('a virtual X screen starts', () => xvfb.display, { isFatal: true });
    if (!display) return;
    // The page's connection as the main window is logged at debug level.
    const env = { ...h.baseEnv, ...sandbox.dirs, DISPLAY: display, CORVANE_LOG: 'warn,corvane=debug', NO_COLOR: '1' };
    // No session bus of the desktop's: WebKit and GTK would wait for one.
    delete env.DBUS_SESSION_BUS_ADDRESS;
    corvane = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    exited = new Promise((resolve) => corvane.once('exit', (code, signal) => resolve({ code, signal })));
    corvane.stdout.setEncoding('utf8');
    corvane.stdout.on('data', (chunk) => {
      stdout = (stdout + chunk).slice(-256 * 1024);
    });
    corvane.stderr.resume();

    await check('with a display, corvane opens its page in the window as the main window', async () => {
      await waitFor('the page\'s main-window connection', UI_TIMEOUT_MS, async () => /window connection \d+ opened for window "main"/.test(stdout));
      assert(!/CORVANE_URL=/.test(stdout), 'the window run printed a headless address');
    }, { isFatal: true });

    await check('the window run maps the window module with GTK and WebKitGTK, and WebKit runs its page process', async () => {
      const libs = await mappedLibraries(corvane.pid);
      const has = (prefix) => [...libs].some((name) => name.startsWith(prefix));
      assert(libs.has('corvane-window.so'), 'corvane-window.so is not mapped');
      assert(has('libgtk-3') && has('libwebkit2gtk-'), `GTK or WebKitGTK not mapped: ${[...libs].filter((n) => /gtk|webkit/.test(n)).join(', ')}`);
      const pages = await waitFor('a WebKitWebProcess', UI_TIMEOUT_MS, async () => {
        // The command name is cut to 15 characters.
        const found = await descendantsNamed(corvane.pid, 'WebKitWebProces');
        return found.length > 0 ? found : undefined;
      });
      assert(pages.length > 0, 'no web process');
    });

    await check('a screenshot of the screen shows the page drawn', async () => {
      const dir = path.join(artifacts, 'window-xvfb');
      await mkdir(dir, { recursive: true });
      const file = path.join(dir, 'window.png');
      // The page draws after its connection opens; its first frames may still be blank.
      const colours = await waitFor('a drawn page', UI_TIMEOUT_MS, () => new Promise((resolve) => {
        execFile('convert', [`x:root`, file], { env: { ...process.env, DISPLAY: display } }, (error) => {
          if (error) return resolve(undefined);
          execFile('identify', ['-format', '%k', file], (err, out) => {
            const n = Number(out);
            resolve(!err && n > 16 ? n : undefined);
          });
        });
      }));
      log(`# window-xvfb: screenshot ${file} (${colours} colours)`);
    });

    await check('SIGTERM closes the window and corvane exits cleanly', async () => {
      corvane.kill('SIGTERM');
      const { code, signal } = await withTimeout(exited, EXIT_TIMEOUT_MS, 'exit after SIGTERM');
      assert(code === 0, `exit code ${code}, signal ${signal}`);
    });
  } finally {
    if (corvane && corvane.exitCode === null && corvane.signalCode === null) {
      corvane.kill('SIGKILL');
      await withTimeout(exited, 2_000, 'exit after SIGKILL').catch(() => undefined);
    }
    xvfb.child.kill('SIGTERM');
    await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
  }
}
