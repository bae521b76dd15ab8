// End-to-end checks of what the page loads, with the agent Corvane installs (its runtime from
// the real-agent suite's cache):
//   - a project open with a session of 50 stored messages (answers with lists and code) fetches
//     no script beyond the entry chunk: KaTeX, mermaid and its diagrams, CodeMirror and xterm
//     stay on the server until something shows them;
//   - each of them still arrives on first use and draws: a formula and a diagram in an answer,
//     a file in the editor, a shell in the terminal tab; KaTeX comes from one chunk only.

import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { inPage, openProjectByPath, stopSuite, suiteShots, watchPage } from './chat.mjs';
import { linkRuntimeCache, provision, scenarioEnv } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const IDLE_MESSAGES = 50;

/** In the page: stores `count` messages in session `id`; answers hold a list and, some, code. */
const seedSession = (id, count, extra) => `async (call) => {
  const base = Date.now() - ${count} * 1000;
  const fence = (i) => ['\`\`\`ts', 'export function step' + i + '(xs: number[]): number {', '  return xs.reduce((a, b) => a + b, 0);', '}', '\`\`\`'].join('\\n');
  const waits = [];
  for (let i = 0; i < ${count}; i++) {
    const role = i % 2 === 0 ? 'user' : 'assistant';
    const content = role === 'user' ? '请继续第 ' + i + ' 步。' : '第 ' + i + ' 步已完成，改了 **两处**：\\n\\n- 常量\\n- 类型\\n\\n' + (i % 5 === 1 ? fence(i) : '\`src/main.ts\` 已更新。');
    waits.push(call('chat_save_message', { message: { id: crypto.randomUUID(), sessionId: ${JSON.stringify(id)}, role, content, tokensUsed: 0, createdAt: new Date(base + i * 1000).toISOString(), model: null, durationMs: null, timing: null, usage: null, blocks: null } }));
  }
  const extra = ${JSON.stringify(extra)};
  if (extra) waits.push(call('chat_save_message', { message: { id: crypto.randomUUID(), sessionId: ${JSON.stringify(id)}, role: 'assistant', content: extra, tokensUsed: 0, createdAt: new Date().toISOString(), model: null, durationMs: null, timing: null, usage: null, blocks: null } }));
  const r = await Promise.all(waits);
  return r.find((x) => !x.ok) ?? { ok: true };
}`;

/** The page's own scripts fetched so far, by path (Vite names each chunk after its module). */
const scriptsFetched = (page) =>
  page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .map((r) => new URL(r.name))
      .filter((u) => u.origin === location.origin && u.pathname.endsWith('.js'))
      .map((u) => u.pathname),
  );

export async function idlePageSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, waitForTestId, launchBrowser, pageIpc } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const env = scenarioEnv(h, sandbox);
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(path.join(projectDir, 'src'), { recursive: true });
  await writeFile(path.join(projectDir, 'src', 'main.ts'), 'export const answer = 42;\n');

  let corvane = null;
  let browser = null;
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'idle-page');
  try {
    corvane = new Corvane(h.BIN, env);
    const target = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    watchPage(page, problems);
    let sessionId = null;
    let entry = null;

    await check(
      `idle-page: a project with a ${IDLE_MESSAGES}-message session fetches no script but the entry chunk`,
      async () => {
        await page.goto(target.url);
        await waitForTestId(page, 'runtime-overlay', (sel) => document.querySelector(sel) === null, 'the agent runtime ready');
        await openProjectByPath(h, page, projectDir);
        sessionId = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]').dataset.session);
        const seeded = await pageIpc(page, seedSession(sessionId, IDLE_MESSAGES, null), 'storing the session');
        assert(seeded.ok, `storing the session answered ${JSON.stringify(seeded)}`);
        // A fresh page on the session: only what its first view needs is fetched.
        await page.reload();
        await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length >= 10, 'the stored messages');
        await page.waitForLoadState('networkidle');
        entry = await page.evaluate(() => new URL(document.querySelector('script[type="module"]').src).pathname);
        const fetched = await scriptsFetched(page);
        await shot(page, 'idle');
        assert(fetched.includes(entry), `the entry chunk ${entry} is not among the fetched scripts: ${fetched.join(', ')}`);
        const more = fetched.filter((p) => p !== entry);
        assert(more.length === 0, `an idle page fetched ${more.join(', ')} beside its entry chunk`);
        const css = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name).filter((n) => /katex|xterm/i.test(n)));
        assert(css.length === 0, `an idle page fetched ${css.join(', ')}`);
      },
      { isFatal: true },
    );

    await check('idle-page: a formula and a diagram load KaTeX (one chunk) and mermaid when an answer shows them', async () => {
      const answer = ['面积是 $\\pi r^2$。', '', '```mermaid', 'graph TD; A[开始] --> B[完成]', '```'].join('\n');
      const seeded = await pageIpc(page, seedSession(sessionId, 0, answer), 'storing the answer');
      assert(seeded.ok, `storing the answer answered ${JSON.stringify(seeded)}`);
      await page.reload();
      await waitForTestId(page, 'message', (sel) => document.querySelector(`${sel} .katex`) !== null, 'the formula drawn by KaTeX');
      await waitForTestId(page, 'message', (sel) => document.querySelector(`${sel} .mermaid-done svg`) !== null, 'the diagram drawn by mermaid');
      const fetched = await scriptsFetched(page);
      const katex = fetched.filter((p) => /\/katex[-.]/i.test(p));
      assert(katex.length === 1, `KaTeX came from ${katex.length} chunks: ${katex.join(', ') || 'none'}`);
      assert(fetched.some((p) => /\/mermaid/.test(p)), `no mermaid chunk among ${fetched.join(', ')}`);
      await shot(page, 'formula-diagram');
    });

    await check('idle-page: the editor and the terminal load on first use and draw', async () => {
      const before = new Set(await scriptsFetched(page));
      // The files tab is the panel's first; a click on the open tab would close it.
      if ((await page.getAttribute('[data-testid="project-tab-files"]', 'aria-selected')) !== 'true') await page.click('[data-testid="project-tab-files"]');
      await page.click('[data-testid="tree-row"][data-path="src"]');
      await page.click('[data-testid="tree-row"][data-path="src/main.ts"]');
      await waitForTestId(page, 'file-editor', inPage('(sel) => document.querySelector(sel + " .cm-content")?.textContent?.includes("answer = 42")'), 'the file in the editor');
      await page.click('[data-testid="project-tab-terminal"]');
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(`${sel} .xterm-rows`) !== null, 'the terminal view');
      const added = (await scriptsFetched(page)).filter((p) => !before.has(p));
      assert(added.some((p) => /codemirror/i.test(p)), `the editor came from no chunk of its own: ${added.join(', ')}`);
      assert(added.some((p) => /xterm/i.test(p)), `the terminal came from no chunk of its own: ${added.join(', ')}`);
      await shot(page, 'editor-terminal');
    });

    await check('idle-page: the page logged no errors', async () => {
      assert(problems.length === 0, problems.slice(0, 5).join('\n'));
    });
    log(`# idle-page screenshots: ${shots}`);
  } finally {
    // No model is asked for anything here: no mock model API to stop.
    await stopSuite(h, { mockApi: { stop: () => undefined }, browser, corvane, sandbox });
  }
}
