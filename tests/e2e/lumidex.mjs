// End-to-end checks of the Lumidex view in Chromium against the loopback platform
// (tests/peers/mock-lumidex.mjs): with an environments file naming only the reserved example
// domain the entry says it is not configured and makes no frame; with one naming the mock, a
// signed-in user (the sign-in row written into the database between two starts, as the sign-in
// service would leave it) opens a platform tab through sign-on, whose frame loads the mock's page
// on its own origin without a content-policy violation, picks a project and a conversation, and
// sets the capability server's project id in Settings, after which the built-in server may be
// switched on. The same user's to-do inbox: the platform's open interactions with a badge and the
// live status, a pushed "hi.created" and a cancel each moving the badge, the status line once
// the push server has gone; the drop and download bridge script, built as the main window builds
// it (tests/tools/lumidex_drop.cpp) and injected into every frame as WebKit does: a native drop
// event makes the window probe the chat page's frame, and a download of that page reaches the
// window with its bytes and, the page having no save dialog of ours, goes to the browser's
// downloads. Run by run.mjs with a Corvane of its own in a fresh home.

import { spawn, spawnSync } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { provisionAgent, readRecords, stopSuite, suiteShots } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { runDropTool } from './lumidex-drop.mjs';

/** mock-lumidex.mjs on 127.0.0.1: its API and page origins once it prints them. */
export function startMockLumidex(h, configFile, recordFile) {
  const child = spawn(process.execPath, [path.join(h.peersDir, 'mock-lumidex.mjs'), '--config', configFile, '--record', recordFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const ready = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      const m = /^PORT=(\d+) PAGE_PORT=(\d+)$/.exec(line.trim());
      if (m) resolve({ api: `http://127.0.0.1:${m[1]}`, page: `http://127.0.0.1:${m[2]}` });
      else reject(new Error(`mock-lumidex said ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`mock-lumidex exited (${code})`)));
  });
  return { ready, stop: () => child.stdin.end() };
}

/** An environments file whose three environments all name `origins` (or the example domain). */
export function environmentsFile(origins, token = 'ldec_e2e-token') {
  const env = (tag) => {
    const web = origins ? `${origins.page}/` : `https://${tag}.example/`;
    const api = origins ? origins.api : `https://${tag}.example`;
    return {
      webBaseUrl: web,
      apiBaseUrl: `${api}/api`,
      sso: {
        loginBaseUrl: origins ? `${origins.page}/sso` : `https://${tag}.example/sso`,
        exchangeUrl: `${api}/exchange`,
        jwtSecret: 'e2e-shared-secret',
        systemId: 'corvane-desktop',
        tokenTtlSecs: 600,
        module: 'agent desk',
        mode: 'desktop',
      },
      mcp: { capabilityUrl: `${api}/mcp`, externalClientToken: token },
    };
  };
  return JSON.stringify({ dev: env('dev'), test: env('test'), production: env('prod') }, null, 2);
}

/** Writes the sign-in row a signed-in user leaves (the sign-in itself is the account service's). */
export function signIn(h, sandbox, user) {
  const db = path.join(sandbox.dirs.XDG_DATA_HOME, 'com.corvane.app', 'corvane.db');
  const expires = Math.floor(Date.now() / 1000) + 3600;
  const sql = `INSERT INTO auth_session (id, access_token, user_info, expires_at, updated_at) VALUES (1, 'e2e-session', '${JSON.stringify(user).replace(/'/g, "''")}', ${expires}, datetime('now'))`;
  const done = spawnSync('sqlite3', [db, sql], { encoding: 'utf8' });
  h.assert(done.status === 0, `sqlite3: ${done.stderr}`);
}

export async function lumidexSuite(h) {
  const { check, assert, makeSandbox, waitForTestId, pageIpc } = h;
  const sandbox = await makeSandbox();
  const configFile = path.join(sandbox.root, 'mock-lumidex.json');
  const recordFile = path.join(sandbox.root, 'mock-lumidex.jsonl');
  const lumidexFile = path.join(sandbox.root, 'lumidex.environments.json');
  await writeFile(configFile, '{}');
  await writeFile(lumidexFile, environmentsFile(null));
  const env = { ...h.baseEnv, ...sandbox.dirs, CORVANE_LUMIDEX_CONFIG_FILE: lumidexFile };
  await provisionAgent(h, sandbox, {});
  const mock = startMockLumidex(h, configFile, recordFile);
  const mockApi = { stop: () => undefined };
  const problems = [];
  const { shot } = await suiteShots(h, 'lumidex');
  let corvane = null;
  let browser = null;
  const recorded = async (prefix) =>
    (await readFile(recordFile, 'utf8').catch(() => ''))
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((r) => r.path.startsWith(prefix));

  const todos = [
    { interactionId: 'hi-1', projectId: 'p-1', workItemTitle: '支付超时排查', kind: 'confirm', status: 'open', question: '是否回滚支付网关？', canCancel: true, deepLinkPath: '/trace?run=r-1' },
    { interactionId: 'hi-2', projectId: 'p-1', workItemTitle: '数据迁移', kind: 'input', status: 'open', question: '请提供迁移窗口', canCancel: false, deepLinkPath: '/trace?run=r-2' },
  ];
  const pushed = { interactionId: 'hi-3', projectId: 'p-2', kind: 'approve', status: 'open', title: '发布审批', question: '是否发布 v2.3 到生产环境？', deepLinkPath: '/trace?run=r-3' };
  const control = async (origins, what, body = '') => {
    const res = await fetch(`${origins.api}${what}`, { method: 'POST', body });
    assert(res.ok, `${what} answered ${res.status}`);
    return res.json();
  };

  try {
    const origins = await check('lumidex: the loopback platform starts', () => mock.ready, { isFatal: true });
    const first = await startSuitePage(h, 'lumidex', 'with the shipped placeholder addresses', {
      env, viewport: { width: 1300, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    let page = first.page;

    await check('lumidex: with only example-domain addresses the entry says it is not configured and makes no frame', async () => {
      await page.goto(first.target.url, { waitUntil: 'load' });
      await page.click('[data-testid="sidebar-lumidex"]');
      await waitForTestId(page, 'lumidex-unconfigured', (sel) => document.querySelector(sel)?.textContent === 'Lumidex 未配置：请在环境配置文件中填写平台地址', 'the not-configured text');
      assert((await page.locator('iframe').count()) === 0, 'a frame was made');
      await shot(page, 'unconfigured');
    });

    await check('lumidex: a restart with the platform on loopback and a signed-in user', async () => {
      await browser.close();
      browser = null;
      await corvane.terminate(h.EXIT_TIMEOUT_MS);
      signIn(h, sandbox, { id: 'u-1', name: '张三(研发部)', avatar: null, userid: 'zhangsan', department: null });
      await writeFile(lumidexFile, environmentsFile(origins));
      await writeFile(configFile, JSON.stringify({ inbox: { items: todos, paged: true } }));
    }, { isFatal: true });

    const second = await startSuitePage(h, 'lumidex', 'again', {
      env, viewport: { width: 1300, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    page = second.page;
    const windowOrigin = new URL(second.target.url).origin;
    // WebKit runs the main window's script in every frame; here the browser context does.
    await second.context.addInitScript({ content: runDropTool(h, ['script', `${origins.page}/`, windowOrigin]) });
    const frameOn = (prefix) => page.frames().find((f) => f.url().startsWith(prefix));
    const todoIds = () => page.locator('[data-testid="lumidex-todo"]').evaluateAll((els) => els.map((e) => e.dataset.id).join(','));
    const waitTodos = async (ids, badge) => {
      await waitForTestId(page, 'lumidex-inbox', (sel) => document.querySelector(sel) !== null, 'the inbox');
      const until = Date.now() + h.UI_TIMEOUT_MS;
      while ((await todoIds()) !== ids && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
      assert((await todoIds()) === ids, `to-dos ${await todoIds()}, expected ${ids}`);
      const shown = await page.locator('[data-testid="lumidex-badge"]').textContent({ timeout: 1000 }).catch(() => null);
      assert(shown === badge, `badge ${shown}, expected ${badge}`);
    };
    const statusLine = (text) => waitForTestId(page, 'lumidex-inbox-status',
      new Function('sel', `return document.querySelector(sel)?.textContent === ${JSON.stringify(text)}`), `the status "${text}"`);

    await check('lumidex: a platform tab opens through sign-on and its frame shows the platform page on its own origin', async () => {
      await page.goto(second.target.url, { waitUntil: 'load' });
      await page.click('[data-testid="sidebar-lumidex"]');
      await waitForTestId(page, 'lumidex-view', (sel) => document.querySelector(sel)?.dataset.state === 'configured', 'the configured view');
      await page.click('[data-testid="lumidex-open-home"]');
      await waitForTestId(page, 'lumidex-tab', (sel) => document.querySelector(sel)?.textContent?.includes('Lumidex'), 'the first tab');
      const until = Date.now() + h.UI_TIMEOUT_MS;
      let frame;
      while (!(frame = frameOn(`${origins.page}/sso/?ssoToken=`)) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
      assert(frame, `no frame on the sign-on address; frames: ${page.frames().map((f) => f.url()).join(', ')}`);
      await frame.waitForSelector('#signed');
      assert((await frame.textContent('#signed')) === '已登录', 'the landing page did not see a token of three parts');
      assert((await frame.textContent('#module')) === 'agent desk', `module ${await frame.textContent('#module')}`);
      assert(frame.url().includes('&module=agent%20desk&mode=desktop'), frame.url());
      const csp = problems.filter((p) => /Content Security Policy|Refused to/.test(p));
      assert(csp.length === 0, csp.join('\n'));
      await shot(page, 'platform-tab');
    });

    await check('lumidex: the projects are listed by name and code and searched; a project lists its conversations', async () => {
      await waitForTestId(page, 'lumidex-projects', (sel) => document.querySelectorAll(`${sel} [data-testid="lumidex-project"]`).length === 2, 'two projects');
      const labels = await page.locator('[data-testid="lumidex-project-select"]').allTextContents();
      assert(labels.join('|') === '支付平台 (PAY)|数据中台 (DATA)', labels.join('|'));
      await page.fill('[data-testid="lumidex-project-search"]', 'pay');
      await waitForTestId(page, 'lumidex-projects', (sel) => document.querySelectorAll(`${sel} [data-testid="lumidex-project"]`).length === 1, 'the search');
      await page.click('[data-testid="lumidex-project-select"]');
      await waitForTestId(page, 'lumidex-conversations', (sel) => document.querySelectorAll(`${sel} [data-testid="lumidex-conversation"]`).length === 2, 'two conversations');
      const items = await page.locator('[data-testid="lumidex-conversation-open"]').allTextContents();
      assert(items.join('|') === '排查支付超时|(空对话)', items.join('|'));
      const asked = await recorded('/api/agents/projects/');
      assert(asked.length === 1 && asked[0].path === '/api/agents/projects/p-1/conversations?limit=50', JSON.stringify(asked.map((r) => r.path)));
      assert(asked[0].headers.authorization === `Bearer ${asked[0].headers['x-auth-token']}`, 'the credential is sent twice');
    });

    await check('lumidex: a picked conversation and a picked project each open a tab of their own through a fresh sign-on', async () => {
      const before = (await recorded('/sso/')).length;
      await page.click('[data-testid="lumidex-conversation-open"] >> nth=0');
      await waitForTestId(page, 'lumidex-tab-bar', (sel) => document.querySelector(sel)?.textContent?.includes('排查支付超时'), 'the conversation tab');
      await page.click('[data-testid="lumidex-project-open"]');
      await waitForTestId(page, 'lumidex-tab-bar', (sel) => document.querySelectorAll(`${sel} [data-testid="lumidex-tab"]`).length === 3, 'the project tab');
      const titles = await page.locator('[data-testid="lumidex-tab"] [role="tab"]').allTextContents();
      assert(titles.join('|') === 'Lumidex|排查支付超时|支付平台 (PAY)', titles.join('|'));
      const until = Date.now() + h.UI_TIMEOUT_MS;
      let landings = [];
      while ((landings = await recorded('/sso/')).length < before + 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
      // Tokens signed within one second are alike (the claims carry whole seconds only), so each
      // tab is told apart by its own landing on the sign-on address.
      assert(landings.length === before + 2, `${landings.length - before} new sign-on landings`);
      assert(landings.every((r) => r.headers['sec-fetch-dest'] === 'iframe'), 'a sign-on address was loaded outside a frame');
      const frames = await page.locator('[data-testid="lumidex-frame"]').count();
      assert(frames === 3, `${frames} frames`);
      await shot(page, 'picked');
    });

    await check('lumidex: the inbox lists the open to-dos with a badge, and the push channel is live', async () => {
      await waitTodos('hi-1,hi-2', '2');
      await statusLine('实时推送已连接');
      const items = await page.locator('[data-testid="lumidex-todo"]').allTextContents();
      assert(items[0].includes('是否回滚支付网关？') && items[0].includes('支付超时排查 · confirm · open') && items[0].includes('取消'), items[0]);
      assert(!items[1].includes('取消'), `a to-do that cannot be cancelled offers it: ${items[1]}`);
      const pages = await recorded('/api/me/human-interactions');
      assert(pages.length >= 1 && pages[0].path === '/api/me/human-interactions?status=open&limit=50&offset=0', JSON.stringify(pages.map((r) => r.path)));
      const push = (await readRecords(recordFile)).filter((r) => r.listener === 'push');
      assert(push.some((r) => r.method === 'UPGRADE' && r.status === 101 && /^Bearer cred-\d+$/.test(r.headers.authorization)), JSON.stringify(push));
      await shot(page, 'inbox');
    });

    await check('lumidex: a pushed "hi.created" adds its to-do, raises the badge and reaches the notification centre', async () => {
      const cfg = JSON.parse(await readFile(configFile, 'utf8'));
      cfg.inbox.items = [...todos, { ...pushed, workItemTitle: pushed.title, canCancel: false }];
      await writeFile(configFile, JSON.stringify(cfg));
      const sent = await control(origins, '/_push', JSON.stringify({ type: 'hi.created', eventId: 'ev-1', occurredAt: new Date().toISOString(), payload: pushed }));
      assert(sent.sent === 1, JSON.stringify(sent));
      await waitTodos('hi-1,hi-2,hi-3', '3');
      await page.click('[data-testid="notification-bell"]');
      await waitForTestId(page, 'notification-list', (sel) => document.querySelector(sel)?.textContent?.includes('是否发布 v2.3 到生产环境？'), 'the notification entry');
      await shot(page, 'pushed');
      await page.click('[data-testid="notification-bell"]');
    });

    await check('lumidex: cancel takes the to-do off at the platform and lowers the badge', async () => {
      await page.click('[data-testid="lumidex-todo"][data-id="hi-1"] [data-testid="lumidex-todo-cancel"]');
      await waitTodos('hi-2,hi-3', '2');
      const cancels = await recorded('/api/me/human-interactions/');
      assert(cancels.length === 1 && cancels[0].method === 'POST' && cancels[0].path === '/api/me/human-interactions/hi-1/cancel', JSON.stringify(cancels.map((r) => r.path)));
      assert((await page.locator('[data-testid="lumidex-inbox-error"]').count()) === 0, 'a cancel error is shown');
    });

    await check('lumidex: once the push server closes and refuses, the status line says it retries', async () => {
      const cfg = JSON.parse(await readFile(configFile, 'utf8'));
      cfg.push = { refuse: true };
      await writeFile(configFile, JSON.stringify(cfg));
      const closed = await control(origins, '/_push/close');
      assert(closed.closed === 1, JSON.stringify(closed));
      await statusLine('推送连接失败，正在重试');
      await waitTodos('hi-2,hi-3', '2');
      await shot(page, 'push-closed');
    });

    await check('lumidex: a native drop over the chat page makes the window probe its frame; a drop not held natively is refused', async () => {
      const shown = page.locator('[data-testid="lumidex-frame"]:visible').first();
      const frame = await (await shown.elementHandle()).contentFrame();
      assert(frame, 'no platform frame shown');
      await frame.goto(`${origins.page}/app/chat?input=enabled`);
      await frame.waitForSelector('#input');
      const box = await shown.boundingBox();
      const position = { x: Math.round(box.x + 40), y: Math.round(box.y + box.height - 40) };
      const emitted = await pageIpc(page, new Function('call', `return call('plugin:event|emit', { event: 'lumidex://native-file-drop', payload: ${JSON.stringify({ id: 'drop-e2e', position, physical: true })} })`), 'emit');
      assert(emitted.ok, JSON.stringify(emitted));
      await waitForTestId(page, 'lumidex-notice', (sel) => document.querySelector(sel)?.textContent === '拖入已失效，请重新拖入', 'the expired-drop notice');
      assert((await frame.textContent('#drops')) === '', 'the page received files');
      await shot(page, 'drop-expired');
      await page.click('[data-testid="lumidex-notice"]');
    });

    await check('lumidex: a download of the platform page reaches the window and, without a save dialog, the browser saves its bytes', async () => {
      const frame = frameOn(`${origins.page}/app/chat`);
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: h.UI_TIMEOUT_MS }), frame.click('#download-blob')]);
      assert(download.suggestedFilename() === '周报.txt', download.suggestedFilename());
      const saved = await readFile(await download.path(), 'utf8');
      assert(saved === '周报：一切正常\n', JSON.stringify(saved));
      await waitForTestId(page, 'lumidex-notice', (sel) => document.querySelector(sel)?.textContent === '此页面无法打开系统的保存对话框，已改为下载“周报.txt”', 'the download notice');
      await shot(page, 'downloaded');
    });

    await check('lumidex: the capability server project id is set in Settings, and the built-in server may then be switched on', async () => {
      const refused = await pageIpc(page, (call) => call('mcp_server_set_enabled', { server_id: 'lumidex-capability', enabled: true }), 'enable');
      assert(!refused.ok && refused.error === '请先配置 ldec_ 外部接入方凭证和 projectId', JSON.stringify(refused));
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'lumidex-capability-token', (sel) => document.querySelector(sel)?.textContent === '已配置 ldec_ 凭证', 'the token status');
      const endpoint = await page.textContent('[data-testid="lumidex-capability-endpoint"]');
      assert(endpoint === `${origins.api}/mcp`, endpoint);
      await page.fill('[data-testid="lumidex-capability-project"]', '   ');
      await page.click('[data-testid="lumidex-capability-save"]');
      await waitForTestId(page, 'lumidex-capability-error', (sel) => document.querySelector(sel)?.textContent === 'X-Project-Id 不能为空', 'the refusal');
      await page.fill('[data-testid="lumidex-capability-project"]', '  p-7 ');
      await page.click('[data-testid="lumidex-capability-save"]');
      await waitForTestId(page, 'lumidex-capability-project', (sel) => document.querySelector(sel)?.value === 'p-7', 'the stored id');
      assert((await page.locator('[data-testid="lumidex-capability-error"]').count()) === 0, 'the refusal stayed');
      const enabled = await pageIpc(page, (call) => call('mcp_server_set_enabled', { server_id: 'lumidex-capability', enabled: true }), 'enable');
      assert(enabled.ok, JSON.stringify(enabled));
      await shot(page, 'settings');
    });

    await check('lumidex: no page errors and no content-policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    mock.stop();
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
