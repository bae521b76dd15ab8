// End-to-end checks of credentials and outside addresses with the agent Corvane installs (its
// runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1:
//   - the fifteen credential forms (tests/fixtures/redaction/secret-forms.json), typed into a
//     prompt and read by the agent's Read tool from a project file, reach neither the trace rows
//     the trace commands answer nor the trace events pushed to the window;
//   - a standard-I/O MCP server that writes a lot before it fails: the MCP tab shows the test's
//     cause, the server's redacted last 8 KiB in a box of its own and a copy button;
//   - an MCP server at a plain-http address of this machine's own network interface (the MCP
//     test server, reached through a forwarder that counts connections): the tab asks about it,
//     and neither the test nor the agent touches it until the user agrees there; afterwards the
//     test passes and the agent calls its tool.

import { once } from 'node:events';
import { spawn } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { openProjectByPath, readRecords, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const NOISY = 'e2e-noisy';
const REMOTE = 'e2e-remote';
const ECHO = 'remote-echo-7Kq';
const HEADER_SECRET = 'e2e-plain-header-4Zt';

/** This machine's first IPv4 address that is not loopback: a plain-http host that is "another machine" to the check. */
function outsideAddress() {
  for (const list of Object.values(os.networkInterfaces()))
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  return null;
}

/** The MCP test server over HTTP on loopback; answers its port and a stop. */
async function startHttpMcp(h, recordFile) {
  const child = spawn(process.execPath, [path.join(h.peersDir, 'mcp-test-server.mjs'), '--mode', 'http', '--record', recordFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await h.withTimeout(
    (async () => {
      for await (const line of lines) if (line.startsWith('PORT=')) return Number(line.slice(5));
      throw new Error('the MCP test server ended before it listened');
    })(),
    h.UI_TIMEOUT_MS,
    'the HTTP MCP test server',
  );
  return { port, stop: () => child.stdin.end() };
}

/** A TCP forwarder on `host` to 127.0.0.1:`port`, counting the connections it took. */
async function startForwarder(host, port) {
  const state = { connections: 0 };
  const server = net.createServer((socket) => {
    state.connections++;
    const upstream = net.connect(port, '127.0.0.1');
    socket.pipe(upstream).pipe(socket);
    const end = () => { socket.destroy(); upstream.destroy(); };
    socket.on('error', end);
    upstream.on('error', end);
  });
  server.listen(0, host);
  await once(server, 'listening');
  return { port: server.address().port, state, stop: () => server.close() };
}

function turns(projectDir) {
  const tool = (id, name, input) => ({ tool: { id, name, input } });
  return [
    { when: 'Read the secrets file.', replies: [tool('toolu_secrets_read', 'Read', { file_path: path.join(projectDir, 'secrets.txt') }), { text: 'The secrets file is read.' }] },
    { when: 'Use the remote echo tool first.', replies: [tool('toolu_remote_1', `mcp__${REMOTE}__echo`, { text: ECHO }), { text: 'The first remote echo turn ended.' }] },
    { when: 'Use the remote echo tool again.', replies: [tool('toolu_remote_2', `mcp__${REMOTE}__echo`, { text: ECHO }), { text: 'The second remote echo turn ended.' }] },
  ];
}

/** In the page: a connection of its own that keeps every trace event frame's text in window.__traceFrames. */
const recordTraceFrames = `(async () => {
  const key = new URLSearchParams(location.search).get('w');
  const ws = new WebSocket('ws://' + location.host + '/ipc' + (key ? '?w=' + key : ''));
  window.__traceFrames = [];
  ws.onmessage = (m) => { if (typeof m.data === 'string' && m.data.includes('"trace://event"')) window.__traceFrames.push(m.data); };
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('no /ipc')); });
  window.__traceSocket = ws;
  return true;
})()`;

export async function secretsSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser, withTimeout, missingGlyphs } = h;
  const forms = JSON.parse(await readFile(path.join(h.peersDir, '../fixtures/redaction/secret-forms.json'), 'utf8'));
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const host = outsideAddress();
  const env = scenarioEnv(h, sandbox);
  // The agent reaches the forwarder directly, as it would reach a server on the user's network.
  if (host) env.NO_PROXY = env.no_proxy = `${env.NO_PROXY},${host}`;
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  await writeFile(path.join(projectDir, 'secrets.txt'), forms.map((f) => f.text).join('\n') + '\n');
  const mcpRecord = path.join(sandbox.root, 'mcp-http.jsonl');

  let corvane = null;
  let browser = null;
  let httpMcp = null;
  let forwarder = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'secrets');
  const { waitTurn, saved, idle, send, permissionCard, answer } = agentTurns(() => corvane);
  const call = (page, cmd, args) => pageIpc(page, new Function('call', `return call(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`), cmd);
  const inRow = (id, testId) => `[data-testid="mcp-row"][data-id="${id}"] [data-testid="${testId}"]`;
  const openMcpTab = async (page) => {
    await page.click('[data-testid="open-extensions"]');
    await page.click('[data-testid="extension-tab-mcp"]');
    await waitForTestId(page, 'mcp-panel', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the MCP tab');
  };
  const testInTab = async (page, id) => {
    await page.click(inRow(id, 'mcp-test'));
    await page.waitForFunction(
      (sel) => ['success', 'failure'].includes(document.querySelector(sel)?.dataset.state),
      inRow(id, 'mcp-test-result'),
      { timeout: h.UI_TIMEOUT_MS, polling: 50 },
    );
    return page.locator(inRow(id, 'mcp-test-result'));
  };
  const leaks = (text) => forms.filter((f) => text.includes(f.secret)).map((f) => f.name);
  const requests = async () => (await fetch(`${await mockApi.ready}/__requests`)).json();

  try {
    assert(host !== null, 'this machine has no IPv4 address besides loopback for the plain-http server');
    const base = await mockApi.ready;
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns(projectDir)) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    httpMcp = await startHttpMcp(h, mcpRecord);
    forwarder = await startForwarder(host, httpMcp.port);
    const remoteUrl = `http://${host}:${forwarder.port}/json`;
    const remoteOrigin = `http://${host}:${forwarder.port}`;

    const target = await check(
      'secrets: corvane starts with the runtime from the cache',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('secrets: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);

    await check(
      'secrets: the project opens with the mock endpoint and the two MCP servers are registered',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        const runtime = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null };
        const noisy = {
          command: '/bin/sh',
          args: ['-c', 'seq 0 19999 | sed "s/^/loading module /" >&2; echo "config DB_PASSWORD=Hunter2-prod-77 rejected" >&2; exit 3'],
        };
        const remote = { type: 'http', url: remoteUrl, headers: { Authorization: `Bearer ${HEADER_SECRET}` } };
        for (const [id, spec] of [[NOISY, noisy], [REMOTE, remote]]) {
          const out = await call(page, 'mcp_server_save', { config: { id, enabled: true, source: 'local', spec, runtime } });
          assert(out.ok, `saving ${id} answered ${JSON.stringify(out)}`);
        }
        const listed = await call(page, 'mcp_server_list', {});
        const row = listed.result.find((s) => s.id === REMOTE);
        assert(row?.plainHttpToConfirm === remoteOrigin, `the remote server lists ${JSON.stringify(row)}`);
      },
      { isFatal: true },
    );

    await check('secrets: a failed test shows its cause, a bounded redacted stderr box and a copy button', async () => {
      await openMcpTab(page);
      const result = await testInTab(page, NOISY);
      assert((await result.getAttribute('data-state')) === 'failure', 'the noisy server passed its test');
      const cause = await result.locator('p').first().textContent();
      // The server ends at once, before or (on a loaded machine) just after the probe's early
      // check: either way the cause says how it ended.
      assert(['MCP 服务器在初始化前已退出（退出码 3）', 'MCP 服务器未能接收初始化请求（退出码 3）'].includes(cause), `the cause reads ${cause}`);
      const box = await page.locator(inRow(NOISY, 'mcp-test-stderr')).textContent();
      assert(box.startsWith('[stderr truncated to last 8 KiB]\n'), `the box starts ${JSON.stringify(box.slice(0, 80))}`);
      assert(box.length <= 8 * 1024 + 64, `the box holds ${box.length} characters`);
      assert(box.endsWith('config DB_PASSWORD=[REDACTED] rejected'), `the box ends ${JSON.stringify(box.slice(-80))}`);
      assert(!box.includes('Hunter2-prod-77'), 'the stderr box shows the password');
      // The box scrolls inside the row instead of stretching the tab.
      const height = await page.locator(inRow(NOISY, 'mcp-test-stderr')).evaluate((el) => el.getBoundingClientRect().height);
      assert(height < 300, `the box is ${height} px high`);
      // The whole text goes to the clipboard command (the unit test of the tab checks what it
      // sends); this machine has no display session, so the command's refusal is what shows.
      await page.click(inRow(NOISY, 'mcp-test-copy'));
      await page.waitForFunction((sel) => document.querySelector(sel)?.textContent !== '复制完整错误', inRow(NOISY, 'mcp-test-copy'), { timeout: h.UI_TIMEOUT_MS });
      const note = await page.locator(inRow(NOISY, 'mcp-test-copy')).textContent();
      assert(note === '已复制' || note.startsWith('无法复制：'), `the copy button reads ${note}`);
      log(`# secrets: the copy button answered ${JSON.stringify(note)}`);
      await shot(page, 'mcp-failed-test');
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    });

    await check('secrets: the plain-http server on another address is asked about, and its test sends nothing', async () => {
      const question = await page.locator(inRow(REMOTE, 'mcp-plain-http')).textContent();
      assert(question.includes(remoteOrigin) && question.includes('明文'), `the question reads ${question}`);
      const result = await testInTab(page, REMOTE);
      const text = await result.textContent();
      assert(text.startsWith(`${remoteOrigin} 使用未加密的 http`), `the test reads ${text}`);
      assert(forwarder.state.connections === 0, `the test connected ${forwarder.state.connections} times`);
      await shot(page, 'mcp-plain-http-question');
    });

    let sessionId = null;
    await check('secrets: the fifteen forms from a prompt and a tool reach no trace row, trace answer or trace event', async () => {
      await openProjectByPath(h, page, projectDir);
      await page.evaluate(recordTraceFrames);
      await send(page, `Read the secrets file. These are mine too:\n${forms.map((f) => f.text).join('\n')}`);
      await saved(page, 'The secrets file is read.', 'the turn after the Read');
      await idle(page, 'the Read turn closed');
      sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      // The model got the file and the prompt as they are: only what Corvane keeps is redacted.
      const sent = JSON.stringify(await requests());
      assert(sent.includes('Hunter2-prod-77'), 'the prompt did not reach the model');
      await waitTurn(page, 'the trace events of the turn', () => (window.__traceFrames ?? []).some((f) => f.includes('tool/result')));
      const page1 = await call(page, 'trace_list', { session_id: sessionId });
      assert(page1.ok && page1.result.events.length > 0, `trace_list answered ${JSON.stringify(page1).slice(0, 300)}`);
      const kinds = page1.result.events.map((e) => e.eventType ?? e.event_type);
      assert(kinds.includes('user/message') && kinds.includes('tool/result'), `the trace holds ${kinds.join(', ')}`);
      let details = '';
      for (const e of page1.result.events) {
        const d = await call(page, 'trace_get_detail', { session_id: sessionId, seq: e.seq });
        assert(d.ok, `trace_get_detail ${e.seq} answered ${JSON.stringify(d)}`);
        details += JSON.stringify(d.result);
      }
      assert(details.includes('DB_PASSWORD=[REDACTED]'), 'the stored prompt lost more than the value');
      const pushed = (await page.evaluate(() => window.__traceFrames)).join('\n');
      for (const [where, text] of [['trace_list', JSON.stringify(page1.result)], ['trace_get_detail', details], ['trace://event', pushed]]) {
        const leaked = leaks(text);
        assert(leaked.length === 0, `${where} holds ${leaked.join(', ')}`);
      }
    });

    await check('secrets: the agent is never handed the unconfirmed server', async () => {
      await send(page, 'Use the remote echo tool first.');
      await saved(page, 'The first remote echo turn ended.', 'the first remote echo turn');
      await idle(page, 'the first remote echo turn closed');
      assert(forwarder.state.connections === 0, `the agent connected ${forwarder.state.connections} times`);
      const sent = JSON.stringify((await requests()).filter((r) => r.body.includes('toolu_remote_1')));
      assert(!sent.includes(`echo: ${ECHO}`), 'the unconfirmed server answered the tool');
    });

    await check('secrets: once confirmed in the tab (kept with the server), the test passes and the agent calls the tool', async () => {
      await openMcpTab(page);
      await page.click(inRow(REMOTE, 'mcp-plain-http-confirm'));
      await page.waitForFunction((sel) => document.querySelector(sel) === null, inRow(REMOTE, 'mcp-plain-http'), { timeout: h.UI_TIMEOUT_MS });
      const listed = await call(page, 'mcp_server_list', {});
      const row = listed.result.find((s) => s.id === REMOTE);
      assert(row.plainHttpOrigin === remoteOrigin && row.plainHttpToConfirm === undefined, `the row reads ${JSON.stringify(row)}`);
      const result = await testInTab(page, REMOTE);
      assert((await result.getAttribute('data-state')) === 'success', `the test reads ${await result.textContent()}`);
      await shot(page, 'mcp-plain-http-confirmed');
      await openProjectByPath(h, page, projectDir);
      await send(page, 'Use the remote echo tool again.');
      await permissionCard(page, `mcp__${REMOTE}__echo`);
      await answer(page, 'allow_once');
      await saved(page, 'The second remote echo turn ended.', 'the second remote echo turn');
      await idle(page, 'the second remote echo turn closed');
      const sent = JSON.stringify((await requests()).filter((r) => r.body.includes('toolu_remote_2')));
      assert(sent.includes(`echo: ${ECHO}`), 'the confirmed server did not answer the agent');
      const recorded = await readRecords(mcpRecord);
      assert(recorded.some((r) => r.headers?.authorization === `Bearer ${HEADER_SECRET}`), 'the agent did not send the configured header');
    });

    await check('secrets: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# secrets screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    forwarder?.stop();
    httpMcp?.stop();
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
