// End-to-end checks of the TFS connection and the work item page in the window, against the
// loopback TFS stand-in (tests/peers/mock-tfs.mjs): the settings form (the plain-http warning,
// the connection test with its latency, the collections and the default project), then "my
// tasks", a typed id list, a saved shortcut run again, a work item sent into the chat (its
// reference lands in the composer) and one opened in the browser (a recording opener first on
// Corvane's PATH). The stand-in's log shows the token in the Authorization header only.

import { spawn } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { inPage, openProjectByPath, provisionAgent, stopSuite, suiteShots, watchPage } from './chat.mjs';
import { ACK_INITIALIZE } from './queue.mjs';

const PAT = 'e2e-pat-7Q2xLm9wRt4vZ8';

function workItem(id, title, web) {
  return {
    id,
    url: `http://rest.invalid/_apis/wit/workItems/${id}`,
    ...(web ? { _links: { html: { href: web } } } : {}),
    fields: {
      'System.Id': id,
      'System.Title': title,
      'System.WorkItemType': id === 2 ? 'Bug' : '任务',
      'System.State': '进行中',
      'System.AssignedTo': { displayName: '张三', uniqueName: 'corp\\zhang' },
      'System.TeamProject': '网站',
      'System.Description': '<p>登录页在 <b>刷新</b> 后报错</p>',
      'System.ChangedDate': '2026-12-01T10:00:00Z',
    },
  };
}

/** The stand-in on 127.0.0.1, its script and its request log; resolves once it listens. */
async function startMockTfs(h, dir, config) {
  const configFile = path.join(dir, 'mock-tfs.json');
  const logFile = path.join(dir, 'mock-tfs-requests.jsonl');
  await writeFile(configFile, JSON.stringify(config));
  const child = spawn(process.execPath, [path.join(h.peersDir, 'mock-tfs.mjs'), configFile, logFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => (l.startsWith('PORT=') ? resolve(Number(l.slice(5))) : reject(new Error(`mock-tfs said ${l}`))));
    child.once('exit', (code) => reject(new Error(`mock-tfs exited with ${code}`)));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    requests: async () =>
      (await readFile(logFile, 'utf8').catch(() => ''))
        .split('\n')
        .filter((l) => l !== '')
        .map((l) => JSON.parse(l)),
    stop: () => child.kill(),
  };
}

export async function tfsSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, waitForTestId, launchBrowser, missingGlyphs, withTimeout } = h;
  const sandbox = await makeSandbox();
  await provisionAgent(h, sandbox, { initialize: ACK_INITIALIZE });
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  // The desktop's opener, recording what it is asked to open.
  const bin = path.join(sandbox.root, 'bin');
  const opened = path.join(sandbox.root, 'opened.txt');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  const env = { ...h.baseEnv, ...sandbox.dirs, PATH: `${bin}:${h.baseEnv.PATH ?? process.env.PATH}` };

  let mock = null;
  // TFS writes its links percent-encoded.
  const web = (id) => encodeURI(`${mock.base}/tfs/Main/网站/_workitems/edit/${id}`);
  let corvane = null;
  let browser = null;
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'tfs');
  const glyphProblems = [];
  const glyphs = async (page, where) => {
    const { missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    if (missing.length) glyphProblems.push(`${where}: ${missing.join(' ')}`);
  };
  try {
    mock = await startMockTfs(h, sandbox.root, {});
    await writeFile(
      path.join(sandbox.root, 'mock-tfs.json'),
      JSON.stringify({
        collections: { status: 404 },
        admin: { status: 200, body: '<script>var p = {"collections":{"Main":{"d":"主集合 {x}"},"Locked":{}}};</script>' },
        projects: { Main: { status: 200, projects: [{ id: 'p1', name: '网站' }, { id: 'p2', name: 'Tools' }] }, Locked: { status: 401 } },
        wiql: { ids: [2, 1] },
        workItems: { 1: workItem(1, '修复登录页报错', null), 2: workItem(2, '刷新后白屏', null), 3: workItem(3, '导出按钮无响应', null) },
      }),
    );
    // The html links point back at the stand-in, so the opened address is known.
    const config = JSON.parse(await readFile(path.join(sandbox.root, 'mock-tfs.json'), 'utf8'));
    for (const id of ['1', '2']) config.workItems[id]._links = { html: { href: web(id) } };
    await writeFile(path.join(sandbox.root, 'mock-tfs.json'), JSON.stringify(config));

    corvane = new Corvane(h.BIN, env);
    const target = await check('tfs: corvane starts', () => corvane.waitForUrl(h.URL_TIMEOUT_MS), { isFatal: true });
    browser = await check('tfs: chromium starts', () => launchBrowser(), { isFatal: true });
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    watchPage(page, problems);
    await page.goto(target.url);
    await waitForTestId(page, 'runtime-overlay', (sel) => document.querySelector(sel) === null, 'the agent runtime ready');
    let sessionId = '';

    await check('tfs: a project is open with its session', async () => {
      await openProjectByPath(h, page, projectDir);
      sessionId = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]').dataset.session);
      assert(sessionId !== '', 'no session');
    }, { isFatal: true });

    await check('tfs: the form warns for plain http, tests the connection and shows its latency', async () => {
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'tfs-settings', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the TFS section');
      await page.fill('[data-testid="tfs-server-url"]', 'http://tfs.corp.invalid:8080/tfs');
      await waitForTestId(page, 'tfs-http-warning', (sel) => document.querySelector(sel)?.textContent === '连接未加密：PAT 会以明文发送到该服务器', 'the plain-http warning');
      await page.locator('[data-testid="tfs-settings"]').scrollIntoViewIfNeeded();
      await shot(page, 'http-warning');
      await glyphs(page, 'settings');
      await page.fill('[data-testid="tfs-server-url"]', `${mock.base}/tfs`);
      assert((await page.locator('[data-testid="tfs-http-warning"]').count()) === 0, 'the warning stays for a loopback address');
      await page.fill('[data-testid="tfs-pat"]', PAT);
      await page.click('[data-testid="tfs-test"]');
      await waitForTestId(page, 'tfs-test-result', (sel) => /^连接成功（\d+ ms）$/.test(document.querySelector(sel)?.textContent ?? ''), 'the test result with its latency');
      await waitForTestId(page, 'tfs-status', (sel) => document.querySelector(sel)?.textContent === '已连接', 'the connected status');
    });

    await check('tfs: the collections are listed with their access, one is chosen and a default project picked', async () => {
      await waitForTestId(page, 'tfs-collections', inPage('(sel) => document.querySelectorAll(sel + " li").length === 2'), 'the collections');
      const rows = await page.locator('[data-testid="tfs-collections"] li').allTextContents();
      assert(rows.join('|') === 'Main 可访问|Locked 无权限', `the collections read ${rows.join('|')}`);
      assert((await page.inputValue('[data-testid="tfs-collection"]')) === 'Main', 'the readable collection is chosen');
      await waitForTestId(page, 'tfs-default-project', inPage('(sel) => [...document.querySelectorAll(sel + " option")].some((o) => o.value === "网站")'), 'the projects of Main');
      await page.selectOption('[data-testid="tfs-default-project"]', '网站');
      await page.click('[data-testid="tfs-save"]');
      await waitForTestId(page, 'tfs-notice', (sel) => document.querySelector(sel)?.textContent === '已保存', 'the save');
      await shot(page, 'settings-saved');
      await glyphs(page, 'settings saved');
      const stored = await h.pageIpc(page, "(call) => call('tfs_load', {})", 'tfs_load');
      assert(stored.ok && stored.result.selectedCollection === 'Main' && stored.result.defaultProject === '网站', `stored ${JSON.stringify(stored)}`);
      assert(!JSON.stringify(stored).includes(PAT), 'the window received the token in clear');
      assert(stored.result.patToken.includes('\u2022'), `the token shows as ${stored.result.patToken}`);
    });

    await check('tfs: "my tasks" lists the work items of the saved collection and project', async () => {
      await page.click('[data-testid="settings-back"]');
      await page.click('[data-testid="open-tfs"]');
      await waitForTestId(page, 'tfs-context', (sel) => document.querySelector(sel)?.textContent === '集合：Main · 项目：网站', 'the query context');
      await page.click('[data-testid="tfs-run-mine"]');
      await waitForTestId(page, 'tfs-item', (sel) => document.querySelectorAll(sel).length === 2, 'two work items');
      const first = await page.locator('[data-testid="tfs-item"]').first().textContent();
      for (const part of ['#2', '刷新后白屏', 'Bug', '进行中', '指派给 张三', '项目 网站', '登录页在 刷新 后报错'])
        assert(first.includes(part), `the first work item reads ${first}`);
      await shot(page, 'my-tasks');
      await glyphs(page, 'my tasks');
    });

    await check('tfs: a typed id list is read in one batch', async () => {
      await page.click('[data-testid="tfs-tab-ids"]');
      await page.fill('[data-testid="tfs-ids"]', '3, 1 3');
      await page.click('[data-testid="tfs-run-ids"]');
      await waitForTestId(page, 'tfs-item', (sel) => [...document.querySelectorAll(sel)].map((e) => e.dataset.id).join(',') === '3,1', 'the work items 3 and 1');
      const batch = (await mock.requests()).filter((r) => r.path.includes('/_apis/wit/workitems?ids=3,1&'));
      assert(batch.length === 1, `batch requests: ${batch.length}`);
      await shot(page, 'ids');
    });

    await check('tfs: a WIQL text saved as a shortcut runs again from the list', async () => {
      await page.click('[data-testid="tfs-tab-wiql"]');
      const wiql = "SELECT [System.Id] FROM WorkItems WHERE [System.State] = '进行中'";
      await page.fill('[data-testid="tfs-wiql"]', wiql);
      await page.fill('[data-testid="tfs-shortcut-name"]', '进行中的工作');
      await page.click('[data-testid="tfs-save-shortcut"]');
      await waitForTestId(page, 'tfs-shortcut', (sel) => document.querySelector(sel)?.textContent === '进行中的工作', 'the saved shortcut');
      await page.fill('[data-testid="tfs-wiql"]', '');
      const before = (await mock.requests()).length;
      await page.click('[data-testid="tfs-shortcut"]');
      await waitForTestId(page, 'tfs-item', (sel) => document.querySelectorAll(sel).length === 2, 'the shortcut results');
      const posted = (await mock.requests()).slice(before).filter((r) => r.method === 'POST');
      assert(posted.length === 1 && JSON.parse(posted[0].body).query === wiql, `the shortcut posted ${JSON.stringify(posted)}`);
      await shot(page, 'shortcut');
      await glyphs(page, 'shortcut');
    });

    await check('tfs: a work item opens in the browser through the desktop opener', async () => {
      await page.locator('[data-testid="tfs-item"][data-id="1"] [data-testid="tfs-open"]').click();
      const until = Date.now() + h.UI_TIMEOUT_MS;
      let got = '';
      while (Date.now() < until && !(got = await readFile(opened, 'utf8').catch(() => '')).includes('\n')) await new Promise((r) => setTimeout(r, 50));
      const shown = await page.locator('[data-testid="tfs-page-error"]').textContent().catch(() => '');
      assert(got === `${web(1)}\n`, `the opener was asked for ${JSON.stringify(got)} ${shown}`);
    });

    await check('tfs: "send to chat" puts the reference into the last session\'s composer', async () => {
      await page.locator('[data-testid="tfs-item"][data-id="2"] [data-testid="tfs-send"]').click();
      await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.dataset.session === v.id', { id: sessionId }), 'the session');
      const expected = `[TFS #2] 刷新后白屏（Bug · 进行中）\n${web(2)}`;
      await waitForTestId(page, 'composer-input', inPage('(sel, v) => document.querySelector(sel)?.value === v.text', { text: expected }), 'the reference in the composer');
      await shot(page, 'sent-to-chat');
      await glyphs(page, 'chat');
    });

    await check('tfs: the token went only in the Authorization header', async () => {
      const all = await mock.requests();
      const auth = `Basic ${Buffer.from(`:${PAT}`).toString('base64')}`;
      assert(all.length > 0, 'no request reached the stand-in');
      for (const r of all) {
        assert(r.headers.authorization === auth, `${r.method} ${r.path} carried ${r.headers.authorization}`);
        assert(!r.path.includes(PAT) && !r.body.includes(PAT), `${r.method} ${r.path} carried the token elsewhere`);
      }
      assert(!corvane.stderrTail().includes(PAT), 'the token is in Corvane\'s output');
    });

    await check('tfs: every Chinese text on the pages has its glyphs', async () => {
      assert(glyphProblems.length === 0, glyphProblems.join('\n'));
    });
    await check('tfs: the page logged no errors', async () => {
      assert(problems.length === 0, problems.slice(0, 5).join('\n'));
    });
    log(`# tfs screenshots: ${shots.join(' ')}`);
  } finally {
    mock?.stop();
    await stopSuite(h, { mockApi: { stop: () => undefined }, browser, corvane, sandbox });
  }
}
