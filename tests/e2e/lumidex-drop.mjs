// The drop and download bridge script, built as the main window builds it
// (tests/tools/lumidex_drop.cpp), in Chromium: a host page standing in for the window
// (fixtures/lumidex-drop-host.html) on a loopback origin of its own frames the chat page of
// the loopback platform (tests/peers/mock-lumidex.mjs) on another. The script is injected into
// every frame as WebKit does; probes, files and downloads cross the two origins as they do in
// the window, with file records from the native reader. No Corvane runs here.

import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm, utimes, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { readRecords, suiteShots } from './chat.mjs';
import { startMockLumidex } from './lumidex.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST_PAGE = path.join(here, 'fixtures', 'lumidex-drop-host.html');

/** The native tool beside the tests of the build that made CORVANE_BIN. */
export function lumidexDropTool(h) {
  return path.join(path.dirname(h.BIN), 'tests', 'corvane_lumidex_drop');
}

/** Runs the tool; answers its standard output (throws on a failure). */
export function runDropTool(h, args) {
  const done = spawnSync(lumidexDropTool(h), args, { encoding: 'utf8' });
  if (done.error) throw new Error(`${lumidexDropTool(h)}: ${done.error.message} (build the target corvane_lumidex_drop)`);
  if (done.status !== 0) throw new Error(`corvane_lumidex_drop ${args[0]} exited ${done.status}: ${done.stdout}${done.stderr}`);
  return done.stdout;
}

/** Serves the host fixture on 127.0.0.1; resolves to {origin, close}. */
function serveHost() {
  return new Promise((resolve) => {
    const server = http.createServer(async (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(await readFile(HOST_PAGE));
    });
    server.listen(0, '127.0.0.1', () => resolve({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }));
  });
}

export async function lumidexDropSuite(h) {
  const { check, assert } = h;
  const root = await mkdtemp(path.join(os.tmpdir(), 'corvane-e2e-drop-'));
  const configFile = path.join(root, 'mock-lumidex.json');
  const recordFile = path.join(root, 'mock-lumidex.jsonl');
  await writeFile(configFile, '{}');
  const mock = startMockLumidex(h, configFile, recordFile);
  const host = await serveHost();
  const foreign = await serveHost();
  const { shot } = await suiteShots(h, 'lumidex-drop');
  const problems = [];
  let browser = null;
  const drops = async () =>
    (await readRecords(recordFile)).filter((r) => r.method === 'DROP');

  try {
    const origins = await check('lumidex-drop: the loopback platform starts', () => mock.ready, { isFatal: true });
    const script = await check('lumidex-drop: the script is built from the platform address and the window origin', () => {
      const text = runDropTool(h, ['script', `${origins.page}/app//`, host.origin]);
      const config = JSON.stringify({ origin: origins.page, path: '/app', hostOrigins: [host.origin] });
      assert(text.includes(`const config = ${config};`), `config not in the script: ${text.slice(0, 200)}`);
      assert(!text.includes('__CORVANE_DROP_CONFIG__'), 'the marker stayed');
      return text;
    }, { isFatal: true });
    browser = await h.launchBrowser();

    // A page of the host fixture framing `frameUrl`, the script in every frame as WebKit puts it.
    const open = async (hostOrigin, frameUrl, { clock = false } = {}) => {
      const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
      await context.addInitScript({ content: script });
      if (clock) await context.clock.install();
      const page = await context.newPage();
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
      await page.goto(`${hostOrigin}/?frame=${encodeURIComponent(frameUrl)}`, { waitUntil: 'load' });
      const frame = page.frames().find((f) => f.url() === frameUrl);
      assert(frame, `no frame on ${frameUrl}: ${page.frames().map((f) => f.url()).join(', ')}`);
      await frame.waitForSelector('#input', { state: 'attached' });
      const send = (type, payload) => page.evaluate(([t, p]) => window.send(t, p), [type, payload]);
      const answers = () => page.evaluate(() => window.answers);
      // Waits for the n-th answer (1-based); the frame handles messages in the order sent, so an
      // answer to a later message also shows that an earlier one was handled without one.
      const nth = async (n) => {
        const until = Date.now() + h.UI_TIMEOUT_MS;
        let got;
        while ((got = await answers()).length < n && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
        assert(got.length >= n, `${got.length} answers, waited for ${n}: ${JSON.stringify(got)}`);
        return got[n - 1];
      };
      return { context, page, frame, send, answers, nth };
    };
    const chat = (input = 'enabled', at = '/app/chat') => `${origins.page}${at}?input=${input}`;
    // Points of the frame (its own CSS pixels): on the footer's textarea, and above the footer.
    const ON_INPUT = { x: 100, y: 520 };
    const ABOVE = { x: 100, y: 100 };

    await check('lumidex-drop: a probe is answered "ready" over an input that takes text and "ignored" elsewhere', async () => {
      const cases = [
        ['enabled', ON_INPUT, 'lumidex:file-drop-ready'],
        ['enabled', ABOVE, 'lumidex:file-drop-ignored'],
        ['disabled', ON_INPUT, 'lumidex:file-drop-ignored'],
        ['readonly', ON_INPUT, 'lumidex:file-drop-ignored'],
      ];
      for (const [input, point, expected] of cases) {
        const p = await open(host.origin, chat(input));
        await p.send('corvane:file-drop-probe', { id: `probe-${input}`, ...point });
        const a = await p.nth(1);
        assert(a.data.type === expected && a.data.payload.id === `probe-${input}`, `${input} at ${JSON.stringify(point)}: ${JSON.stringify(a)}`);
        assert(a.origin === origins.page && a.data.source === 'lumidex' && a.data.version === 1, JSON.stringify(a));
        await p.context.close();
      }
    });

    const records = JSON.parse(await check('lumidex-drop: the native reader gives the records of two files', async () => {
      const text = path.join(root, '需求说明.txt');
      const bytes = path.join(root, 'logo.bin');
      await writeFile(text, '登录页需要支持扫码\n');
      await writeFile(bytes, Buffer.from([0, 1, 2, 250, 255]));
      await utimes(text, new Date(1_700_000_000_000), new Date(1_700_000_000_000));
      return runDropTool(h, ['read', text, bytes]);
    }) ?? '[]');

    await check('lumidex-drop: files after a "ready" probe reach the chat input as a drop, answered "delivered"', async () => {
      assert(records.length === 2, JSON.stringify(records));
      const p = await open(host.origin, chat());
      await p.send('corvane:file-drop-probe', { id: 'd-1', ...ON_INPUT });
      assert((await p.nth(1)).data.type === 'lumidex:file-drop-ready', 'not ready');
      await p.send('corvane:file-drop-files', { id: 'd-1', files: records });
      const a = await p.nth(2);
      assert(a.data.type === 'lumidex:file-drop-delivered' && a.data.payload.id === 'd-1', JSON.stringify(a));
      const until = Date.now() + h.UI_TIMEOUT_MS;
      let got = [];
      while ((got = await drops()).length === 0 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      assert(got.length === 1, `${got.length} drops recorded`);
      const [first, second] = got[0].body;
      assert(first.name === '需求说明.txt' && first.text === '登录页需要支持扫码\n' && first.type === 'text/plain', JSON.stringify(first));
      assert(first.lastModified === 1_700_000_000_000, `lastModified ${first.lastModified}`);
      assert(second.name === 'logo.bin' && second.size === 5, JSON.stringify(second));
      assert(got[0].path.startsWith(`${origins.page}/app/chat`), got[0].path);
      const listed = await p.frame.textContent('#drops');
      assert(listed === '需求说明.txt 28logo.bin 5', listed);
      await shot(p.page, 'delivered');
      await p.context.close();
    });

    await check('lumidex-drop: files with another id, after the frame navigated or without a probe get no answer; bad base64 fails', async () => {
      const p = await open(host.origin, chat());
      const ready = async (id) => {
        const before = (await p.answers()).length;
        await p.send('corvane:file-drop-probe', { id, ...ON_INPUT });
        const a = await p.nth(before + 1);
        assert(a.data.type === 'lumidex:file-drop-ready', JSON.stringify(a));
        return before + 1;
      };
      // Another id; then the right one, whose probe the wrong files spent; then no probe at all.
      let n = await ready('x-1');
      await p.send('corvane:file-drop-files', { id: 'x-2', files: records });
      await p.send('corvane:file-drop-files', { id: 'x-1', files: records });
      await p.send('corvane:file-drop-files', { id: 'x-1', files: records });
      assert((await ready('x-3')) === n + 1, JSON.stringify((await p.answers()).slice(n)));
      // A navigation inside the frame after the probe.
      n = await ready('nav-1');
      await p.frame.evaluate(() => { location.hash = 'elsewhere'; });
      await p.send('corvane:file-drop-files', { id: 'nav-1', files: records });
      assert((await ready('x-5')) === n + 1, 'files after a navigation were answered');
      // Bytes that are not base64.
      n = await ready('bad-1');
      await p.send('corvane:file-drop-files', { id: 'bad-1', files: [{ name: 'a.txt', mimeType: 'text/plain', lastModified: 0, base64: '%%%' }] });
      const failed = await p.nth(n + 1);
      assert(failed.data.type === 'lumidex:file-drop-failed' && failed.data.payload.id === 'bad-1', JSON.stringify(failed));
      assert((await drops()).length === 1, 'a refused message still dropped files');
      await p.context.close();
    });

    await check('lumidex-drop: files 30 001 ms after their probe get nothing; 29 000 ms after, they are delivered', async () => {
      for (const [wait, delivered] of [[30_001, false], [29_000, true]]) {
        const p = await open(host.origin, chat(), { clock: true });
        await p.send('corvane:file-drop-probe', { id: `t-${wait}`, ...ON_INPUT });
        assert((await p.nth(1)).data.type === 'lumidex:file-drop-ready', 'not ready');
        await p.context.clock.fastForward(wait);
        await p.send('corvane:file-drop-files', { id: `t-${wait}`, files: records });
        await p.send('corvane:file-drop-probe', { id: 'after', ...ABOVE });
        const second = await p.nth(2);
        const expected = delivered ? 'lumidex:file-drop-delivered' : 'lumidex:file-drop-ignored';
        assert(second.data.type === expected, `${wait} ms: ${JSON.stringify(second)}`);
        await p.context.close();
      }
    });

    await check('lumidex-drop: a window origin the script was not built for gets no answer', async () => {
      const p = await open(foreign.origin, chat());
      await p.send('corvane:file-drop-probe', { id: 'f-1', ...ON_INPUT });
      await p.page.waitForTimeout(500);
      assert((await p.answers()).length === 0, JSON.stringify(await p.answers()));
      await p.context.close();
    });

    await check('lumidex-drop: the script does nothing in a frame outside the platform path nor in a top-level page', async () => {
      const p = await open(host.origin, chat('enabled', '/other/chat'));
      await p.send('corvane:file-drop-probe', { id: 'o-1', ...ON_INPUT });
      await p.frame.click('#download-blob');
      await p.page.waitForTimeout(500);
      assert((await p.answers()).length === 0, JSON.stringify(await p.answers()));
      const context = await browser.newContext({ acceptDownloads: true });
      await context.addInitScript({ content: script });
      const top = await context.newPage();
      await top.goto(chat(), { waitUntil: 'load' });
      const heard = await top.evaluate(() => new Promise((resolve) => {
        const got = [];
        window.addEventListener('message', (e) => { if (e.data?.source === 'lumidex') got.push(e.data.type); });
        window.postMessage({ source: 'corvane', version: 1, type: 'corvane:file-drop-probe', payload: { id: 't', x: 100, y: 520 } }, '*');
        setTimeout(() => resolve(got), 300);
      }));
      assert(heard.length === 0, JSON.stringify(heard));
      // The page's own download stays the browser's.
      const [download] = await Promise.all([top.waitForEvent('download', { timeout: h.UI_TIMEOUT_MS }), top.click('#download-blob')]);
      assert(download.suggestedFilename() === '周报.txt', download.suggestedFilename());
      await context.close();
      await p.context.close();
    });

    await check('lumidex-drop: blob: and data: downloads of the page reach the window with their bytes', async () => {
      const p = await open(host.origin, chat());
      await p.frame.click('#download-blob');
      const blob = await p.nth(1);
      await p.frame.click('#download-data');
      const data = await p.nth(2);
      for (const [a, name, type, text] of [[blob, '周报.txt', 'text/plain', '周报：一切正常\n'], [data, '数据.csv', 'text/csv', 'a,b\n1,2\n']]) {
        assert(a.data.type === 'lumidex:file-download' && a.origin === origins.page, JSON.stringify(a));
        const { name: got, mimeType, base64, id } = a.data.payload;
        assert(got === name && mimeType === type && typeof id === 'string' && id !== '', JSON.stringify(a.data.payload));
        assert(Buffer.from(base64, 'base64').toString('utf8') === text, `${name}: ${base64}`);
      }
      await p.context.close();
    });

    await check('lumidex-drop: no page errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    mock.stop();
    host.close();
    foreign.close();
    await h.withTimeout(browser?.close() ?? Promise.resolve(), 10_000, 'browser close').catch(() => undefined);
    await rm(root, { recursive: true, force: true }).catch(() => undefined);
  }
}
