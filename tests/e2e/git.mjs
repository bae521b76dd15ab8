// End-to-end checks of the project side panel's git and terminal tabs, with a Corvane of its own
// in a fresh home. The project is a real repository made here with `git init`; the ACP test
// agent (tests/peers) edits a file of it during a turn, and the git panel must show that change
// (status, the file's diff, the turn's review). A terminal of the project runs a command and
// shows its output, also after a page reload (the native replay).

import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { provisionAgent, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';

const run = promisify(execFile);

const BEFORE = 'export const greeting = "helo";\nexport const target = "世界";\n';
const AFTER = 'export const greeting = "hello";\nexport const target = "世界";\n';

/** A repository with one commit; the author is fixed and nothing signs. */
async function makeRepository(dir) {
  await mkdir(path.join(dir, 'src'), { recursive: true });
  await writeFile(path.join(dir, 'src', 'hello.ts'), BEFORE);
  await writeFile(path.join(dir, 'README.md'), '# 示例项目\n');
  const env = {
    ...process.env,
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: '测试者',
    GIT_AUTHOR_EMAIL: 't@example.com',
    GIT_COMMITTER_NAME: '测试者',
    GIT_COMMITTER_EMAIL: 't@example.com',
  };
  const git = (...args) => run('git', args, { cwd: dir, env });
  await git('init', '-q', '-b', 'main', '.');
  await git('add', '-A');
  await git('commit', '-qm', '初始提交：问候语');
}

function scenario() {
  return {
    initialize: {
      result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] },
    },
    prompts: [
      [
        {
          toolCall: {
            toolCallId: 'edit-1',
            title: 'Edit src/hello.ts',
            kind: 'edit',
            status: 'pending',
            rawInput: { file_path: 'src/hello.ts', old_string: 'helo', new_string: 'hello' },
            _meta: { claudeCode: { toolName: 'Edit' } },
          },
        },
        { writeFile: { path: 'src/hello.ts', content: AFTER } },
        { toolUpdate: { toolCallId: 'edit-1', status: 'completed' } },
        { chunks: ['问候语', '已修正。'], delayMs: 20 },
        { stopReason: 'end_turn' },
      ],
    ],
  };
}

export async function gitSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const projectDir = path.join(sandbox.root, 'project');
  await makeRepository(projectDir);
  await provisionAgent(h, sandbox, scenario());

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'git');
  const terminalText = (page) => page.evaluate(() => document.querySelector('[data-testid="terminal-view"] .xterm-rows')?.textContent ?? '');

  try {
    const target = await check(
      'git: corvane starts with a provisioned agent runtime',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('git: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    let page;
    const watch = (p) => watchPage(p, problems);

    await check(
      'git: the project repository opens with its session and a clean git panel',
      async () => {
        page = await context.newPage();
        watch(page);
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
        await page.fill('[data-testid="project-path"]', projectDir);
        await page.click('[data-testid="project-open"]');
        await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the session of the project');
        await page.click('[data-testid="project-tab-git"]');
        await waitForTestId(page, 'git-branch', (sel) => document.querySelector(sel)?.textContent === 'main', 'the current branch');
        const files = await page.locator('[data-testid="git-file"]').count();
        assert(files === 0, `a clean repository lists ${files} changed files`);
      },
      { isFatal: true },
    );

    await check('git: after the agent edits a file the panel lists it and shows its diff', async () => {
      await page.fill('[data-testid="composer-input"]', '把问候语改正');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('问候语已修正')), 'the agent answer');
      // The project's watcher reports the write; the panel asks git again.
      await waitForTestId(
        page,
        'git-group-unstaged',
        (sel) => document.querySelector(`${sel} [data-testid="git-file"][data-path="src/hello.ts"]`) !== null,
        'the edited file in the unstaged list',
      );
      await page.click('[data-testid="git-group-unstaged"] [data-testid="git-file"][data-path="src/hello.ts"]');
      const diff = await waitForTestId(page, 'git-diff', (sel) => document.querySelector(`${sel} tr[data-kind="add"]`) !== null, 'the file diff');
      const seen = await diff.evaluate((el) => ({
        source: el.dataset.source,
        added: [...el.querySelectorAll('tr[data-kind="add"]')].map((r) => r.textContent),
        removed: [...el.querySelectorAll('tr[data-kind="del"]')].map((r) => r.textContent),
      }));
      assert(seen.source === 'patch', `the diff came from ${seen.source}`);
      assert(seen.added.length === 1 && seen.added[0].includes('"hello"'), `added rows ${JSON.stringify(seen.added)}`);
      assert(seen.removed.length === 1 && seen.removed[0].includes('"helo"'), `removed rows ${JSON.stringify(seen.removed)}`);
      await shot(page, 'unified');
      await page.click('[data-testid="git-layout"]');
      await waitForTestId(page, 'git-diff', (sel) => document.querySelector(sel)?.dataset.layout === 'split', 'the side-by-side view');
      const pair = await page.evaluate(() => {
        const row = document.querySelector('[data-testid="git-diff"] tr[data-kind="change"]');
        return row ? [row.children[1].textContent, row.children[3].textContent] : null;
      });
      assert(pair && pair[0].includes('"helo"') && pair[1].includes('"hello"'), `the changed pair is ${JSON.stringify(pair)}`);
      await shot(page, 'side-by-side');
    });

    await check('git: the turn review shows what the turn changed', async () => {
      await page.click('[data-testid="git-view-turn"]');
      await waitForTestId(page, 'git-file', (sel) => document.querySelector(`${sel}[data-path="src/hello.ts"]`) !== null, 'the file of the turn');
      const listed = await page.locator('[data-testid="git-file"]').evaluateAll((els) => els.map((e) => e.dataset.path));
      assert(JSON.stringify(listed) === JSON.stringify(['src/hello.ts']), `the turn changed ${JSON.stringify(listed)}`);
      await page.click('[data-testid="git-file"][data-path="src/hello.ts"]');
      const source = await waitForTestId(page, 'git-diff', (sel) => document.querySelector(`${sel} tr[data-kind="change"]`)?.textContent.includes('"hello"'), 'the turn diff');
      assert((await source.getAttribute('data-source')) === 'texts', 'the turn diff is not the own line diff');
      await page.click('[data-testid="git-layout"]');
      await shot(page, 'turn-review');
    });

    await check('git: the history lists the commit and shows its diff', async () => {
      await page.click('[data-testid="git-view-history"]');
      await waitForTestId(page, 'git-commit', (sel) => document.querySelector(sel)?.textContent.includes('初始提交：问候语'), 'the commit');
      await page.click('[data-testid="git-commit"]');
      await waitForTestId(page, 'git-diff', (sel) => [...document.querySelectorAll(sel)].some((d) => d.textContent.includes('示例项目')), 'the root commit diff');
      const files = await page.locator('.git-detail [data-testid="git-file"]').evaluateAll((els) => els.map((e) => e.dataset.path));
      assert(files.includes('README.md') && files.includes('src/hello.ts'), `the commit lists ${JSON.stringify(files)}`);
      await shot(page, 'history');
    });

    await check('git: the branch view compares with main', async () => {
      await page.click('[data-testid="git-view-branch"]');
      await waitForTestId(page, 'git-base', (sel) => document.querySelector(sel) !== null, 'the base choice');
      await waitForTestId(page, 'project-git-tab', (sel) => document.querySelector(`${sel} .git-note`)?.textContent.includes('main 自 main'), 'the compare of main with itself');
    });

    let terminalId = null;
    await check('git: a terminal of the project runs echo and shows the output', async () => {
      await page.click('[data-testid="project-tab-terminal"]');
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(`${sel} .xterm-rows`) !== null, 'the terminal view');
      terminalId = await page.locator('[data-testid="terminal-view"]').getAttribute('data-terminal');
      assert(/^[A-Za-z0-9\-/:_]+$/.test(terminalId ?? ''), `terminal id ${terminalId}`);
      await page.click('[data-testid="terminal-view"]');
      // The output differs from the typed line: the shell must have run it.
      // Typed in ASCII; the shell's answer is Chinese ("终端 42").
      await page.keyboard.type("printf '\\347\\273\\210\\347\\253\\257 %d\\n' $((6*7)); pwd\n");
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(sel)?.textContent.includes('终端 42'), 'the echo output');
      const text = await terminalText(page);
      assert(text.includes(projectDir), `the shell does not run in the project: ${text.slice(-300)}`);
      const size = await pageIpc(page, (call) => call('terminal_list', {}), 'terminal_list');
      assert(size.ok && size.result.some((t) => t.id === terminalId && t.cwd === projectDir), `terminal_list answered ${JSON.stringify(size)}`);
      await shot(page, 'terminal');
    });

    await check('git: after a page reload the terminal is redrawn from its replay and still runs', async () => {
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(sel)?.textContent.includes('终端 42'), 'the replayed output');
      const again = await page.locator('[data-testid="terminal-view"]').getAttribute('data-terminal');
      assert(again === terminalId, `the reloaded page shows terminal ${again}, not ${terminalId}`);
      await page.click('[data-testid="terminal-view"]');
      await page.keyboard.type('exit 3\n');
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(sel)?.textContent.includes('退出码 3'), 'the exit shown');
      await shot(page, 'terminal-exited');
      await page.click('[data-testid="terminal-kill"]');
      await waitForTestId(page, 'project-terminal-tab', (sel) => document.querySelector(`${sel} [data-testid="terminal-tab"]`) === null, 'the tab gone');
      const left = await pageIpc(page, (call) => call('terminal_list', {}), 'terminal_list');
      assert(left.ok && left.result.length === 0, `terminals left: ${JSON.stringify(left)}`);
    });

    await check('git: "yes" in a terminal for 5 s keeps the window connection and the page responsive; a reload shows the capped replay', async () => {
      // The page's own connection is the one opened by the reload: watch it from its start.
      const sockets = [];
      page.on('websocket', (ws) => {
        const seen = { url: ws.url(), closed: false };
        sockets.push(seen);
        ws.on('close', () => {
          seen.closed = true;
        });
      });
      await page.reload({ waitUntil: 'load' });
      // The first visit after the last terminal was killed starts a new one.
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(`${sel} .xterm-rows`) !== null, 'the new terminal');
      const id = await page.locator('[data-testid="terminal-view"]').getAttribute('data-terminal');
      await page.click('[data-testid="terminal-view"]');
      const LINE = 'flood-0123456789abcdefghijklmnopqrstuvwxyz-0123456789abcdefghijklmnopqrstuvwxyz';
      await page.keyboard.type(`yes ${LINE}\n`);
      await waitForTestId(page, 'terminal-view', (sel) => (document.querySelector(sel)?.textContent.match(/flood-/g) ?? []).length > 3, 'the flood drawn');
      const FLOOD_MS = 5_000;
      // A page that is flooded still answers at once; the bound is generous for a busy machine.
      const ANSWER_BOUND_MS = 3_000;
      const started = Date.now();
      let slowest = 0;
      let rounds = 0;
      while (Date.now() - started < FLOOD_MS) {
        const t0 = Date.now();
        await page.evaluate(() => document.querySelectorAll('[data-testid="terminal-view"] .xterm-rows > div').length);
        slowest = Math.max(slowest, Date.now() - t0);
        rounds += 1;
        await new Promise((r) => setTimeout(r, 100));
      }
      const ipcSockets = sockets.filter((w) => w.url.includes('/ipc'));
      assert(ipcSockets.length >= 1, `the page opened no /ipc connection: ${JSON.stringify(sockets)}`);
      assert(ipcSockets.every((w) => !w.closed), `a window connection closed during the flood: ${JSON.stringify(ipcSockets)}`);
      assert(slowest <= ANSWER_BOUND_MS, `the page took ${slowest} ms to answer during the flood (${rounds} rounds)`);
      // The output on its way to the page is bounded: an interrupt is seen, and the prompt after
      // it drawn, without first draining a backlog of the flood (without the bound: 4 s here).
      const interrupted = Date.now();
      await page.keyboard.press('Control+C');
      await page.keyboard.type('echo "stopped-$((6*7))"\n');
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(sel)?.textContent.includes('stopped-42'), 'the shell after the interrupt');
      const stopMs = Date.now() - interrupted;
      log(`# flood: the page answered ${rounds} times, slowest ${slowest} ms; the prompt after Ctrl+C came in ${stopMs} ms`);
      assert(stopMs <= ANSWER_BOUND_MS, `the prompt after Ctrl+C took ${stopMs} ms`);
      await page.keyboard.type(`yes ${LINE}\n`);

      // A page that comes back redraws the last stretch of the flood, not all of it.
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'terminal-view', (sel) => (document.querySelector(sel)?.textContent.match(/flood-/g) ?? []).length > 3, 'the replayed flood');
      // The script goes over as text: the id is written into it.
      const measure = `(call) => call('terminal_replay', { id: ${JSON.stringify(id)} }).then((r) => ({ ok: r.ok, length: r.ok ? r.result.length : -1, error: r.error }))`;
      const replay = await pageIpc(page, measure, 'terminal_replay');
      assert(replay.ok && replay.length > 0 && replay.length <= 1024 * 1024, `the replay answered ${JSON.stringify(replay)}`);
      await page.click('[data-testid="terminal-view"]');
      await page.keyboard.press('Control+C');
      await page.keyboard.type('clear; echo "after-$((6*7))"\n');
      await waitForTestId(page, 'terminal-view', (sel) => document.querySelector(sel)?.textContent.includes('after-42'), 'the shell after the flood');
      await page.click('[data-testid="terminal-kill"]');
      await waitForTestId(page, 'project-terminal-tab', (sel) => document.querySelector(`${sel} [data-testid="terminal-tab"]`) === null, 'the tab gone');
    });

    await check('git: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# git screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
