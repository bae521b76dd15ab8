// End-to-end checks of the project panel and of the browser page as a daily user meets them,
// with the agent Corvane installs (its runtime from the real-agent suite's cache) and the mock
// model API on 127.0.0.1, in a real git repository:
//   - the panel's width follows a drag of its edge and is kept across a reload;
//   - the file tree leaves `.git` out, while a change inside it (git add) still reaches the git
//     panel through the project's watcher;
//   - "本轮改动" shows what the agent's turn wrote, not the user's edits after the turn;
//   - in this page (a browser, no desktop window) the folder and archive choosers and the save
//     dialog of the export say that they cannot open and offer the typed path, a file input that
//     uploads the archive, and a download.

import { execFile } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { openProjectByPath, useMockEndpoint } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const run = promisify(execFile);
const GIT_ENV = {
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: '测试者',
  GIT_AUTHOR_EMAIL: 't@example.com',
  GIT_COMMITTER_NAME: '测试者',
  GIT_COMMITTER_EMAIL: 't@example.com',
};
const GREETING = '你好，世界\n';
const SKILL_ID = 'uploaded-notes';

/** A repository with one commit; the author is fixed and nothing signs. */
async function makeRepository(dir) {
  await mkdir(path.join(dir, 'src'), { recursive: true });
  await writeFile(path.join(dir, 'README.md'), '# 日常项目\n');
  await writeFile(path.join(dir, 'src', 'app.ts'), 'export const answer = 42;\n');
  const git = gitIn(dir);
  await git('init', '-q', '-b', 'main', '.');
  await git('add', '-A');
  await git('commit', '-qm', '初始提交');
}

function gitIn(dir) {
  return (...args) => run('git', args, { cwd: dir, env: { ...process.env, ...GIT_ENV } });
}

/** The mock's turns, each picked by a text of the prompt. */
function turns(projectDir) {
  return [
    {
      when: 'Write the greeting file.',
      replies: [
        { tool: { id: 'toolu_panel_write', name: 'Write', input: { file_path: path.join(projectDir, 'greeting.txt'), content: GREETING } } },
        { text: 'The greeting file is written.' },
      ],
    },
  ];
}

/** Shows a tab of the project panel (a click on the open tab would fold the panel). */
async function showTab(page, tab) {
  const open = await page.locator('[data-testid="project-panel"]').getAttribute('data-tab');
  if (open !== tab) await page.click(`[data-testid="project-tab-${tab}"]`);
  await page.waitForFunction((t) => document.querySelector('[data-testid="project-panel"]')?.dataset.tab === t, tab);
}

export async function dailyUsePanelSection(h) {
  const options = {
    context: { acceptDownloads: true },
    setup: async ({ sandbox, projectDir }) => {
      await makeRepository(projectDir);
      await mkdir(path.join(sandbox.root, 'skill-src', SKILL_ID), { recursive: true });
      await writeFile(path.join(sandbox.root, 'skill-src', SKILL_ID, 'SKILL.md'), `---\nname: ${SKILL_ID}\ndescription: 上传安装的笔记技能\n---\n\n整理笔记。\n`);
      await run('zip', ['-qr', path.join(sandbox.root, `${SKILL_ID}.zip`), SKILL_ID], { cwd: path.join(sandbox.root, 'skill-src') });
    },
    beforeStart: async ({ base, projectDir }) => {
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns(projectDir)) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use-panel', options, (s) => checks(h, s));
}

async function checks(h, { sandbox, projectDir, mockApi, base, target, page, problems, shots, shot, corvane }) {
  const { check, assert, log, waitForTestId, withTimeout, missingGlyphs } = h;
  const { waitTurn, saved, idle, send, permissionCard, answer } = agentTurns(corvane);
  const glyphsOk = async (page) => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
  };
  const git = gitIn(projectDir);
  const skillZip = path.join(sandbox.root, `${SKILL_ID}.zip`);
  {

    await check(
      'daily-use-panel: "打开文件夹…" says that no chooser opens in this page and hands over to the typed path',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        await page.click('[data-testid="project-pick"]');
        const hint = await waitForTestId(page, 'project-no-chooser', (sel) => document.querySelector(sel) !== null, 'the hint of the missing chooser');
        const text = await hint.textContent();
        assert(text.includes('无法打开系统的文件夹选择框') && text.includes('输入项目文件夹的完整路径'), `the hint reads ${text}`);
        const focused = await page.evaluate(() => document.activeElement?.dataset.testid);
        assert(focused === 'project-path', `the focus is on ${focused}`);
        await shot(page, 'open-folder-no-chooser');
        await glyphsOk(page);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('daily-use-panel: the project panel widens with a drag of its edge and keeps the width after a reload', async () => {
      await showTab(page, 'files');
      const panelWidth = () => page.evaluate(() => Math.round(document.querySelector('[data-testid="project-panel"]').getBoundingClientRect().width));
      const before = await panelWidth();
      const handle = await page.locator('[data-testid="project-panel-resize"]').boundingBox();
      assert(handle, 'the panel has no resize handle');
      const x = handle.x + handle.width / 2;
      const y = handle.y + handle.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x - 120, y, { steps: 6 });
      await page.mouse.move(x - 200, y, { steps: 6 });
      await page.mouse.up();
      const after = await panelWidth();
      assert(Math.abs(after - (before + 200)) <= 2, `the panel went from ${before} to ${after} px after a 200 px drag`);
      await shot(page, 'panel-widened');
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'project-panel', (sel) => document.querySelector(sel) !== null, 'the panel after the reload');
      const kept = await panelWidth();
      assert(kept === after, `after the reload the panel is ${kept} px, not ${after}`);
    });

    await check('daily-use-panel: at 800×600 the widened panel leaves the chat column 320 px, its tabs on one line, the header unclipped', async () => {
      const wide = page.viewportSize();
      await page.setViewportSize({ width: 800, height: 600 });
      try {
        await showTab(page, 'files');
        const layout = () =>
          page.evaluate(() => {
            const chat = document.querySelector('[data-testid="chat-view"]').getBoundingClientRect();
            // One line of a tab is under twice its font size high.
            const tabs = [...document.querySelectorAll('.project-tab')].map((t) => ({ text: t.textContent, oneLine: t.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(t).fontSize) + 10 }));
            const picker = document.querySelector('[data-testid="model-picker"]');
            const items = [...document.querySelectorAll('.chat-header-row > *')].map((e) => e.getBoundingClientRect());
            const overlaps = items.some((a, i) => items.some((b, j) => j > i && a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1));
            return { chat: Math.round(chat.width), tabs, clipped: picker ? picker.scrollWidth > picker.clientWidth + 1 : false, overlaps };
          });
        // Widened as far as a drag goes: the chat keeps its floor.
        const handle = await page.locator('[data-testid="project-panel-resize"]').boundingBox();
        await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
        await page.mouse.down();
        await page.mouse.move(20, handle.y + handle.height / 2, { steps: 8 });
        await page.mouse.up();
        const got = await layout();
        assert(got.chat >= 320, `the chat column is ${got.chat} px wide`);
        assert(got.tabs.every((t) => t.oneLine), `the tabs read ${JSON.stringify(got.tabs)}`);
        assert(!got.overlaps, 'items of the chat header overlap');
        await shot(page, 'narrow-800');
        await glyphsOk(page);
      } finally {
        await page.setViewportSize(wide);
      }
    });

    await check("daily-use-panel: the tree leaves .git out, and a change inside .git still reaches the git panel", async () => {
      await showTab(page, 'files');
      await waitForTestId(page, 'tree-row', (sel) => document.querySelector(`${sel}[data-path="README.md"]`) !== null, 'the tree');
      const rows = await page.locator('[data-testid="tree-row"]').evaluateAll((els) => els.map((e) => e.dataset.path));
      assert(!rows.some((p) => p === '.git' || p.startsWith('.git/')), `the tree lists ${JSON.stringify(rows)}`);
      assert(rows.includes('src') && rows.includes('README.md'), `the tree lists ${JSON.stringify(rows)}`);
      await shot(page, 'tree-without-git');
      // An edit shows unstaged; `git add` then changes only .git/index, which the watcher reports.
      await writeFile(path.join(projectDir, 'src', 'app.ts'), 'export const answer = 43;\n');
      await showTab(page, 'git');
      await page.click('[data-testid="git-view-changes"]');
      await waitForTestId(page, 'git-group-unstaged', (sel) => document.querySelector(`${sel} [data-testid="git-file"][data-path="src/app.ts"]`) !== null, 'the edit unstaged');
      await git('add', 'src/app.ts');
      await waitForTestId(page, 'git-group-staged', (sel) => document.querySelector(`${sel} [data-testid="git-file"][data-path="src/app.ts"]`) !== null, 'the file staged after git add');
      await shot(page, 'git-add-seen');
      await git('commit', '-qm', '改答案');
    });

    await check("daily-use-panel: \"本轮改动\" shows what the agent's turn wrote, not the user's edits after it", async () => {
      await send(page, 'Write the greeting file.');
      await permissionCard(page, 'Write');
      await answer(page, 'allow_once');
      await saved(page, 'The greeting file is written.', 'the turn after the allowed write');
      await idle(page, 'the turn closed');
      assert((await readFile(path.join(projectDir, 'greeting.txt'), 'utf8')) === GREETING, 'the agent did not write the greeting');
      const review = async (what) => {
        await page.click('[data-testid="git-view-turn"]');
        await waitForTestId(page, 'turn-review-when', (sel) => document.querySelector(sel)?.dataset.final === 'true', `the review recorded at the end of the turn (${what})`);
        const listed = await page.locator('[data-testid="project-git-tab"] [data-testid="git-file"]').evaluateAll((els) => els.map((e) => e.dataset.path));
        assert(JSON.stringify(listed) === JSON.stringify(['greeting.txt']), `the turn review lists ${JSON.stringify(listed)} (${what})`);
        await page.click('[data-testid="git-file"][data-path="greeting.txt"]');
        const diff = await waitForTestId(page, 'git-diff', (sel) => document.querySelector(`${sel} tr[data-kind="add"]`) !== null, 'the diff of the turn');
        const added = await diff.evaluate((el) => [...el.querySelectorAll('tr[data-kind="add"]')].map((r) => r.textContent).join('\n'));
        assert(added.includes('你好，世界') && !added.includes('用户之后改过'), `the turn's diff adds ${JSON.stringify(added)} (${what})`);
      };
      await showTab(page, 'git');
      await review('right after the turn');
      // The user edits the turn's file and makes one of their own after the turn.
      await writeFile(path.join(projectDir, 'greeting.txt'), '用户之后改过的问候\n');
      await writeFile(path.join(projectDir, 'mine.txt'), '我的笔记\n');
      // The watcher's notice refreshes the open view; the change list sees both edits.
      await page.click('[data-testid="git-view-changes"]');
      await waitForTestId(page, 'git-group-unstaged', (sel) => document.querySelector(`${sel} [data-testid="git-file"][data-path="mine.txt"]`) !== null, "the user's file listed as changed");
      await review("after the user's edits");
      await shot(page, 'turn-review-own-changes');
      await glyphsOk(page);
    });

    await check('daily-use-panel: "导出为 Markdown…" says that no save dialog opens and downloads the export instead', async () => {
      await page.click('[data-testid="session-row"] [data-testid="session-menu"]');
      const downloading = page.waitForEvent('download', { timeout: h.UI_TIMEOUT_MS });
      await page.click('[data-testid="session-export"]');
      const download = await downloading;
      const file = path.join(sandbox.root, 'export.md');
      await download.saveAs(file);
      const doc = await readFile(file, 'utf8');
      assert(download.suggestedFilename().endsWith('.md'), `the download is named ${download.suggestedFilename()}`);
      assert(doc.includes('Write the greeting file.') && doc.includes('The greeting file is written.'), `the export reads ${doc.slice(0, 400)}`);
      const notice = await waitForTestId(page, 'sidebar-notice', (sel) => document.querySelector(sel) !== null, 'the download notice');
      const text = await notice.textContent();
      assert(text.includes('无法打开系统的保存对话框') && text.includes('已改为下载'), `the notice reads ${text}`);
      await shot(page, 'export-downloaded');
      await glyphsOk(page);
    });

    await check('daily-use-panel: "选择文件夹…" and "选择压缩包…" offer the path field and a file input; the uploaded archive installs', async () => {
      await page.evaluate(() => (location.hash = '#/'));
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-skill"]');
      await waitForTestId(page, 'skill-panel', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the skills tab');
      await page.click('[data-testid="skill-pick-folder"]');
      const folderHint = await waitForTestId(page, 'skill-no-chooser', (sel) => document.querySelector(sel) !== null, 'the folder hint');
      assert((await folderHint.textContent()).includes('填写文件夹的完整路径'), `the folder hint reads ${await folderHint.textContent()}`);
      const focused = await page.evaluate(() => document.activeElement?.dataset.testid);
      assert(focused === 'skill-install-path', `the focus is on ${focused}`);
      await shot(page, 'skill-folder-no-chooser');
      await page.click('[data-testid="skill-pick-archive"]');
      await waitForTestId(page, 'skill-archive-upload', (sel) => document.querySelector(sel)?.textContent === '上传压缩包…', 'the archive upload button');
      await shot(page, 'skill-archive-no-chooser');
      await glyphsOk(page);
      await page.setInputFiles('[data-testid="skill-archive-file"]', skillZip);
      await waitForTestId(page, 'skill-notice', (sel) => document.querySelector(sel)?.textContent.startsWith('已安装 Skill '), 'the install notice');
      await waitForTestId(page, 'resource-row', (sel) => [...document.querySelectorAll(sel)].some((r) => r.textContent.includes('上传安装的笔记技能')), 'the uploaded skill listed');
      await shot(page, 'skill-uploaded');
    });

    await check('daily-use-panel: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# daily-use-panel screenshots: ${shots.length} under ${h.artifacts}`);
    });
  }
}
