// End-to-end check of a project skill made from a session's result, with a Corvane of its own in
// a fresh home and the ACP test agent as the agent: the agent registers a Markdown file of the
// project, the results tab drafts a skill from it, the draft is edited and saved, published
// only after the confirmation dialog, and the composer's slash picker then lists the new skill.

import { access, mkdir, readFile, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { registeringScenario } from './artifacts.mjs';
import { openProjectByPath, provisionAgent, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';

const SOURCE_TEXT = '# 发布核对\n\n1. 先在测试环境验证。\n2. 再核对变更记录。\n';
// The predicates of waitForTestId run in the page, which cannot see these: they spell the name out.
const SKILL = { name: 'release-check', description: '发布前按清单核对改动' };
const DRAFT_PATH = `.corvane/artifacts/skill-drafts/${SKILL.name}/SKILL.md`;
const PUBLISHED_PATH = `.agents/skills/${SKILL.name}/SKILL.md`;
// The edit the user makes before publishing: a step of their own under the steps heading.
const EDITED_STEP_TEXT = '在预发布环境跑一遍冒烟测试。';
const EDITED_STEP = `- ${EDITED_STEP_TEXT}`;

export async function skillDraftsSuite(h) {
  const { check, assert, log, withTimeout, makeSandbox, Corvane, waitForTestId, launchBrowser, missingGlyphs } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  await mkdir(path.join(sandbox.root, 'project', 'docs'), { recursive: true });
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  await writeFile(path.join(projectDir, 'docs', 'release.md'), SOURCE_TEXT);
  await provisionAgent(h, sandbox, registeringScenario('docs/release.md', '发布核对'));
  const exists = (rel) => access(path.join(projectDir, rel)).then(() => true, () => false);

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'skill-drafts');
  const glyphsDrawn = async (page) => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
  };
  try {
    const target = await check(
      'skill-drafts: corvane starts in a home with a provisioned agent runtime',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('skill-drafts: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);
    const input = '[data-testid="composer-input"]';

    await check(
      'skill-drafts: the agent registers a Markdown result and the results tab offers a draft of it',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
        await page.click('[data-testid="project-tab-results"]');
        await page.fill(input, '登记成果');
        await page.press(input, 'Enter');
        await waitForTestId(
          page,
          'results-item',
          (sel) => [...document.querySelectorAll(sel)].some((li) => li.dataset.role === 'result' && li.textContent.includes('docs/release.md')),
          'the registered result',
        );
        await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('成果已登记')), 'the turn saved');
        await waitForTestId(page, 'results-draft-start', (sel) => document.querySelector(sel) !== null, 'the draft action');
      },
      { isFatal: true },
    );

    await check(
      'skill-drafts: a draft made from the result is listed beside it and shown with the template',
      async () => {
        await page.click('[data-testid="results-draft-start"]');
        // A name outside the rule is refused with the rule's text and nothing is written.
        await page.fill('[data-testid="results-draft-name"]', 'Release Check');
        await page.fill('[data-testid="results-draft-description"]', SKILL.description);
        await page.click('[data-testid="results-draft-submit"]');
        await waitForTestId(
          page,
          'results-draft-error',
          (sel) => document.querySelector(sel)?.textContent === 'Skill 名称只能包含小写字母、数字和连字符，且不能以连字符开头或结尾',
          'the name refusal',
        );
        assert(!(await exists('.corvane/artifacts/skill-drafts')), 'a refused draft left a folder');
        await page.fill('[data-testid="results-draft-name"]', SKILL.name);
        await page.click('[data-testid="results-draft-submit"]');
        await waitForTestId(
          page,
          'results-item',
          (sel) => [...document.querySelectorAll(sel)].some((li) => li.dataset.role === 'skill_draft' && li.textContent.includes(`Skill 草稿：release-check`)),
          'the draft in the list',
        );
        await waitForTestId(page, 'results-draft-actions', (sel) => document.querySelector(sel) !== null, 'the draft shown');
        const shown = await page.locator('[data-testid="results-shown-text"]').innerText();
        const manifest = await page.locator('[data-testid="results-shown-frontmatter"]').innerText();
        assert(manifest.includes(`name: ${SKILL.name}`), `the draft's manifest reads ${JSON.stringify(manifest)}`);
        for (const part of ['适用条件', '执行步骤', '验证方法', '已观察事实', '未验证项', '来源材料（待整理）', '先在测试环境验证。'])
          assert(shown.includes(part), `the shown draft lacks ${part}: ${shown.slice(0, 400)}`);
        const onDisk = await readFile(path.join(projectDir, DRAFT_PATH), 'utf8');
        assert(onDisk.startsWith(`---\nname: ${SKILL.name}\ndescription: >-\n  ${SKILL.description}\n---\n`), `the draft file begins ${JSON.stringify(onDisk.slice(0, 120))}`);
        assert(!(await exists(PUBLISHED_PATH)), 'the draft was published before anyone asked');
        await shot(page, 'draft-shown');
        await glyphsDrawn(page);
      },
      { isFatal: true },
    );

    await check(
      'skill-drafts: the draft is edited and saved in the results tab',
      async () => {
        await page.click('[data-testid="results-draft-edit"]');
        const editor = page.locator('[data-testid="results-draft-editor"]');
        const before = await editor.inputValue();
        assert(before.includes('## 执行步骤\n'), `the editor holds ${JSON.stringify(before.slice(0, 300))}`);
        await editor.fill(before.replace('## 执行步骤\n', `## 执行步骤\n\n${EDITED_STEP}\n`));
        await shot(page, 'draft-editing');
        await page.click('[data-testid="results-draft-save"]');
        await waitForTestId(page, 'results-draft-publish', (sel) => document.querySelector(sel) !== null, 'the editor closed after the save');
        const saved = await readFile(path.join(projectDir, DRAFT_PATH), 'utf8');
        assert(saved.includes(`## 执行步骤\n\n${EDITED_STEP}\n`), `the saved draft reads ${JSON.stringify(saved.slice(0, 400))}`);
        assert((await page.locator('[data-testid="results-shown-text"]').innerText()).includes(EDITED_STEP_TEXT), 'the shown draft is not the saved text');
      },
      { isFatal: true },
    );

    await check(
      'skill-drafts: publishing asks first; cancelling publishes nothing, confirming publishes the reviewed draft',
      async () => {
        await page.click('[data-testid="results-draft-publish"]');
        await waitForTestId(page, 'confirm-dialog', (sel) => document.querySelector(sel)?.textContent.includes('发布为项目 Skill'), 'the confirmation');
        await shot(page, 'publish-confirm');
        await glyphsDrawn(page);
        await page.click('[data-testid="confirm-cancel"]');
        await waitForTestId(page, 'results-draft-publish', (sel) => document.querySelector('[data-testid="confirm-dialog"]') === null && document.querySelector(sel) !== null, 'the dialog closed');
        assert(!(await exists(PUBLISHED_PATH)), 'a cancelled confirmation published the draft');

        await page.click('[data-testid="results-draft-publish"]');
        await waitForTestId(page, 'confirm-dialog', (sel) => document.querySelector(sel) !== null, 'the confirmation again');
        await page.click('[data-testid="confirm-ok"]');
        await waitForTestId(page, 'results-draft-published', (sel) => document.querySelector(sel)?.textContent.includes('.agents/skills/release-check/SKILL.md'), 'the publication');
        const published = await readFile(path.join(projectDir, PUBLISHED_PATH), 'utf8');
        const draft = await readFile(path.join(projectDir, DRAFT_PATH), 'utf8');
        assert(published === draft && published.includes(EDITED_STEP), `the published skill is not the reviewed draft: ${JSON.stringify(published.slice(0, 300))}`);
        await shot(page, 'published');
      },
      { isFatal: true },
    );

    await check('skill-drafts: publishing the same draft again is refused and the published skill stays', async () => {
      const before = await readFile(path.join(projectDir, PUBLISHED_PATH), 'utf8');
      await page.click('[data-testid="results-draft-publish"]');
      await page.click('[data-testid="confirm-ok"]');
      await waitForTestId(
        page,
        'results-draft-actions-error',
        (sel) => (document.querySelector(sel)?.textContent ?? '').includes('release-check'),
        'the refusal of a second publication',
      );
      const refusal = await page.locator('[data-testid="results-draft-actions-error"]').innerText();
      log(`# skill-drafts: a second publication reads ${JSON.stringify(refusal)}`);
      assert((await readFile(path.join(projectDir, PUBLISHED_PATH), 'utf8')) === before, 'the refused publication changed the skill');
    });

    await check('skill-drafts: the composer\'s slash picker lists the published project skill', async () => {
      await page.click(input);
      await page.fill(input, '');
      await page.keyboard.type('/');
      await waitForTestId(page, 'composer-picker', (sel) => document.querySelector(sel)?.dataset.loading === 'false', 'the skill picker');
      await waitForTestId(page, 'picker-item', (sel) => document.querySelector(`${sel}[data-skill="release-check"]`) !== null, 'the published skill');
      const text = await page.locator('[data-testid="picker-item"][data-skill="release-check"]').textContent();
      assert(text.includes(SKILL.description), `the picker row reads ${text}`);
      await shot(page, 'skill-picker');
      await glyphsDrawn(page);
      await page.keyboard.press('Escape');
      await page.fill(input, '');
    });

    await check('skill-drafts: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# skill-drafts screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
