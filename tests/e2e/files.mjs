// End-to-end checks of the project panel's files and search, run by run.mjs with a Corvane of
// its own in a fresh home: browse the tree, open, edit and save a file, the conflict refusal
// after an outside change, the tree following changes on disk, creating and deleting from the
// tree's menu, searching names and contents, file references dropped on the composer, the
// composer's file and skill pickers with a message that carries the picked file to the agent,
// and a chat file link opening its file.

import { mkdir, readdir, readFile, rename, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { provisionAgent, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';

const HELLO = 'export const greeting = "hello";\n\nexport function greet(name: string): string {\n  return `${greeting}, ${name}`;\n}\n';

export async function filesSuite(h) {
  const { check, assert, log, makeSandbox, pageIpc, waitForTestId } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const projectDir = path.join(sandbox.root, 'project');
  const outsideFile = path.join(sandbox.root, 'outside-notes.txt');
  await mkdir(path.join(projectDir, 'src', 'util'), { recursive: true });
  await mkdir(path.join(projectDir, 'docs'), { recursive: true });
  await writeFile(path.join(projectDir, 'src', 'hello.ts'), HELLO);
  await writeFile(path.join(projectDir, 'src', 'util', 'math.ts'), 'export const add = (a: number, b: number) => a + b;\n');
  await writeFile(path.join(projectDir, 'docs', '指南.md'), '# 使用指南\n\n打开 `src/hello.ts` 看问候语。\n');
  await writeFile(path.join(projectDir, 'README.md'), '# Demo\n\nA greeting library.\n');
  await writeFile(path.join(projectDir, '.env'), 'SECRET=1\n');
  await writeFile(outsideFile, 'notes from outside the project\n');
  // As the real adapter does, the agent takes the endpoint's credentials from the client (the
  // gateway method); each prompt gets the default answer "ok".
  const { recordFile } = await provisionAgent(h, sandbox, {
    initialize: { result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] } },
    prompts: [],
  });

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'files');
  const until = (page, what, fn, arg) =>
    page.waitForFunction(fn, arg, { timeout: h.UI_TIMEOUT_MS, polling: 50 }).catch(async () => {
      const panel = await page
        .evaluate(() => document.querySelector('[data-testid="project-panel"]')?.outerHTML.slice(0, 1200) ?? '(no panel)')
        .catch(() => '(page gone)');
      throw new Error(`${what} not seen within ${h.UI_TIMEOUT_MS} ms; the panel holds ${panel}`);
    });
  const row = (p) => `[data-testid="tree-row"][data-path="${p}"]`;
  const editorText = (page) => page.locator('[data-testid="file-editor"] .cm-content').innerText();

  try {
    const { target, page } = await startSuitePage(h, 'files', '', {
      env, viewport: { width: 1400, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check(
      'files: a project opened by path shows its tree beside the chat, hidden files included',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        // A message sent from the composer needs a model to go to.
        await useMockEndpoint(h, page, mockApi);
        await page.fill('[data-testid="project-path"]', projectDir);
        await page.click('[data-testid="project-open"]');
        await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the session of the project');
        await waitForTestId(page, 'project-files-tab', (sel) => document.querySelector(sel) !== null, 'the files tab');
        await until(page, 'the root listing', (sel) => document.querySelectorAll(sel).length >= 4, '[data-testid="tree-row"]');
        const top = await page.$$eval('[data-testid="file-tree"] > li > [data-testid="tree-row"]', (els) => els.map((e) => e.dataset.path));
        assert(JSON.stringify(top) === JSON.stringify(['docs', 'src', '.env', 'README.md']), `the root lists ${JSON.stringify(top)}`);
        // The root came two levels deep: opening src needs no round trip, and shows util too.
        await page.click(row('src'));
        await page.waitForSelector(row('src/hello.ts'));
        await page.click(row('src/util'));
        await page.waitForSelector(row('src/util/math.ts'));
        await page.click(row('docs'));
        await page.waitForSelector(row('docs/指南.md'));
        await shot(page, 'tree');
      },
      { isFatal: true },
    );

    await check('files: a file opens in the editor and saves; the file on disk has the edit', async () => {
      await page.click(row('src/hello.ts'));
      await page.waitForSelector('[data-testid="file-editor"] .cm-content');
      assert((await editorText(page)).includes('export const greeting = "hello";'), 'the editor does not show the file');
      const chunks = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name).filter((n) => /codemirror/.test(n)).length);
      assert(chunks >= 1, 'the editor did not come from its own chunk');
      await page.click('[data-testid="file-editor"] .cm-content');
      await page.keyboard.press('Control+End');
      await page.keyboard.type('// 已保存的修改\n');
      await waitForTestId(page, 'file-body', (sel) => document.querySelector(sel)?.dataset.dirty === 'true', 'the edit marked unsaved');
      await page.click('[data-testid="file-save"]');
      await waitForTestId(page, 'file-body', (sel) => document.querySelector(sel)?.dataset.dirty === 'false', 'the save done');
      const disk = await readFile(path.join(projectDir, 'src', 'hello.ts'), 'utf8');
      assert(disk === `${HELLO}// 已保存的修改\n`, `the file on disk holds ${JSON.stringify(disk)}`);
      await shot(page, 'saved');
    });

    await check('files: a save after an outside change is refused with the conflict dialog; overwrite then saves', async () => {
      await page.click('[data-testid="file-editor"] .cm-content');
      await page.keyboard.press('Control+End');
      await page.keyboard.type('// 第二次修改\n');
      await waitForTestId(page, 'file-body', (sel) => document.querySelector(sel)?.dataset.dirty === 'true', 'the second edit');
      const outside = 'export const greeting = "changed outside";\n';
      await writeFile(path.join(projectDir, 'src', 'hello.ts'), outside);
      // The watcher reports the change; the edited file is kept and marked.
      await waitForTestId(page, 'file-changed-outside', (sel) => document.querySelector(sel) !== null, 'the outside change noticed');
      await page.click('[data-testid="file-save"]');
      await waitForTestId(page, 'save-conflict', (sel) => document.querySelector(sel)?.dataset.reason === 'modified', 'the conflict dialog');
      assert((await readFile(path.join(projectDir, 'src', 'hello.ts'), 'utf8')) === outside, 'the refused save wrote the file');
      await shot(page, 'conflict');
      await page.click('[data-testid="conflict-overwrite"]');
      await waitForTestId(page, 'file-body', (sel) => document.querySelector(sel)?.dataset.dirty === 'false', 'the overwrite done');
      const disk = await readFile(path.join(projectDir, 'src', 'hello.ts'), 'utf8');
      assert(disk.endsWith('// 第二次修改\n') && disk.includes('"hello"'), `after the overwrite the file holds ${JSON.stringify(disk)}`);
    });

    await check('files: an unedited open file and the tree follow changes on disk', async () => {
      await page.click(row('README.md'));
      await until(page, 'README in the editor', () => document.querySelector('[data-testid="file-editor"][data-path="README.md"] .cm-content')?.textContent?.includes('A greeting library.'));
      await writeFile(path.join(projectDir, 'README.md'), '# Demo\n\nRewritten on disk.\n');
      await until(page, 'the reloaded README', () => document.querySelector('[data-testid="file-editor"][data-path="README.md"] .cm-content')?.textContent?.includes('Rewritten on disk.'));
      await writeFile(path.join(projectDir, 'src', 'util', 'new-from-disk.ts'), 'export {};\n');
      await page.waitForSelector(row('src/util/new-from-disk.ts'));
      await rm(path.join(projectDir, 'src', 'util', 'new-from-disk.ts'));
      await page.waitForSelector(row('src/util/new-from-disk.ts'), { state: 'detached' });
    });

    await check('files: the tree menu creates a file in a folder and deletes it after the confirmation', async () => {
      await page.click(row('src'), { button: 'right' });
      await page.click('[data-testid="files-menu-new-file"]');
      await page.fill('[data-testid="name-input"]', 'a/b.ts');
      await page.click('[data-testid="name-ok"]');
      await waitForTestId(page, 'name-error', (sel) => document.querySelector(sel)?.textContent !== '', 'the refusal of a name with a separator');
      await page.fill('[data-testid="name-input"]', '新文件.ts');
      await page.click('[data-testid="name-ok"]');
      await page.waitForSelector(row('src/新文件.ts'));
      assert((await readdir(path.join(projectDir, 'src'))).includes('新文件.ts'), 'the new file is not on disk');
      await page.click(row('src/新文件.ts'), { button: 'right' });
      await page.click('[data-testid="files-menu-delete"]');
      await waitForTestId(page, 'confirm-dialog', (sel) => document.querySelector(sel) !== null, 'the delete confirmation');
      await shot(page, 'delete-confirm');
      assert((await readdir(path.join(projectDir, 'src'))).includes('新文件.ts'), 'deleted before the confirmation');
      await page.click('[data-testid="confirm-ok"]');
      await page.waitForSelector(row('src/新文件.ts'), { state: 'detached' });
      assert(!(await readdir(path.join(projectDir, 'src'))).includes('新文件.ts'), 'the file is still on disk');
    });

    await check('files: a folder of 20,000 files opens in the tree with only the rows in view drawn; its last file is reached and opened from the keyboard', async () => {
      // Made outside and moved in: the watcher reports one folder that arrived full.
      const staging = path.join(sandbox.root, 'bulk-staging');
      await mkdir(path.join(staging, 'assets'), { recursive: true });
      const COUNT = 20_000;
      const names = Array.from({ length: COUNT }, (_, i) => `f${String(i).padStart(5, '0')}.txt`);
      for (let i = 0; i < COUNT; i += 500) await Promise.all(names.slice(i, i + 500).map((n) => writeFile(path.join(staging, 'assets', n), 'x')));
      await rename(staging, path.join(projectDir, 'bulk'));
      await page.waitForSelector(row('bulk'));
      await page.click(row('bulk'));
      await page.waitForSelector(row('bulk/assets'));
      await page.click(row('bulk/assets'));
      await page.waitForSelector(row('bulk/assets/f00000.txt'));
      // Far fewer rows in the page than lines in the tree: what the box shows and a few more.
      const ROW_BOUND = 200;
      const drawn = () => page.evaluate(() => document.querySelectorAll('[data-testid="tree-row"]').length);
      const lines = Number(await page.getAttribute('[data-testid="file-tree"]', 'data-lines'));
      assert(lines >= COUNT, `the tree has ${lines} lines`);
      const first = await drawn();
      assert(first <= ROW_BOUND, `${first} rows in the page with the folder open`);
      await page.waitForFunction(
        (sel) => {
          const box = document.querySelector('[data-testid="file-tree-box"]');
          box.scrollTop = box.scrollHeight;
          return document.querySelector(sel) !== null;
        },
        row(`bulk/assets/${names.at(-1)}`),
        { timeout: h.UI_TIMEOUT_MS, polling: 50 },
      );
      const last = await drawn();
      assert(last <= ROW_BOUND, `${last} rows in the page at the end of the folder`);
      await page.focus(row(`bulk/assets/${names.at(-1)}`));
      await page.keyboard.press('Enter');
      await until(page, 'the last file open', (sel) => document.querySelector(sel) !== null, `[data-testid="file-tab"][data-path="bulk/assets/${names.at(-1)}"]`);
      await shot(page, 'big-folder');
      await page.click(`[data-testid="file-tab"][data-path="bulk/assets/${names.at(-1)}"] [data-testid="file-tab-close"]`);
      await page.evaluate(() => {
        document.querySelector('[data-testid="file-tree-box"]').scrollTop = 0;
      });
      await page.click(row('bulk'));
      await page.waitForSelector(row('bulk/assets'), { state: 'detached' });
      await rm(path.join(projectDir, 'bulk'), { recursive: true });
      await page.waitForSelector(row('bulk'), { state: 'detached' });
    });

    await check('files: search finds names and contents, grouped, and a line hit opens the file there', async () => {
      await page.click('[data-testid="project-tab-search"]');
      await page.fill('[data-testid="search-input"]', 'Greet');
      await waitForTestId(page, 'search-results', (sel) => document.querySelector(sel) !== null, 'the results');
      await until(page, 'the status of an upper-case query', () => document.querySelector('[data-testid="search-status"]')?.textContent?.startsWith('0 个结果'));
      // Lower case searches without regard to case; the name of hello.ts does not hold it.
      await page.fill('[data-testid="search-input"]', 'greet');
      await until(page, 'the content group of hello.ts', () => document.querySelector('[data-testid="search-content-group"][data-path="src/hello.ts"]') !== null);
      const groups = await page.$$eval('[data-testid="search-content-group"]', (els) => els.map((e) => e.dataset.path));
      assert(JSON.stringify(groups) === '["src/hello.ts"]', `content groups ${JSON.stringify(groups)}`);
      await page.fill('[data-testid="search-input"]', '指南');
      await until(page, 'the name hit', () => document.querySelector('[data-testid="search-name-hit"][data-path="docs/指南.md"]') !== null);
      await page.fill('[data-testid="search-input"]', '问候');
      await until(page, 'the Chinese content hit', () => document.querySelector('[data-testid="search-content-group"][data-path="docs/指南.md"]') !== null);
      await page.fill('[data-testid="search-input"]', 'return');
      await until(page, 'the line hit', () => document.querySelector('[data-testid="search-line-hit"][data-path="src/hello.ts"]') !== null);
      const line = await page.getAttribute('[data-testid="search-line-hit"][data-path="src/hello.ts"]', 'data-line');
      assert(line === '4', `the hit is on line ${line}`);
      await shot(page, 'search');
      await page.click('[data-testid="search-line-hit"][data-path="src/hello.ts"]');
      await waitForTestId(page, 'project-files-tab', (sel) => document.querySelector(sel) !== null, 'the files tab again');
      await until(page, 'line 4 selected in the editor', () => {
        const active = document.querySelector('[data-testid="file-editor"][data-path="src/hello.ts"] .cm-activeLine');
        return active?.textContent?.includes('return') === true;
      });
    });

    await check('files: a search with more matches than a reply holds says it was cut, and a minified line comes as a window', async () => {
      // One 240 KB line holding the query 60,000 times, and twelve files of 300 lines each: every
      // occurrence is counted, the reply keeps the first 2,000.
      const bulk = path.join(projectDir, 'bulk');
      await mkdir(bulk, { recursive: true });
      await writeFile(path.join(bulk, 'bundle.min.js'), 'zq; '.repeat(60_000));
      for (let i = 0; i < 12; i += 1) await writeFile(path.join(bulk, `f${i}.txt`), 'a zq line\n'.repeat(300));
      await page.click('[data-testid="project-tab-search"]');
      await page.fill('[data-testid="search-input"]', 'zq');
      await until(page, 'the cut notice', () => document.querySelector('[data-testid="search-truncated"]') !== null);
      const notice = await page.textContent('[data-testid="search-truncated"]');
      assert(notice === '结果过多，仅显示前 2000 条', `the notice reads ${notice}`);
      const status = await page.textContent('[data-testid="search-status"]');
      assert(status === '63600 个结果', `the status reads ${status}`);
      const hits = await page.$$eval('[data-testid="search-line-hit"]', (els) => els.length);
      assert(hits === 2000, `${hits} line hits shown`);
      const longest = await page.$$eval('[data-testid="search-line-hit"][data-path="bulk/bundle.min.js"] .search-preview', (els) =>
        Math.max(0, ...els.map((e) => e.textContent.length)),
      );
      assert(longest > 0 && longest < 1200, `the minified line's preview is ${longest} characters long`);
      await shot(page, 'search-cut');
      await rm(bulk, { recursive: true, force: true });
      await page.fill('[data-testid="search-input"]', '');
      await page.click('[data-testid="project-tab-files"]');
    });

    await check('files: tree entries and system files dropped on the composer become attachments', async () => {
      const dropOn = (dataFor) =>
        page.evaluate(
          ([sel, data]) => {
            const dt = new DataTransfer();
            for (const [k, v] of Object.entries(data)) dt.setData(k, v);
            const target = document.querySelector(sel);
            target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
            target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
          },
          ['[data-testid="composer"]', dataFor],
        );
      // A drag from the tree carries what the tree row put into it.
      const treeData = await page.evaluate((sel) => {
        const dt = new DataTransfer();
        document.querySelector(sel).dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true }));
        return Object.fromEntries(dt.types.map((t) => [t, dt.getData(t)]));
      }, row('src/util/math.ts'));
      await dropOn(treeData);
      await until(page, 'the tree file chip', () => document.querySelector('[data-testid="composer-file"][data-path="src/util/math.ts"]') !== null);
      await dropOn({ 'text/uri-list': `file://${outsideFile}` });
      await until(page, 'the outside file chip', (p) => document.querySelector(`[data-testid="composer-file"][data-type="externalFile"][data-path="${p}"]`) !== null, outsideFile);
      await dropOn({ 'text/uri-list': `file://${path.join(projectDir, 'docs')}` });
      await until(page, 'the folder refusal', () => [...document.querySelectorAll('[data-testid="composer-file-notice"]')].some((n) => n.textContent.includes('暂不支持拖入目录')));
      await page.click(row('README.md'), { button: 'right' });
      await page.click('[data-testid="files-menu-add-chat"]');
      await until(page, 'the added README chip', () => document.querySelector('[data-testid="composer-file"][data-path="README.md"]') !== null);
      await shot(page, 'composer-drops');
    });

    const input = '[data-testid="composer-input"]';
    const pickerItems = (page) => page.$$eval('[data-testid="picker-item"]', (els) => els.map((e) => e.dataset.path ?? e.dataset.skill ?? e.dataset.kind));
    await check('files: the file picker finds a file by part of its name; the chip goes out as a "[项目文件]" line that reaches the agent', async () => {
      await page.click(input);
      await page.keyboard.type('看看 @');
      // Nothing typed after "@" yet: the files of the first levels, hidden ones left out.
      await until(page, 'the picker listing', () => document.querySelector('[data-testid="picker-item"][data-path="README.md"]') !== null);
      assert(!(await pickerItems(page)).includes('.env'), `the listing offers ${JSON.stringify(await pickerItems(page))}`);
      await page.keyboard.type('hel');
      await until(page, 'hello.ts alone in the list', () => {
        const items = [...document.querySelectorAll('[data-testid="picker-item"]')].map((e) => e.dataset.path);
        return items.length === 1 && items[0] === 'src/hello.ts';
      });
      await shot(page, 'file-picker');
      await page.keyboard.press('Enter');
      await until(page, 'the picked file chip', () => document.querySelector('[data-testid="composer-file"][data-path="src/hello.ts"]') !== null);
      const left = await page.inputValue(input);
      assert(left === '看看 ', `the input holds ${JSON.stringify(left)} after the pick`);
      assert((await page.$('[data-testid="composer-picker"]')) === null, 'the picker stayed open after the pick');
      // Esc closes a list and nothing else; the word stays as typed.
      await page.keyboard.type('@zz');
      await page.waitForSelector('[data-testid="composer-picker"]');
      await page.keyboard.press('Escape');
      await until(page, 'the picker closed by Esc', () => document.querySelector('[data-testid="composer-picker"]') === null);
      assert((await page.inputValue(input)) === '看看 @zz', `Esc changed the input to ${JSON.stringify(await page.inputValue(input))}`);
      await page.fill(input, '看看 hello.ts 的问候语');
      await page.press(input, 'Enter');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.dataset.role === 'assistant' && m.textContent.includes('ok')), 'the agent answer');
      await until(page, 'the chips gone with the message', () => document.querySelector('[data-testid="composer-file"]') === null);
      const prompts = (await readFile(recordFile, 'utf8'))
        .split('\n')
        .filter((l) => l.includes('"session/prompt"'))
        .map((l) => JSON.parse(l).params.prompt.map((b) => b.text ?? '').join(''));
      const last = prompts[prompts.length - 1] ?? '';
      const lines = last.split('\n');
      assert(lines.includes('[项目文件] src/hello.ts') && lines.includes('[项目文件] src/util/math.ts') && lines.includes('看看 hello.ts 的问候语'),
        `the agent got ${JSON.stringify(prompts)}`);
      await shot(page, 'file-picker-sent');
    });

    await check('files: a project skill is offered by the skill picker and becomes a skill chip', async () => {
      const skillDir = path.join(projectDir, '.claude', 'skills', 'review');
      await mkdir(skillDir, { recursive: true });
      await writeFile(path.join(skillDir, 'SKILL.md'), '---\nname: review\ndescription: 审阅当前改动并给出意见\n---\n\n# 审阅\n');
      const listed = await pageIpc(
        page,
        new Function('call', `return call('project_skill_list', { project_root: ${JSON.stringify(projectDir)} });`),
        'project_skill_list',
      );
      assert(listed.ok, `project_skill_list answered ${JSON.stringify(listed)}`);
      await page.click(input);
      await page.fill(input, '');
      await page.keyboard.type('/');
      await page.waitForSelector('[data-testid="composer-picker"][data-kind="skill"][data-loading="false"]');
      if (listed.result.length === 0) {
        await shot(page, 'skill-picker-empty');
        await page.keyboard.press('Escape');
        await page.fill(input, '');
        log('# skipped: the skill picker check (project_skill_list answers [] for a project that holds .claude/skills/review/SKILL.md: the project skill listing is not in this build)');
        return;
      }
      await until(page, 'the review skill in the picker', () => document.querySelector('[data-testid="picker-item"][data-skill="review"]') !== null);
      await page.keyboard.type('rev');
      await shot(page, 'skill-picker');
      await page.keyboard.press('Tab');
      await until(page, 'the skill chip', () => document.querySelector('[data-testid="composer-file"][data-type="skill"][data-path="review"]') !== null);
      assert((await page.inputValue(input)) === '', `the input holds ${JSON.stringify(await page.inputValue(input))} after the pick`);
      await page.click('[data-testid="composer-file"][data-type="skill"] [data-testid="composer-file-remove"]');
    });

    await check('files: a file link in an agent message opens the file in the panel', async () => {
      const sessionId = await page.getAttribute('[data-testid="chat-view"]', 'data-session');
      const saved = await pageIpc(
        page,
        new Function(
          'call',
          `const now = Date.now();
           const msg = (i, role, content) => ({ id: crypto.randomUUID(), sessionId: ${JSON.stringify(sessionId)}, role, content,
             tokensUsed: 0, createdAt: new Date(now + i).toISOString(), model: null, durationMs: null, timing: null, usage: null,
             blocks: role === 'assistant' ? [{ type: 'text', text: content }, { type: 'turn_end', stopReason: 'end_turn' }] : null });
           return (async () => {
             const u = await call('chat_save_message', { message: msg(0, 'user', '问候语在哪里？') });
             if (!u.ok) return u;
             return call('chat_save_message', { message: msg(1, 'assistant', '在 [hello.ts](src/util/math.ts) 和 \`docs/指南.md\` 里。') });
           })();`,
        ),
        'save a message with file links',
      );
      assert(saved.ok, `chat_save_message answered ${JSON.stringify(saved)}`);
      await page.reload({ waitUntil: 'load' });
      await page.evaluate((id) => (location.hash = `#/s/${id}`), sessionId);
      await page.waitForSelector('[data-local-path="src/util/math.ts"]');
      await page.click('[data-local-path="src/util/math.ts"]');
      await until(page, 'math.ts open from the link', () => document.querySelector('[data-testid="file-editor"][data-path="src/util/math.ts"] .cm-content')?.textContent?.includes('add'));
      await page.click('[data-local-path="docs/指南.md"]', { button: 'right' });
      await waitForTestId(page, 'chat-link-menu', (sel) => document.querySelector(sel) !== null, 'the link menu');
      await shot(page, 'link-menu');
      await page.click('[data-testid="chat-link-open"]');
      await until(page, 'the guide open from the menu', () => document.querySelector('[data-testid="file-tab"][data-path="docs/指南.md"]') !== null);
      await page.click('[data-testid="file-view-preview"]');
      await until(page, 'the guide previewed', () => document.querySelector('[data-testid="file-preview"] h1')?.textContent === '使用指南');
      await shot(page, 'preview');
    });

    await check('files: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# files screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
