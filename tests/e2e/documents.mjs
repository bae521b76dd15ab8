// End-to-end checks of the online documents page, with a Corvane of its own in a fresh home (the
// ACP test agent as its agent, so the workspace is not covered): a document is added from a
// link, found by the search, opened through the desktop's opener (a recording stand-in on PATH),
// referenced into the composer of the last chat; its category is renamed, moved and deleted,
// the document staying without a category.

import { chmod, mkdir, readFile, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { inPage, openProjectByPath, provisionAgent, stopSuite, suiteShots } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';

const LINK = 'https://www.yuque.com/team/handbook/release-notes';

export async function documentsSuite(h) {
  const { check, assert, makeSandbox, waitForTestId } = h;
  const sandbox = await makeSandbox();
  const bin = path.join(sandbox.root, 'bin');
  const opened = path.join(sandbox.root, 'opened.txt');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  const base = { ...h.baseEnv, ...sandbox.dirs };
  const env = { ...base, PATH: `${bin}:${base.PATH ?? process.env.PATH ?? '/usr/bin:/bin'}` };
  await mkdir(path.join(sandbox.root, 'project'), { recursive: true });
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  await provisionAgent(h, sandbox, { initialize: { result: { protocolVersion: 1, agentCapabilities: {} } }, prompts: [] });

  let corvane = null;
  let browser = null;
  const mockApi = { stop: () => undefined };
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'documents');
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll('[data-testid="document-row-title"]')].map((e) => e.textContent));
  const categories = (page) => page.evaluate(() => [...document.querySelectorAll('[data-testid="category-name"]')].map((e) => e.textContent));

  try {
    const { target, page } = await startSuitePage(h, 'documents', 'in a fresh home', {
      env, viewport: { width: 1300, height: 900 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    let sessionId = '';
    await check(
      'documents: a project with its chat is open',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await openProjectByPath(h, page, projectDir);
        sessionId = await page.getAttribute('[data-testid="chat-view"]', 'data-session');
        assert(sessionId, 'no session id');
      },
      { isFatal: true },
    );

    await check('documents: two categories are made, and a document is added into the first', async () => {
      await page.click('[data-testid="open-documents"]');
      await waitForTestId(page, 'documents-view', (sel) => document.querySelector(sel) !== null, 'the documents page');
      for (const name of ['设计', '发布']) {
        await page.fill('[data-testid="category-new-name"]', name);
        await page.click('[data-testid="category-create"]');
        await waitForTestId(page, 'category-list', inPage('(sel, v) => document.querySelector(sel).textContent.includes(v.name)', { name }), `category ${name}`);
      }
      assert(JSON.stringify(await categories(page)) === JSON.stringify(['设计', '发布']), `categories ${await categories(page)}`);
      await page.click('[data-testid="document-add"]');
      await page.fill('[data-testid="document-url"]', `  ${LINK}  `);
      await page.fill('[data-testid="document-title"]', '发布说明');
      await page.fill('[data-testid="document-tags"]', 'release, 手册');
      const firstCategory = await page.getAttribute('[data-testid="category-row"] >> nth=0', 'data-id');
      await page.selectOption('[data-testid="document-category"]', firstCategory);
      await page.click('[data-testid="document-save"]');
      await waitForTestId(page, 'document-row-title', (sel) => document.querySelector(sel)?.textContent === '发布说明', 'the added document');
      await page.click('[data-testid="document-add"]');
      await page.fill('[data-testid="document-url"]', 'https://example.com/other');
      await page.click('[data-testid="document-save"]');
      await waitForTestId(page, 'document-warning', (sel) => document.querySelector(sel)?.textContent === 'Metadata lookup is not configured for this provider', 'the generic warning');
      await shot(page, 'added');
    });

    await check('documents: the search finds the document by its tag, in other letter case', async () => {
      await page.fill('[data-testid="documents-search"]', 'RELEASE');
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="document-row-title"]')].length === 1, null, { timeout: h.UI_TIMEOUT_MS });
      assert(JSON.stringify(await rows(page)) === JSON.stringify(['发布说明']), `found ${await rows(page)}`);
    });

    await check('documents: the document opens through the desktop opener', async () => {
      await page.click('[data-testid="document-open"]');
      const until = Date.now() + h.UI_TIMEOUT_MS;
      let text = '';
      while (Date.now() < until && !text.includes('\n')) {
        text = await readFile(opened, 'utf8').catch(() => '');
        await new Promise((r) => setTimeout(r, 50));
      }
      assert(text === `${LINK}\n`, `the opener got ${JSON.stringify(text)}`);
    });

    await check('documents: the reference goes into the composer of the last chat', async () => {
      await page.click('[data-testid="document-reference"]');
      await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.dataset.session === v.id', { id: sessionId }), 'the chat again');
      const text = await page.inputValue('[data-testid="composer-input"]');
      assert(text === `[文档] 发布说明\n${LINK}`, `the composer holds ${JSON.stringify(text)}`);
    });

    await check('documents: the category is renamed, moved down and deleted; the document stays', async () => {
      await page.click('[data-testid="open-documents"]');
      await waitForTestId(page, 'category-row', (sel) => document.querySelector(sel) !== null, 'the categories');
      await page.click('[data-testid="category-rename"] >> nth=0');
      await page.fill('[data-testid="category-rename-input"]', '设计规范');
      await page.click('[data-testid="category-rename-save"]');
      await page.waitForFunction(() => document.querySelector('[data-testid="category-name"]')?.textContent === '设计规范', null, { timeout: h.UI_TIMEOUT_MS });
      await page.click('[data-testid="category-down"] >> nth=0');
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="category-name"]')].map((e) => e.textContent).join() === '发布,设计规范', null, { timeout: h.UI_TIMEOUT_MS });
      await page.click('[data-testid="category-delete"] >> nth=1');
      await waitForTestId(page, 'confirm-dialog', (sel) => document.querySelector(sel)?.textContent.includes('删除分类后，其中的文档保留为未分类。确定删除吗？'), 'the confirmation');
      await page.click('[data-testid="confirm-ok"]');
      await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="category-name"]')].map((e) => e.textContent).join() === '发布', null, { timeout: h.UI_TIMEOUT_MS });
      await page.fill('[data-testid="documents-search"]', '');
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="document-row"]').length === 2, null, { timeout: h.UI_TIMEOUT_MS });
      const shown = await page.evaluate(() => document.querySelector('[data-testid="document-list"]').textContent);
      assert(shown.includes('发布说明') && !shown.includes('设计规范'), `the list shows ${shown}`);
      await shot(page, 'category-deleted');
    });

    await check('documents: the page raised no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    h.log(`# documents screenshots: ${shots.length}`);
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
