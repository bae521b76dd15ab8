// End-to-end checks of the offer to bring over an older installation's data, with a Corvane of
// its own in a fresh home whose CORVANE_LEGACY_ROOT names a folder written here in the older
// layout (the ACP test agent as its agent, so the workspace is not covered): the dialog lists
// the six counts, the import reports per category, the imported MCP server reaches the agent's
// session/new only once the user switches it on, and the imported session and its message are
// in the window; after a restart the offer stays closed, a reset from the settings brings
// it back, and declining closes it.

import { execFile } from 'node:child_process';
import { mkdir, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { inPage, openProjectByPath, provisionAgent, recordedSessionStarts, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';
import { ACK_INITIALIZE } from './queue.mjs';
import { startSuitePage } from './suite-start.mjs';

const GREETING = '来自旧版的问候';

async function writeLegacyData(root, projectDir, serverScript) {
  await mkdir(root, { recursive: true });
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  const sql = [
    'CREATE TABLE projects (path TEXT, name TEXT, updated_at TEXT);',
    `INSERT INTO projects VALUES (${q(projectDir)}, '旧项目', '2024-01-02 03:04:05');`,
    'CREATE TABLE chat_sessions (id TEXT, title TEXT, project_path TEXT, created_at, updated_at);',
    `INSERT INTO chat_sessions VALUES ('legacy-s1', '旧会话', ${q(projectDir)}, 1704164645, 1704164645);`,
    'CREATE TABLE chat_messages (session_id TEXT, role TEXT, content TEXT, created_at);',
    `INSERT INTO chat_messages VALUES ('legacy-s1', 'user', ${q(GREETING)}, 1704164646);`,
    `INSERT INTO chat_messages VALUES ('legacy-s1', 'assistant', '[{"type":"text","text":"收到"}]', 1704164647);`,
    'CREATE TABLE online_docs (id INTEGER, title TEXT, url TEXT, provider TEXT, category_id INTEGER);',
    `INSERT INTO online_docs VALUES (1, '手册', 'https://www.yuque.com/team/handbook', NULL, NULL);`,
  ].join('\n');
  await promisify(execFile)('sqlite3', [path.join(root, 'chat.db'), sql]);
  const servers = [
    { id: 'old-git', name: 'Git', command: process.execPath, args: [serverScript] },
    // Names the TFS token, which Corvane fills only for the TFS MCP package's own servers.
    { id: 'old-tfs', name: 'TFS', command: process.execPath, args: [serverScript], env: { TFS_PAT: '${TFS_KEY}' } },
  ];
  await writeFile(path.join(root, 'custom-mcp-config.json'), JSON.stringify({ configs: servers }));
}

export async function legacyImportSuite(h) {
  const { check, assert, makeSandbox, waitForTestId } = h;
  const sandbox = await makeSandbox();
  await mkdir(path.join(sandbox.root, 'project'), { recursive: true });
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  const legacyRoot = path.join(sandbox.root, 'old-corvane');
  await writeLegacyData(legacyRoot, projectDir, path.join(h.peersDir, 'mcp-test-server.mjs'));
  const env = { ...h.baseEnv, ...sandbox.dirs, CORVANE_LEGACY_ROOT: legacyRoot };
  const answer = [{ chunks: ['好的'], delayMs: 10 }, { stopReason: 'end_turn' }];
  const { recordFile } = await provisionAgent(h, sandbox, { initialize: ACK_INITIALIZE, prompts: [answer, answer] });
  const sessionNews = async () => (await recordedSessionStarts(recordFile)).filter((m) => m.method === 'session/new');
  const waitForSessionNews = async (n, what) => {
    const until = Date.now() + h.UI_TIMEOUT_MS;
    for (;;) {
      const all = await sessionNews();
      if (all.length >= n) return all;
      if (Date.now() > until) throw new Error(`${what}: ${all.length} session/new recorded`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const ask = async (page, question) => {
    await page.fill('[data-testid="composer-input"]', question);
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.textContent.includes(v.text)', { text: '好的' }), 'the answer');
  };

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'legacy-import');
  const dialogShown = (page) => page.evaluate(() => document.querySelector('[data-testid="legacy-import-dialog"]') !== null);

  try {
    const { target, context, page } = await startSuitePage(h, 'legacy-import', 'with older data', {
      env, viewport: { width: 1300, height: 900 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check('legacy-import: the dialog lists the six counts', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'legacy-import-summary', (sel) => document.querySelector(sel) !== null, 'the import dialog');
      const lines = await page.evaluate(() => [...document.querySelectorAll('[data-testid="legacy-import-summary"] li')].map((e) => e.textContent));
      const want = ['会话 1', '消息 2', '项目 1', 'MCP 服务器 2', 'TFS 设置 无', '在线文档 1'];
      assert(JSON.stringify(lines) === JSON.stringify(want), `the dialog lists ${JSON.stringify(lines)}`);
      await shot(page, 'offered');
    }, { isFatal: true });

    await check('legacy-import: the import reports each category', async () => {
      await page.click('[data-testid="legacy-import-apply"]');
      await waitForTestId(page, 'legacy-import-report', (sel) => document.querySelector(sel) !== null, 'the report');
      const row = (key) => page.evaluate((k) => [...document.querySelectorAll(`[data-testid="legacy-report-${k}"] td`)].map((e) => e.textContent).join('/'), key);
      for (const [key, want] of [['sessions', '1/0/0'], ['messages', '2/0/0'], ['projects', '1/0/0'], ['mcpServers', '2/0/0'], ['onlineDocuments', '1/0/0'], ['tfs', '0/0/0']]) {
        const got = await row(key);
        assert(got === want, `${key}: ${got}, wanted ${want}`);
      }
      const note = await page.textContent('[data-testid="legacy-import-mcp-note"]');
      assert(note === '已导入的 MCP 服务器默认关闭，请在扩展中心启用', `the MCP note reads ${note}`);
      await shot(page, 'report');
      await page.click('[data-testid="legacy-import-close"]');
      assert(!(await dialogShown(page)), 'the dialog stays after closing the report');
    });

    await check('legacy-import: the imported server reaches a session only once switched on', async () => {
      await useMockEndpoint(h, page, mockApi);
      await openProjectByPath(h, page, projectDir);
      await page.click('[data-testid="session-new"]');
      await ask(page, '第一个问题');
      const first = await waitForSessionNews(1, 'the first session start');
      const before = (first.at(-1).params.mcpServers ?? []).map((s) => s.name);
      assert(!before.includes('old-git'), `the switched-off server is bound: ${JSON.stringify(before)}`);
      const on = await h.pageIpc(page, (call) => call('mcp_server_set_enabled', { server_id: 'old-git', enabled: true }), 'mcp_server_set_enabled');
      assert(on.ok, `switching on answered ${JSON.stringify(on)}`);
      await page.click('[data-testid="session-new"]');
      await ask(page, '第二个问题');
      const all = await waitForSessionNews(first.length + 1, 'the second session start');
      const bound = (all.at(-1).params.mcpServers ?? []).find((s) => s.name === 'old-git');
      assert(bound && bound.command === process.execPath, `session/new carries ${JSON.stringify(all.at(-1).params.mcpServers)}`);
    });

    await check('legacy-import: the MCP list says which imported server gets no TFS token', async () => {
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-mcp"]');
      await waitForTestId(page, 'mcp-panel', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the MCP tab');
      const note = (id) => page.evaluate((i) => document.querySelector(`[data-testid="mcp-row"][data-id="${i}"] [data-testid="mcp-tfs-key-note"]`)?.textContent ?? null, id);
      const tfs = await note('old-tfs');
      assert(tfs === '此服务器引用了 ${TFS_KEY}：Corvane 只向 TFS MCP 包的服务器填入 TFS 令牌', `the TFS server's note reads ${tfs}`);
      assert((await note('old-git')) === null, 'the server without the reference has the note too');
      await shot(page, 'mcp-list');
    });

    await check('legacy-import: the imported session and its messages are in the window', async () => {
      await openProjectByPath(h, page, projectDir);
      await waitForTestId(page, 'session-title', inPage('(sel, v) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(v.title))', { title: '旧会话' }), 'the imported session in the list');
      await page.evaluate(() => (location.hash = '#/s/legacy-s1'));
      await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.textContent.includes(v.text)', { text: GREETING }), 'the imported message');
      await shot(page, 'session');
    });

    let again = page;
    await check('legacy-import: after a restart the offer stays closed', async () => {
      await page.close();
      await corvane.kill();
      corvane = new h.Corvane(h.BIN, env);
      const restarted = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
      again = await context.newPage();
      watchPage(again, problems);
      await again.goto(restarted.url, { waitUntil: 'load' });
      await waitForTestId(again, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
      const status = await h.pageIpc(again, (call) => call('legacy_sync_status', {}), 'legacy_sync_status');
      assert(status.ok && status.result.synced === true && status.result.prompt === false, `the status is ${JSON.stringify(status)}`);
      assert(!(await dialogShown(again)), 'the dialog is offered again after the import');
    });

    await check('legacy-import: a reset from the settings offers it again, and declining closes it', async () => {
      await again.click('[data-testid="open-settings"]');
      await again.click('[data-testid="legacy-import-reset"]');
      await waitForTestId(again, 'legacy-import-summary', (sel) => document.querySelector(sel) !== null, 'the dialog after the reset');
      await shot(again, 'reset');
      await again.click('[data-testid="legacy-import-skip"]');
      await again.waitForFunction(() => document.querySelector('[data-testid="legacy-import-dialog"]') === null, null, { timeout: h.UI_TIMEOUT_MS });
      const status = await h.pageIpc(again, (call) => call('legacy_sync_status', {}), 'legacy_sync_status');
      assert(status.ok && status.result.prompt === false && status.result.synced === false, `the status is ${JSON.stringify(status)}`);
    });

    await check('legacy-import: the page raised no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    h.log(`# legacy-import screenshots: ${shots.length}`);
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
