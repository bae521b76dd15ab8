#!/usr/bin/env node
// End-to-end check of the shipped binary: starts `corvane --headless` in a throw-away home,
// drives its page with the system Chromium, and checks what the page shows and what the
// loopback server refuses.
//
//   CORVANE_BIN        binary to run (default ../../build/corvane, from this folder)
//   CORVANE_ARTIFACTS  where screenshots go (default ../../build/e2e, from this folder)
//   CHROMIUM           browser executable (default /usr/bin/chromium)
//   CORVANE_E2E_SUITES which suites run: smoke and the window suites (default all, comma-separated)
//   CORVANE_E2E_FRAMES=1        also log the long animation frames of the 1 MB stream (chat)
//   CORVANE_E2E_PERF_BUDGETS    a measured time over its goal fails the suite where the suite's
//                               CPUs were quiet meanwhile (elsewhere it is printed with how busy
//                               they were); =1 whatever the load, =0 never
//
// Prints one line per check and ends with "N passed, N failed"; exits 1 when any check failed.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chatSuite } from './chat.mjs';
import { firstStartSuite } from './first-start.mjs';
import { permissionsSuite } from './permissions.mjs';
import { queueSuite } from './queue.mjs';
import { legacySuite } from './legacy.mjs';
import { steeringSuite } from './steering.mjs';
import { compactionSuite } from './compaction.mjs';
import { transitionSuite } from './transition.mjs';
import { filesSuite } from './files.mjs';
import { gitSuite } from './git.mjs';
import { diagnosticsSuite } from './diagnostics.mjs';
import { diagnosticsAgentSuite } from './diagnostics-agent.mjs';
import { artifactsSuite } from './artifacts.mjs';
import { rulesSuite } from './rules.mjs';
import { projectSkillsSuite } from './project-skills.mjs';
import { skillDraftsSuite } from './skill-drafts.mjs';
import { mcpSuite } from './mcp.mjs';
import { extensionsSuite } from './extensions.mjs';
import { REAL_AGENT_SUITE_TIMEOUT_MS, realAgentSuite } from './real-agent.mjs';
import { DAILY_USE_TIMEOUT_MS, dailyUseSuite } from './daily-use.mjs';
import { windowXvfbSuite } from './window-xvfb.mjs';
import { rulesAgentSuite } from './rules-agent.mjs';
import { expertsAgentSuite } from './experts-agent.mjs';
import { hostToolsSuite } from './host-tools.mjs';
import { pluginsSuite } from './plugins.mjs';
import { idlePageSuite } from './idle-page.mjs';
import { secretsSuite } from './secrets.mjs';
import { expertsSuite } from './experts.mjs';
import { handoffsSuite } from './handoffs.mjs';
import { ACCOUNT_SUITE_TIMEOUT_MS, accountSuite } from './account.mjs';
import { tfsSuite } from './tfs.mjs';
import { documentsSuite } from './documents.mjs';
import { announcementsSuite } from './announcements.mjs';
import { lumidexSuite } from './lumidex.mjs';
import { lumidexDropSuite } from './lumidex-drop.mjs';
import { lumidexAgentSuite } from './lumidex-agent.mjs';
import { tfsMcpSuite } from './tfs-mcp.mjs';
import { marketplaceSuite } from './marketplace.mjs';
import { gatewayAgentSuite } from './gateway-agent.mjs';
import { gatewaySuite } from './gateway.mjs';
import { lumidexWindowSuite } from './lumidex-window.mjs';
import { accountWindowSuite } from './account-window.mjs';
import { updatesSuite } from './updates.mjs';
import { legacyImportSuite } from './legacy-import.mjs';
import { childEnvSuite } from './child-env.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = path.resolve(process.env.CORVANE_BIN ?? path.join(here, '../../build/corvane'));
const ARTIFACTS = path.resolve(process.env.CORVANE_ARTIFACTS ?? path.join(here, '../../build/e2e'));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const URL_TIMEOUT_MS = 15_000;
const LAUNCH_TIMEOUT_MS = 30_000;
const PAGE_TIMEOUT_MS = 15_000;
// A wait ends as soon as the page shows what it waits for; the limit only says when to give up.
// `make test` runs these suites beside the native build: on two busy cores a step that takes a
// few hundred milliseconds on a quiet machine has taken over ten seconds.
const UI_TIMEOUT_MS = 20_000;
const REFUSAL_TIMEOUT_MS = 5_000;
const EXIT_TIMEOUT_MS = 5_000;
const WHOLE_RUN_TIMEOUT_MS = 180_000;
const STDERR_KEEP_BYTES = 64 * 1024;

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** The agent-runtime manifest the binary reads: beside it in the build, else the source copy. */
function manifestFile() {
  const built = path.join(path.dirname(BIN), 'resources', 'sidecar-manifest.json');
  return existsSync(built) ? built : path.join(here, '../../resources/sidecar-manifest.json');
}

const results = [];
let fatal = false;

function log(line) {
  process.stdout.write(`${line}\n`);
}

/** The launch token is a secret: it never appears in our output. */
function redact(text) {
  return String(text).replace(/token=[^\s&"']+/g, 'token=<redacted>');
}

function describe(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Runs one check. A fatal check that fails stops the checks after it (they need what it
 * provides); the clean-up and exit check still run.
 */
async function check(name, fn, { isFatal = false } = {}) {
  if (fatal) return undefined;
  const started = Date.now();
  try {
    const value = await fn();
    results.push({ name, ok: true });
    log(`ok - ${name} (${Date.now() - started} ms)`);
    return value;
  } catch (error) {
    results.push({ name, ok: false });
    log(`not ok - ${name}: ${redact(describe(error))}`);
    if (isFatal) fatal = true;
    return undefined;
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function makeSandbox() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'corvane-e2e-'));
  const dirs = {
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { mode: 0o700 });
  return { root, dirs };
}

class Corvane {
  constructor(bin, env) {
    this.stderr = '';
    this.exit = null;
    this.child = spawn(bin, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    this.started = false;
    this.child.on('spawn', () => {
      this.started = true;
    });
    this.spawnError = new Promise((resolve) => this.child.on('error', resolve));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-STDERR_KEEP_BYTES);
    });
    this.lines = readline.createInterface({ input: this.child.stdout });
  }

  get running() {
    return this.exit === null && this.child.exitCode === null && this.child.signalCode === null;
  }

  stderrTail() {
    const text = redact(this.stderr.trim());
    return text === '' ? '(stderr empty)' : `stderr:\n${text}`;
  }

  /** Resolves with the URL line; rejects if the process dies, fails to start, or stays silent. */
  waitForUrl(ms) {
    return new Promise((resolve, reject) => {
      const done = (fn, value) => {
        clearTimeout(timer);
        this.lines.off('line', onLine);
        fn(value);
      };
      const onLine = (line) => {
        const m = /^CORVANE_URL=(http:\/\/127\.0\.0\.1:(\d+)\/\?token=\S+)$/.exec(line.trim());
        if (m) done(resolve, { url: m[1], origin: `http://127.0.0.1:${m[2]}` });
      };
      const timer = setTimeout(
        () => done(reject, new Error(`no CORVANE_URL line within ${ms} ms\n${this.stderrTail()}`)),
        ms,
      );
      this.lines.on('line', onLine);
      this.exited.then(({ code, signal }) =>
        done(reject, new Error(`corvane exited (code ${code}, signal ${signal}) before printing its URL\n${this.stderrTail()}`)),
      );
      this.spawnError.then((error) => done(reject, new Error(`cannot start ${BIN}: ${describe(error)}`)));
    });
  }

  async terminate(ms) {
    if (!this.running) return this.exit;
    this.child.kill('SIGTERM');
    return withTimeout(this.exited, ms, 'exit after SIGTERM');
  }

  async kill() {
    if (!this.running) return;
    this.child.kill('SIGKILL');
    await withTimeout(this.exited, 2_000, 'exit after SIGKILL').catch(() => undefined);
  }
}

/** A page of another origin (same loopback host, other port) that tries to use /ipc. */
function startForeignOrigin() {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>foreign</title><p>foreign origin</p>');
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, origin: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

/** A plain HTTP GET from Node, for headers a browser will not let a page set. */
function rawGet(origin, pathname, headers, ms) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${origin}${pathname}`, { headers, timeout: ms }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${pathname}: timed out after ${ms} ms`)));
    req.on('error', reject);
  });
}

/** In the page: does a WebSocket to `target` open? Answers 'opened' or 'refused'. */
function tryWebSocket(page, target, ms) {
  return page.evaluate(
    ({ target, ms }) =>
      new Promise((resolve) => {
        let ws;
        const timer = setTimeout(() => resolve('no answer'), ms);
        try {
          ws = new WebSocket(target);
        } catch (e) {
          clearTimeout(timer);
          resolve('refused');
          return;
        }
        ws.onopen = () => {
          clearTimeout(timer);
          ws.close();
          resolve('opened');
        };
        ws.onclose = () => {
          clearTimeout(timer);
          resolve('refused');
        };
      }),
    { target, ms },
  );
}

/**
 * In the page: which Chinese characters and pictographs (emoji and symbols) of its visible texts
 * are drawn as the missing-glyph box.
 * Each distinct character is drawn on a canvas in the computed font of the element that
 * shows it, and so is an unassigned code point (U+0378), which no font has: a character whose
 * pixels equal that box's, or that leaves no ink at all, has no font on this machine.
 */
function missingGlyphs(page) {
  return page.evaluate(() => {
    // Han characters, the CJK punctuation and full-width forms that come with them, and
    // pictographs, which need a font of their own.
    const han = /[\p{Script=Han}\u3001\u3002\u3008-\u3011\uff01-\uff5e\p{Extended_Pictographic}]/gu;
    const byFont = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let texts = 0;
    while (walker.nextNode()) {
      const node = walker.currentNode;
      const chars = node.textContent.match(han);
      const el = node.parentElement;
      if (!chars || !el || el.getClientRects().length === 0) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === 'hidden') continue;
      texts += 1;
      const font = `${cs.fontStyle} ${cs.fontWeight} 32px ${cs.fontFamily}`;
      if (!byFont.has(font)) byFont.set(font, new Set());
      for (const c of chars) byFont.get(font).add(c);
    }
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (font, text) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.font = font;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'alphabetic';
      ctx.fillText(text, 4, 38);
      const alpha = ctx.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3);
      return { ink: alpha.some((a) => a > 0), key: alpha.join(',') };
    };
    const missing = [];
    let checked = 0;
    for (const [font, chars] of byFont) {
      const box = draw(font, '\u0378').key;
      for (const c of chars) {
        checked += 1;
        const glyph = draw(font, c);
        if (!glyph.ink || glyph.key === box) missing.push(`${c} (${font})`);
      }
    }
    return { texts, checked, missing };
  });
}

/**
 * In the page, on an /ipc connection of its own: runs `script(call)`, where call(cmd, args) sends
 * one request and resolves with its answer frame; the connection is closed afterwards. `script`
 * runs in the page, so it can use nothing of this file but its `call` parameter.
 */
/** In the page: runs `script(call)` on an /ipc connection of its own (see pageIpc). */
const ipcClient = async (script) => {
  // The page's key binds the connection to the page's window, as the page's own client does.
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
    const done = waiting.get(frame.id);
    if (done) {
      waiting.delete(frame.id);
      done(frame);
    }
  };
  const call = (cmd, args) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  try {
    return await script(call);
  } finally {
    ws.close();
  }
};

function pageIpc(page, script, what) {
  // Both functions go over as source text: the page's policy allows no eval of its own.
  return withTimeout(page.evaluate(`(${ipcClient})(${script})`), UI_TIMEOUT_MS, what);
}

async function waitForTestId(page, testId, predicate, what) {
  const selector = `[data-testid="${testId}"]`;
  try {
    await page.waitForFunction(predicate, selector, { timeout: UI_TIMEOUT_MS, polling: 50 });
  } catch {
    const text = await page
      .locator(selector)
      .first()
      .evaluate((el) => `${el.outerHTML}`)
      .catch(() => '(element missing)');
    throw new Error(`${what} not seen within ${UI_TIMEOUT_MS} ms; element is ${text}`);
  }
  return page.locator(selector).first();
}

/** tests/peers/mock-model-api.mjs on 127.0.0.1; resolves once it prints its port. */
function startMockModelApi() {
  const child = spawn(process.execPath, [path.join(here, '../peers/mock-model-api.mjs')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^PORT=(\d+)$/.exec(line);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
      else reject(new Error(`mock model API said "${line}"`));
    });
    child.once('exit', (code) => reject(new Error(`mock model API exited with ${code}`)));
  });
  const stop = () => {
    child.stdin.end();
    child.kill('SIGTERM');
  };
  return { ready: withTimeout(ready, URL_TIMEOUT_MS, 'mock model API start'), stop };
}

/** The environment of every launch: no display, and no way out to the network. */
function baseEnv() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Keep the launch-time agent-runtime download off the network: every outside request goes to
  // a closed loopback port and fails at once (loopback itself never uses the proxy).
  for (const name of ['no_proxy', 'NO_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[name];
  env.https_proxy = env.HTTPS_PROXY = env.http_proxy = env.HTTP_PROXY = 'http://127.0.0.1:9';
  return env;
}

async function main() {
  const sandbox = await makeSandbox();
  const env = { ...baseEnv(), ...sandbox.dirs };

  let corvane = null;
  let browser = null;
  let foreign = null;
  const pageProblems = [];

  const watchdog = setTimeout(() => {
    log(`not ok - whole run: exceeded ${WHOLE_RUN_TIMEOUT_MS} ms`);
    corvane?.child.kill('SIGKILL');
    const passed = results.filter((r) => r.ok).length;
    log(`${passed} passed, ${results.length - passed + 1} failed`);
    process.exit(1);
  }, WHOLE_RUN_TIMEOUT_MS);

  try {
    const target = await check(
      'corvane --headless prints its URL',
      async () => {
        corvane = new Corvane(BIN, env);
        return corvane.waitForUrl(URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );

    browser = await check(
      'chromium starts',
      () =>
        chromium.launch({
          executablePath: CHROMIUM,
          args: CHROMIUM_ARGS,
          timeout: LAUNCH_TIMEOUT_MS,
        }),
      { isFatal: true },
    );

    let context;
    let page;
    let mainResponse;
    await check(
      'the launch URL opens the page and drops the token from the address',
      async () => {
        context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
        context.setDefaultTimeout(PAGE_TIMEOUT_MS);
        page = await context.newPage();
        page.on('pageerror', (e) => pageProblems.push(`page error: ${describe(e)}`));
        page.on('console', (msg) => {
          if (msg.type() !== 'error') return;
          // The upgrade is refused until the native side has finished set-up; the page retries.
          if (/WebSocket connection to .* failed/.test(msg.text())) return;
          pageProblems.push(`console error: ${msg.text()}`);
        });
        page.on('response', (r) => {
          const u = new URL(r.url());
          if (u.origin === target.origin && u.pathname === '/' && !u.searchParams.has('token')) mainResponse = r;
        });
        await page.goto(target.url, { waitUntil: 'load', timeout: PAGE_TIMEOUT_MS });
        // The window ticket was traded for the page's key: `/?w=KEY`, and nothing else.
        const at = new URL(page.url());
        assert(
          at.origin === target.origin && at.pathname === '/' && [...at.searchParams.keys()].join() === 'w',
          `page is at ${redact(page.url())}, not ${target.origin}/?w=KEY`,
        );
        const ticket = new URL(target.url).searchParams.get('w');
        assert(/^[0-9a-f]{64}$/.test(at.searchParams.get('w')) && at.searchParams.get('w') !== ticket, 'the page key is the ticket');
        assert(mainResponse && mainResponse.status() === 200, `page answered ${mainResponse?.status()}`);
      },
      { isFatal: true },
    );

    await check('the page is served with the strict content security policy', async () => {
      const csp = (await mainResponse.allHeaders())['content-security-policy'] ?? '';
      for (const part of ["default-src 'self'", "script-src 'self'", "object-src 'none'", "frame-ancestors 'none'"]) {
        assert(csp.includes(part), `CSP lacks "${part}": ${csp || '(no header)'}`);
      }
      assert(!/script-src[^;]*'unsafe-/.test(csp), `CSP lets unsafe scripts run: ${csp}`);
      const socket = `connect-src 'self' ws://127.0.0.1:${new URL(target.origin).port};`;
      assert(csp.includes(socket), `CSP does not name our own socket (${socket}): ${csp}`);
      assert(!csp.includes('*'), `CSP has a wildcard source: ${csp}`);
    });

    await check('the auth cookie is HttpOnly and SameSite=Strict', async () => {
      const cookies = await context.cookies(target.origin);
      assert(cookies.length > 0, 'no cookie set for the page');
      for (const c of cookies) {
        assert(c.httpOnly, `cookie ${c.name} is readable by scripts`);
        assert(c.sameSite === 'Strict', `cookie ${c.name} has SameSite=${c.sameSite}`);
      }
      const visible = await page.evaluate(() => document.cookie);
      assert(visible === '', 'document.cookie shows a cookie');
    });

    await check('the page shows the product name from the native side', async () => {
      const el = await waitForTestId(
        page,
        'app-name',
        (sel) => document.querySelector(sel)?.textContent?.trim() === 'Corvane',
        'name "Corvane"',
      );
      assert((await el.textContent()).trim() === 'Corvane', 'name changed');
    });

    await check('the page shows a version from the native side', async () => {
      const el = await waitForTestId(
        page,
        'app-version',
        (sel) => /\d+\.\d+\.\d+/.test(document.querySelector(sel)?.textContent ?? ''),
        'a version',
      );
      log(`# version: ${(await el.textContent()).trim()}`);
    });

    await check('the IPC link is connected', async () => {
      await waitForTestId(
        page,
        'ipc-status',
        (sel) => document.querySelector(sel)?.getAttribute('data-state') === 'connected',
        'connected state',
      );
    });

    await check('a live event comes back through the native side', async () => {
      // Settings, endpoints and the about panel live on the settings route.
      await page.click('[data-testid="open-settings"]', { timeout: UI_TIMEOUT_MS });
      const el = await waitForTestId(
        page,
        'live-event',
        (sel) => document.querySelector(sel)?.getAttribute('data-state') === 'received',
        'received event',
      );
      const text = await el.textContent();
      assert(text.includes('事件已收到'), `event text is "${text}"`);
      const at = Number(await el.getAttribute('data-at'));
      assert(Number.isFinite(at) && Math.abs(Date.now() - at) < 120_000, `event time ${at} is not recent`);
    });

    const settingValues = () =>
      page.evaluate(() => ({
        loaded: document.querySelector('[data-testid="settings-view"]')?.getAttribute('data-loaded'),
        theme: document.querySelector('[data-testid="settings-theme"]')?.value,
        fontSize: document.querySelector('[data-testid="settings-font-size"]')?.value,
        rootTheme: document.documentElement.dataset.theme,
      }));
    const waitForSettings = () =>
      waitForTestId(
        page,
        'settings-view',
        (sel) => document.querySelector(sel)?.getAttribute('data-loaded') === 'true',
        'settings read from the native side',
      );

    await check('the settings view shows the stored settings', async () => {
      await waitForSettings();
      const v = await settingValues();
      assert(v.theme === 'dark' && v.fontSize === '14', `a fresh profile shows ${JSON.stringify(v)}`);
      assert(v.rootTheme === 'dark', `the page theme is ${v.rootTheme}`);
    });

    await check('Chinese texts render with real glyphs, not missing-glyph boxes', async () => {
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0, 'the page shows no Chinese text to check');
      assert(
        missing.length === 0,
        `${missing.length} of ${checked} Chinese characters have no font (install fonts-noto-cjk): ${missing.slice(0, 5).join(', ')}`,
      );
      log(`# glyphs: ${checked} Chinese characters in ${texts} texts drawn`);
    });

    await check('changed settings are saved natively and shown again after a reload', async () => {
      for (const [testId, key, value] of [
        ['settings-font-size', 'fontSize', '17'],
        ['settings-theme', 'theme', 'light'],
      ]) {
        await page.selectOption(`[data-testid="${testId}"]`, value, { timeout: UI_TIMEOUT_MS });
        // Each write names its key when it is done, so an earlier write cannot stand in for it.
        await page
          .waitForFunction(
            (k) => {
              const el = document.querySelector('[data-testid="settings-status"]');
              return el?.getAttribute('data-saved') === k && el.textContent === '已保存';
            },
            key,
            { timeout: UI_TIMEOUT_MS, polling: 50 },
          )
          .catch(async () => {
            const shown = await page.locator('[data-testid="settings-view"]').first().evaluate((el) => el.outerHTML);
            throw new Error(`${key}=${value} was not saved within ${UI_TIMEOUT_MS} ms; view is ${shown}`);
          });
      }
      await page.reload({ waitUntil: 'load', timeout: PAGE_TIMEOUT_MS });
      await waitForSettings();
      const v = await settingValues();
      assert(v.theme === 'light' && v.fontSize === '17', `after the reload the page shows ${JSON.stringify(v)}`);
      assert(v.rootTheme === 'light', `the page theme is ${v.rootTheme}`);
      const error = await page.locator('[data-testid="settings-error"]').count();
      assert(error === 0, 'the settings view shows an error');
    });

    await check('an endpoint added in the settings view is tested and lists its models', async () => {
      const mock = startMockModelApi();
      try {
        const base = await mock.ready;
        await waitForTestId(
          page,
          'endpoints-view',
          (sel) => document.querySelector(sel)?.getAttribute('data-loaded') === 'true',
          'endpoint list read from the native side',
        );
        await page.fill('[data-testid="endpoint-name"]', 'Mock API', { timeout: UI_TIMEOUT_MS });
        await page.fill('[data-testid="endpoint-url"]', base, { timeout: UI_TIMEOUT_MS });
        await page.fill('[data-testid="endpoint-key"]', 'test-key', { timeout: UI_TIMEOUT_MS });
        await page.click('[data-testid="endpoint-add"]', { timeout: UI_TIMEOUT_MS });
        await waitForTestId(page, 'endpoint-card', (sel) => document.querySelector(sel) !== null, 'the new endpoint');
        await page.click('[data-testid="endpoint-test"]', { timeout: UI_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoint-test-result',
          (sel) => document.querySelector(sel)?.getAttribute('data-success') !== '',
          'the endpoint test result',
        );
        const success = await page.locator('[data-testid="endpoint-test-result"]').first().getAttribute('data-success');
        assert(success === 'true', `the test answered ${await page.locator('[data-testid="endpoint-test-result"]').first().textContent()}`);
        await page.click('[data-testid="endpoint-discover"]', { timeout: UI_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoint-models',
          (sel) => Number(document.querySelector(sel)?.getAttribute('data-count')) > 0,
          'the discovered models',
        );
        const ids = await page.locator('[data-testid="endpoint-model"]').evaluateAll((els) => els.map((e) => e.dataset.id));
        assert(ids.join(',') === 'claude-sonnet-4-6,claude-haiku-4-5-20251001', `models shown: ${ids.join(',')}`);
        const errors = await page.locator('[data-testid="endpoints-error"]').count();
        assert(errors === 0, 'the endpoint view shows an error');
        const seen = await (await fetch(`${base}/__requests`)).json();
        const keyed = seen.filter((r) => r.headers['x-api-key'] === 'test-key').length;
        assert(keyed >= 2, `the mock saw the key on ${keyed} requests`);
      } finally {
        mock.stop();
      }
    });

    await check('an endpoint is edited, given a model by hand and made the default', async () => {
      const mock = startMockModelApi();
      try {
        const base = await mock.ready;
        const card = page.locator('[data-testid="endpoint-card"]').first();
        const endpointId = await card.getAttribute('data-id');
        assert(endpointId, 'no endpoint card to edit');
        // The first mock has gone: point the endpoint at this one, leaving the key field empty.
        await card.locator('[data-testid="endpoint-edit"]').click({ timeout: UI_TIMEOUT_MS });
        await waitForTestId(page, 'endpoint-form', (sel) => document.querySelector(sel)?.dataset.editing !== '', 'the edit form');
        const shownKey = await page.inputValue('[data-testid="endpoint-key"]', { timeout: UI_TIMEOUT_MS });
        assert(shownKey === '', 'the edit form shows a key');
        await page.fill('[data-testid="endpoint-name"]', 'Mock API edited', { timeout: UI_TIMEOUT_MS });
        await page.fill('[data-testid="endpoint-url"]', base, { timeout: UI_TIMEOUT_MS });
        await page.click('[data-testid="endpoint-update"]', { timeout: UI_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoint-card-name',
          (sel) => document.querySelector(sel)?.textContent === 'Mock API edited',
          'the edited name',
        );
        // The stored key was kept: the new mock accepts it.
        await card.locator('[data-testid="endpoint-test"]').click({ timeout: UI_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoint-test-result',
          (sel) => document.querySelector(sel)?.getAttribute('data-success') !== '',
          'the test of the edited endpoint',
        );
        const tested = await card.locator('[data-testid="endpoint-test-result"]').getAttribute('data-success');
        assert(tested === 'true', `the edited endpoint's test answered ${await card.locator('[data-testid="endpoint-test-result"]').textContent()}`);

        await card.locator('[data-testid="model-id"]').fill('hand-made', { timeout: UI_TIMEOUT_MS });
        await card.locator('[data-testid="model-window"]').fill('128000', { timeout: UI_TIMEOUT_MS });
        await card.locator('[data-testid="model-add"]').click({ timeout: UI_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoint-models',
          (sel) => document.querySelector(`${sel} [data-id="hand-made"]`)?.getAttribute('data-source') === 'manual',
          'the hand-made model',
        );
        await card.locator('[data-testid="endpoint-default-model"]').selectOption('hand-made', { timeout: UI_TIMEOUT_MS });
        await card.locator('[data-testid="endpoint-make-default"]').click({ timeout: UI_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoint-models',
          (sel) => document.querySelector(`${sel} [data-id="hand-made"]`)?.getAttribute('data-default') === 'true',
          'the default model mark',
        );
        const shownErrors = await page.locator('[data-testid="endpoints-error"]').allTextContents();
        assert(shownErrors.length === 0, `the endpoint view shows ${shownErrors.join(' / ')}`);

        // Everything was stored natively: a fresh page shows it again.
        await page.reload({ waitUntil: 'load', timeout: PAGE_TIMEOUT_MS });
        await waitForTestId(
          page,
          'endpoints-view',
          (sel) => document.querySelector(sel)?.getAttribute('data-loaded') === 'true',
          'endpoint list after the reload',
        );
        const after = await page.locator('[data-testid="endpoint-card"]').first().evaluate((el) => ({
          name: el.querySelector('[data-testid="endpoint-card-name"]')?.textContent,
          isDefault: el.dataset.default,
          badge: el.querySelector('[data-testid="endpoint-default-badge"]') !== null,
          models: [...el.querySelectorAll('[data-testid="endpoint-model"]')].map((m) => `${m.dataset.id}:${m.dataset.source}:${m.dataset.default}`),
        }));
        assert(after.name === 'Mock API edited' && after.isDefault === 'true' && after.badge, `after the reload the card shows ${JSON.stringify(after)}`);
        assert(after.models.includes('hand-made:manual:true'), `models after the reload: ${after.models.join(',')}`);
        const settings = await pageIpc(page, (call) => call('settings_get_all', {}), 'settings_get_all');
        assert(
          settings.ok && settings.result.defaultEndpointId === endpointId && settings.result.defaultModel === 'hand-made',
          `the default settings are ${JSON.stringify(settings.result ?? settings)}`,
        );
      } finally {
        mock.stop();
      }
    });

    await check('sessions are created, listed and renamed through /ipc from the page', async () => {
      const out = await pageIpc(
        page,
        async (call) => {
          const created = await call('session_create', { title: '端到端会话' });
          const id = created.result?.id;
          const listed = await call('session_list', {});
          const renamed = await call('session_update_title', { id, title: '已重命名' });
          const got = await call('session_get', { id });
          return { created, listed, renamed, got };
        },
        'session commands',
      );
      assert(out.created.ok && typeof out.created.result?.id === 'string', `session_create answered ${JSON.stringify(out.created)}`);
      const id = out.created.result.id;
      assert(out.listed.ok && out.listed.result.some((s) => s.id === id), 'session_list does not hold the new session');
      assert(out.renamed.ok && out.renamed.result === null, `session_update_title answered ${JSON.stringify(out.renamed)}`);
      assert(out.got.ok && out.got.result?.title === '已重命名', `session_get answered ${JSON.stringify(out.got)}`);
    });

    await check('after reloads the page is still the main window, and no second page can claim it', async () => {
      const own = await pageIpc(page, (call) => call('plugin:app|name', {}), 'plugin:app|name');
      assert(own.ok && own.result === 'Corvane', `the reloaded page was answered ${JSON.stringify(own)}`);
      const second = await context.newPage();
      try {
        const again = await second.goto(target.url, { timeout: PAGE_TIMEOUT_MS });
        assert(again?.status() === 403, `the launch address opened again with ${again?.status()}`);
        await second.goto(`${target.origin}/`, { waitUntil: 'load', timeout: PAGE_TIMEOUT_MS });
        const other = await pageIpc(second, (call) => call('plugin:app|name', {}), 'plugin:app|name of no window');
        assert(!other.ok && /not allowed/.test(other.error), `a page of no window was answered ${JSON.stringify(other)}`);
      } finally {
        await second.close();
      }
    });

    await check('screenshot saved', async () => {
      await mkdir(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, 'home.png');
      await page.screenshot({ path: file, fullPage: true, timeout: PAGE_TIMEOUT_MS });
      log(`# screenshot: ${file}`);
    });

    await check('the page logged no errors', async () => {
      assert(pageProblems.length === 0, pageProblems.join('\n'));
    });

    await check('/ipc and the page refuse a browser without the token', async () => {
      const stranger = await browser.newContext();
      try {
        for (const p of ['/ipc', '/']) {
          const r = await stranger.request.get(`${target.origin}${p}`, {
            timeout: REFUSAL_TIMEOUT_MS,
            maxRedirects: 0,
          });
          assert([401, 403].includes(r.status()), `GET ${p} without the cookie answered ${r.status()}`);
        }
        const r = await stranger.request.get(`${target.origin}/?token=wrong`, {
          timeout: REFUSAL_TIMEOUT_MS,
          maxRedirects: 0,
        });
        assert([401, 403].includes(r.status()), `a wrong token answered ${r.status()}`);
        assert((await stranger.cookies()).length === 0, 'a wrong token got a cookie');
      } finally {
        await stranger.close();
      }
    });

    await check('a foreign Host header is refused even with the token', async () => {
      const port = new URL(target.origin).port;
      const bearer = { Authorization: `Bearer ${new URL(target.url).searchParams.get('token')}` };
      const good = await rawGet(target.origin, '/', { ...bearer, Host: `127.0.0.1:${port}` }, REFUSAL_TIMEOUT_MS);
      assert(good === 200, `the page with the bearer token answered ${good}`);
      for (const host of [`localhost:${port}`, `attacker.example:${port}`, '127.0.0.1:1']) {
        const status = await rawGet(target.origin, '/', { ...bearer, Host: host }, REFUSAL_TIMEOUT_MS);
        assert(status >= 400 && status < 500, `Host ${host} answered ${status}`);
      }
    });

    await check('a page of another origin cannot open /ipc, even with the cookie', async () => {
      foreign = await startForeignOrigin();
      // With the main page's key: only the Origin check may stand in the way.
      const key = new URL(page.url()).searchParams.get('w');
      const ipc = `${target.origin.replace('http:', 'ws:')}/ipc?w=${key}`;
      // The cookied context: the other port is the same site, so the cookie rides along and
      // only the Origin check stands in the way.
      const other = await context.newPage();
      try {
        await other.goto(`${foreign.origin}/`, { timeout: PAGE_TIMEOUT_MS });
        const outcome = await tryWebSocket(other, ipc, REFUSAL_TIMEOUT_MS);
        assert(outcome === 'refused', `the foreign page's WebSocket ${outcome}`);
      } finally {
        await other.close();
      }
    });

    await check('a relaunch keeps the port, so the page keeps its local storage', async () => {
      const stored = await page.evaluate(() => ({ ...localStorage }));
      assert(Object.keys(stored).length > 0, 'the page kept nothing in its local storage');
      await page.close();
      const { code, signal } = await corvane.terminate(EXIT_TIMEOUT_MS);
      assert(code === 0 && signal === null, `the first launch ended with code ${code}, signal ${signal}`);
      corvane = new Corvane(BIN, env);
      const again = await corvane.waitForUrl(URL_TIMEOUT_MS);
      assert(again.origin === target.origin, `the relaunch listens on ${again.origin}, not ${target.origin}`);
      const fresh = await context.newPage();
      await fresh.goto(again.url, { waitUntil: 'load', timeout: PAGE_TIMEOUT_MS });
      const kept = await fresh.evaluate(() => ({ ...localStorage }));
      assert(JSON.stringify(kept) === JSON.stringify(stored), `local storage after the relaunch: ${JSON.stringify(kept)}`);
    });
  } finally {
    // Close the browser first so that the server's exit does not wait for open sockets.
    await withTimeout(browser?.close() ?? Promise.resolve(), 10_000, 'browser close').catch((e) =>
      log(`# browser close: ${describe(e)}`),
    );
    foreign?.server.close();
    if (corvane?.started) {
      fatal = false;
      await check(`corvane exits with status 0 within ${EXIT_TIMEOUT_MS / 1000} s of SIGTERM`, async () => {
        if (!corvane.running) {
          throw new Error(`corvane had already exited (${JSON.stringify(corvane.exit)})\n${corvane.stderrTail()}`);
        }
        const { code, signal } = await corvane.terminate(EXIT_TIMEOUT_MS);
        assert(code === 0 && signal === null, `exit code ${code}, signal ${signal}\n${corvane.stderrTail()}`);
      });
    }
    await corvane?.kill();
    clearTimeout(watchdog);
    await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
  }
}

// CORVANE_E2E_SUITES (comma-separated; the default is every suite) picks the suites to run.
const suites = new Set((process.env.CORVANE_E2E_SUITES ?? 'smoke,first-start,chat,permissions,queue,legacy,steering,compaction,transition,files,git,diagnostics,artifacts,rules,project-skills,skill-drafts,mcp,extensions,real-agent,daily-use,window-xvfb,rules-agent,experts-agent,host-tools,plugins,idle-page,secrets,experts,account,tfs,documents,announcements,lumidex,lumidex-drop,lumidex-agent,lumidex-window,diagnostics-agent,updates,legacy-import,handoffs,account-window,tfs-mcp,marketplace,gateway-agent,gateway,child-env').split(',').map((x) => x.trim()));
// Each suite's wall time, printed at the end (CI shows them beside the other suites' times).
const suiteTimes = [];
const smokeStarted = Date.now();
try {
  if (suites.has('smoke')) await main();
} catch (error) {
  results.push({ name: 'harness', ok: false });
  log(`not ok - harness: ${redact(describe(error))}`);
}
if (suites.has('smoke')) suiteTimes.push(['smoke', Date.now() - smokeStarted]);

// The window's suites, each with a Corvane and a home of its own, in this order. A suite is
// `async (helpers) => void`; it reports through helpers.check. The real agent's suite may first
// download the agent runtime into its cache, and has a longer limit.
const windowSuites = [
  ['first-start', firstStartSuite],
  ['chat', chatSuite],
  ['permissions', permissionsSuite],
  ['queue', queueSuite],
  ['legacy', legacySuite],
  ['steering', steeringSuite],
  ['compaction', compactionSuite],
  ['transition', transitionSuite],
  ['files', filesSuite],
  ['git', gitSuite],
  ['diagnostics', diagnosticsSuite],
  ['artifacts', artifactsSuite],
  ['rules', rulesSuite],
  ['project-skills', projectSkillsSuite],
  ['skill-drafts', skillDraftsSuite],
  ['mcp', mcpSuite],
  ['extensions', extensionsSuite],
  ['real-agent', realAgentSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['daily-use', dailyUseSuite, DAILY_USE_TIMEOUT_MS],
  ['window-xvfb', windowXvfbSuite],
  ['rules-agent', rulesAgentSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['experts-agent', expertsAgentSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['host-tools', hostToolsSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['diagnostics-agent', diagnosticsAgentSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['plugins', pluginsSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['idle-page', idlePageSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['secrets', secretsSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['experts', expertsSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['handoffs', handoffsSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['account', accountSuite, ACCOUNT_SUITE_TIMEOUT_MS],
  ['tfs', tfsSuite],
  ['documents', documentsSuite],
  ['announcements', announcementsSuite],
  ['lumidex', lumidexSuite],
  ['lumidex-drop', lumidexDropSuite],
  ['lumidex-agent', lumidexAgentSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['gateway-agent', gatewayAgentSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['gateway', gatewaySuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['lumidex-window', lumidexWindowSuite],
  ['account-window', accountWindowSuite],
  ['updates', updatesSuite],
  ['legacy-import', legacyImportSuite],
  ['tfs-mcp', tfsMcpSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
  ['marketplace', marketplaceSuite],
  ['child-env', childEnvSuite, REAL_AGENT_SUITE_TIMEOUT_MS],
];
const suiteHelpers = {
  check, assert, log, withTimeout, makeSandbox, Corvane, pageIpc, waitForTestId, startMockModelApi, missingGlyphs,
  pageIpcClientSource: String(ipcClient),
  launchBrowser: () => chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, timeout: LAUNCH_TIMEOUT_MS }),
  baseEnv: baseEnv(),
  BIN, artifacts: ARTIFACTS, peersDir: path.join(here, '../peers'),
  manifestFile: manifestFile(),
  PAGE_TIMEOUT_MS, UI_TIMEOUT_MS, URL_TIMEOUT_MS, EXIT_TIMEOUT_MS,
};
// A name that is no suite would otherwise run nothing and pass.
const unknownSuites = [...suites].filter((n) => n !== 'smoke' && !windowSuites.some(([name]) => name === n));
if (unknownSuites.length) {
  log(`not ok - no e2e suite is named ${unknownSuites.join(', ')}`);
  process.exit(1);
}
for (const [name, suite, limitMs = WHOLE_RUN_TIMEOUT_MS] of windowSuites) {
  if (!suites.has(name)) continue;
  fatal = false;
  const suiteStarted = Date.now();
  const watchdog = setTimeout(() => {
    log(`not ok - ${name} checks: exceeded ${limitMs} ms`);
    const passed = results.filter((r) => r.ok).length;
    log(`${passed} passed, ${results.length - passed + 1} failed`);
    process.exit(1);
  }, limitMs);
  try {
    await suite(suiteHelpers);
  } catch (error) {
    results.push({ name: `${name} harness`, ok: false });
    log(`not ok - ${name} harness: ${redact(describe(error))}`);
  }
  clearTimeout(watchdog);
  suiteTimes.push([name, Date.now() - suiteStarted]);
}
// A run inside the real agent's network namespace is part of that suite's time in the outer run.
if (process.env.CORVANE_E2E_NETNS !== 'inside')
  log(`suite times: ${suiteTimes.map(([name, ms]) => `${name} ${(ms / 1000).toFixed(1)} s`).join(', ')}`);
const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
