// End-to-end checks of the MCP tab of the extension center: the standard-I/O test server
// (tests/peers/mcp-test-server.mjs) is added there, its env value comes back masked, its test
// shows success, a rename shows in its row, and the next agent session starts with it bound to
// its command (the ACP test agent records the session/new Corvane sends); once switched off, a
// session of another project starts without it, and switched on again that idle session starts
// again with it. Run by run.mjs with a Corvane of its own in a
// fresh home.

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { inPage, openProjectByPath, provisionAgent, recordedSessionStarts, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { ACK_INITIALIZE } from './queue.mjs';

const SERVER_ID = 'e2e-echo';
const SECRET = 'e2e-secret-5Q9';

export async function mcpSuite(h) {
  const { check, assert, log, withTimeout, makeSandbox, Corvane, waitForTestId, missingGlyphs } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const projectDir = path.join(sandbox.root, 'project');
  const otherDir = path.join(sandbox.root, 'other');
  await mkdir(projectDir, { recursive: true });
  await mkdir(otherDir, { recursive: true });
  const answer = [{ chunks: ['MCP', ' ready'], delayMs: 10 }, { stopReason: 'end_turn' }];
  const { recordFile } = await provisionAgent(h, sandbox, { initialize: ACK_INITIALIZE, prompts: [answer, answer] });
  const serverScript = path.join(h.peersDir, 'mcp-test-server.mjs');

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'mcp');
  const sessionStarts = () => recordedSessionStarts(recordFile);
  const sessionNews = async () => (await sessionStarts()).filter((m) => m.method === 'session/new');
  const waitFor = async (read, n, what) => {
    const until = Date.now() + h.UI_TIMEOUT_MS;
    for (;;) {
      const all = await read();
      if (all.length >= n) return all;
      if (Date.now() > until) throw new Error(`${what}: ${all.length} session starts recorded`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const waitForSessionNews = (n, what) => waitFor(sessionNews, n, what);
  const row = (predicate, what) =>
    waitForTestId(page, 'mcp-panel', inPage(`(sel, v) => { const r = document.querySelector(\`\${sel} [data-id="\${v.id}"]\`); return (${predicate})(r, v); }`, { id: SERVER_ID }), what);
  const inRow = (testId) => `[data-testid="mcp-row"][data-id="${SERVER_ID}"] [data-testid="${testId}"]`;
  const ask = async (question) => {
    await page.fill('[data-testid="composer-input"]', question);
    await page.press('[data-testid="composer-input"]', 'Enter');
  };
  let page = null;

  try {
    const started = await startSuitePage(h, 'mcp', 'in a fresh home with a provisioned agent runtime', {
      env, viewport: { width: 1200, height: 800 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    const { target } = started;
    page = started.page;

    await check(
      'mcp: the page opens with the mock model API as the default endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
      },
      { isFatal: true },
    );

    await check(
      'mcp: the standard-I/O test server is added in the MCP tab and listed with its env value masked',
      async () => {
        await page.click('[data-testid="open-extensions"]');
        await page.click('[data-testid="extension-tab-mcp"]');
        await waitForTestId(page, 'mcp-panel', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the MCP tab');
        // A fresh home lists only the built-in Lumidex capability server, switched off.
        await waitForTestId(
          page,
          'mcp-panel',
          (sel) => {
            const rows = [...document.querySelectorAll(`${sel} [data-testid="mcp-row"]`)];
            return rows.length === 1 && rows[0].dataset.id === 'lumidex-capability' && rows[0].dataset.enabled === 'false';
          },
          'the list of the built-in server alone',
        );
        await page.click('[data-testid="mcp-add"]');
        await page.fill('[data-testid="mcp-editor-id"]', SERVER_ID);
        const spec = { command: process.execPath, args: [serverScript], env: { E2E_TOKEN: SECRET } };
        await page.fill('[data-testid="mcp-editor-spec"]', JSON.stringify(spec, null, 2));
        await page.click('[data-testid="mcp-editor-save"]');
        await waitForTestId(page, 'mcp-editor', (sel) => document.querySelector(sel) === null, 'the form closed after the save');
        await row('(r) => r?.dataset.enabled === "true"', 'the new server, enabled');
        const summary = await page.locator(inRow('mcp-summary')).textContent();
        assert(summary === `${process.execPath} ${serverScript}`, `the row reads ${summary}`);
        const text = await page.locator('[data-testid="extension-center"]').textContent();
        assert(!text.includes(SECRET), 'the env value is shown in the clear');
        // The edit form shows the masked configuration too, and closes without a change.
        await page.click(inRow('mcp-edit'));
        const shown = JSON.parse(await page.locator('[data-testid="mcp-editor-spec"]').inputValue());
        assert(shown.env.E2E_TOKEN !== SECRET && shown.env.E2E_TOKEN !== '', `the form shows env ${JSON.stringify(shown.env)}`);
        await shot(page, 'mcp-editor');
        await page.click('[data-testid="mcp-editor-cancel"]');
      },
      { isFatal: true },
    );

    await check('mcp: "测试" answers success for the server', async () => {
      await page.click(inRow('mcp-test'));
      await waitForTestId(page, 'mcp-test-result', (sel) => ['success', 'failure'].includes(document.querySelector(sel)?.dataset.state), 'the test result');
      const result = page.locator(inRow('mcp-test-result'));
      const [state, text] = [await result.getAttribute('data-state'), await result.textContent()];
      assert(state === 'success' && text.startsWith('连接成功'), `the test shows ${state}: ${text}`);
    });

    await check('mcp: a rename shows in the row and a name the rules refuse is shown as refused', async () => {
      await page.click(inRow('mcp-rename'));
      await page.fill(inRow('mcp-rename-input'), '  回声服务  ');
      await page.click(inRow('mcp-rename-save'));
      await row('(r) => r?.querySelector(\'[data-testid="mcp-name"]\')?.textContent === "回声服务"', 'the new name');
      await page.click(inRow('mcp-rename'));
      await page.fill(inRow('mcp-rename-input'), 'x'.repeat(129));
      await page.click(inRow('mcp-rename-save'));
      await waitForTestId(page, 'mcp-error', (sel) => document.querySelector(sel)?.textContent === '显示名称最多 128 个字符，且不能包含控制字符', 'the refusal');
      await page.click(`[data-testid="mcp-row"][data-id="${SERVER_ID}"] .mcp-rename button[type="button"]`);
      await shot(page, 'mcp-tab');
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    });

    await check('mcp: the next session\'s agent receives the server bound to its command', async () => {
      await openProjectByPath(h, page, projectDir);
      await ask('First question');
      await waitForTestId(page, 'chat-view', inPage((sel, v) => document.querySelector(sel)?.textContent.includes(v), 'MCP ready'), 'the answer');
      const [first] = await waitForSessionNews(1, 'the first session start');
      const servers = first.params.mcpServers ?? [];
      const bound = servers.find((s) => s.name === SERVER_ID);
      assert(bound, `session/new carries ${JSON.stringify(servers)}`);
      assert(bound.command === process.execPath, `the command is ${bound.command}`);
      assert(JSON.stringify(bound.args) === JSON.stringify([serverScript]), `the args are ${JSON.stringify(bound.args)}`);
      // The agent gets the real value; only the window's answers are masked.
      assert(JSON.stringify(bound.env) === JSON.stringify([{ name: 'E2E_TOKEN', value: SECRET }]), `the env is ${JSON.stringify(bound.env)}`);
    });

    await check('mcp: switched off in the tab, the server is left out of the next session', async () => {
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-mcp"]');
      await row('(r) => r !== null', 'the server listed');
      await page.click(inRow('mcp-enabled'));
      await row('(r) => r?.dataset.enabled === "false"', 'the server, off');
      const before = (await sessionNews()).length;
      await openProjectByPath(h, page, otherDir);
      await ask('Second question');
      const all = await waitForSessionNews(before + 1, 'the other session start');
      const started = all.find((m) => m.params.cwd === otherDir);
      assert(started, `no session/new in ${otherDir}: ${all.map((m) => m.params.cwd).join(', ')}`);
      const names = (started.params.mcpServers ?? []).map((s) => s.name);
      assert(!names.includes(SERVER_ID), `the switched-off server is still bound: ${JSON.stringify(names)}`);
    });

    await check('mcp: switched on again, the idle session of the other project starts again with the server; "重载运行时" is accepted', async () => {
      const before = (await sessionStarts()).length;
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-mcp"]');
      await row('(r) => r?.dataset.enabled === "false"', 'the server, off');
      await page.click(inRow('mcp-enabled'));
      await row('(r) => r?.dataset.enabled === "true"', 'the server, on again');
      const inOther = async () => (await sessionStarts()).slice(before).filter((m) => m.params.cwd === otherDir);
      const [again] = await waitFor(inOther, 1, 'the other project\'s session started again');
      const names = (again.params.mcpServers ?? []).map((s) => s.name);
      assert(names.includes(SERVER_ID), `the server is not bound on the restart: ${JSON.stringify(names)}`);
      await page.click('[data-testid="extension-runtime-reload"]');
      await waitForTestId(page, 'extension-reload-hint', (sel) => document.querySelector(sel)?.textContent.startsWith('已请求重载'), 'the accepted reload');
      assert((await page.locator('[data-testid="mcp-error"]').count()) === 0, 'the reload was refused');
    });

    await check('mcp: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# mcp screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
