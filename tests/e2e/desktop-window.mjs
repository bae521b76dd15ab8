// The desktop window under a virtual X server, as the suites that drive it share it: Xvfb, the
// environment the window runs in, Corvane started with its standard output kept (the log the
// checks read), the pointer and keys through XTEST (bench/x11_input.py), screenshots, and the
// stop and clean-up.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { screenshot, startXvfb, waitFor } from './window-xvfb.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const INPUT = path.join(here, '../../bench/x11_input.py');
const XVFB = '/usr/bin/Xvfb';
// What a suite keeps of the window's standard output.
const KEPT_OUTPUT = 512 * 1024;

/**
 * A desktop window for suite `name`. `available` is false without Xvfb (the suite then fails
 * its first check); otherwise the X server starts at once and `display` resolves to its name.
 */
export function desktopWindow(h, name) {
  const { withTimeout, BIN, EXIT_TIMEOUT_MS, UI_TIMEOUT_MS } = h;
  if (!existsSync(XVFB)) return { available: false };
  const xvfb = startXvfb(withTimeout);
  let display = '';
  let corvane = null;
  let exited = null;
  let stdout = '';
  const x11 = (...args) =>
    new Promise((resolve, reject) => {
      const child = spawn('python3', [INPUT, ...args], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`x11_input ${args[0]} exited ${code}`))));
    });
  const win = {
    available: true,
    display: xvfb.display.then((d) => (display = d)),
    /** The window's environment: the suite's home, this display, the window's debug log. */
    env: (dirs, extra = {}) => {
      const env = {
        ...h.baseEnv, ...dirs, DISPLAY: display, CORVANE_LOG: 'warn,corvane=debug', NO_COLOR: '1',
        no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost', ...extra,
      };
      delete env.DBUS_SESSION_BUS_ADDRESS;
      return env;
    },
    /** Starts Corvane; resolves once its page's main-window connection opened. */
    start: (env) => {
      stdout = '';
      corvane = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      exited = new Promise((resolve) => corvane.once('exit', (code, signal) => resolve({ code, signal })));
      corvane.stdout.setEncoding('utf8');
      corvane.stdout.on('data', (chunk) => (stdout = (stdout + chunk).slice(-KEPT_OUTPUT)));
      return waitFor('the page\'s main-window connection', UI_TIMEOUT_MS, async () => /window connection \d+ opened for window "main"/.test(stdout));
    },
    stdout: () => stdout,
    /** SIGTERM; resolves to how it exited. */
    stop: async () => {
      corvane.kill('SIGTERM');
      return withTimeout(exited, EXIT_TIMEOUT_MS, 'exit after SIGTERM');
    },
    click: ([x, y]) => x11('click', String(x), String(y)),
    keys: (...names) => x11('keys', ...names),
    drag: ([x1, y1], [x2, y2]) => x11('drag', String(x1), String(y1), String(x2), String(y2)),
    /** Whether a top-level window titled `title` is on the screen (xwininfo). */
    hasWindow: (title) =>
      new Promise((resolve) => {
        const child = spawn('xwininfo', ['-root', '-children'], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
        let out = '';
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (c) => (out += c));
        child.on('exit', () => resolve(out.includes(`"${title}"`)));
        child.on('error', () => resolve(false));
      }),
    /** Clicks `at` until `seen()` holds, a second apart at most. */
    clickUntil: async (at, what, seen) => {
      const until = Date.now() + UI_TIMEOUT_MS;
      for (;;) {
        await win.click(at);
        const waitUntil = Date.now() + 1000;
        while (Date.now() < waitUntil) {
          if (await seen()) return;
          await new Promise((r) => setTimeout(r, 50));
        }
        if (Date.now() > until) throw new Error(`${what} not seen within ${UI_TIMEOUT_MS} ms`);
      }
    },
    /** The whole screen as h.artifacts/NAME/FILE.png. */
    shoot: async (file) => {
      const dir = path.join(h.artifacts, name);
      await mkdir(dir, { recursive: true });
      const out = path.join(dir, `${file}.png`);
      await writeFile(out, (await screenshot(display)).png);
      h.log(`# ${name}: screenshot ${out}`);
      return out;
    },
    /** Ends a window still running and the X server. */
    close: async () => {
      if (corvane && corvane.exitCode === null && corvane.signalCode === null) {
        corvane.kill('SIGKILL');
        await withTimeout(exited, 2_000, 'exit after SIGKILL').catch(() => undefined);
      }
      xvfb.child.kill('SIGTERM');
    },
  };
  return win;
}
