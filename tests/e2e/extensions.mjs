// End-to-end checks of the skills and plugins tabs of the extension center: a skill is installed
// from a folder typed into the skills tab, the search finds it by its description, the
// composer's slash picker offers it; switched off while the session's turn is still running, the
// skill's row says the sessions have to reload, the session is told and starts again (the ACP
// test agent records the session start) and the picker leaves the skill out; a folder without a manifest is
// refused with the installer's text; a plugin is installed from a .tgz archive and listed in the
// plugins tab; the skill is uninstalled and its files leave Corvane's store. Run by run.mjs with
// a Corvane of its own in a fresh home.

import { execFile } from 'node:child_process';
import { access, mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { inPage, openProjectByPath, provisionAgent, recordedSessionStarts, stopSuite, suiteShots, useMockEndpoint, waitUntil } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { ACK_INITIALIZE } from './queue.mjs';

const SKILL_ID = 'e2e-notes';
const PLUGIN_ID = 'e2e-helper';

export async function extensionsSuite(h) {
  const { check, assert, log, withTimeout, makeSandbox, waitForTestId, missingGlyphs } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const projectDir = path.join(sandbox.root, 'project');
  const packages = path.join(sandbox.root, 'packages');
  const skillDir = path.join(packages, SKILL_ID);
  const emptyDir = path.join(packages, 'no-manifest');
  const pluginDir = path.join(packages, 'plugin-src', 'pkg');
  const pluginArchive = path.join(packages, 'helper.tgz');
  const release = path.join(sandbox.root, 'release-turn');
  for (const dir of [projectDir, skillDir, emptyDir, pluginDir]) await mkdir(dir, { recursive: true });
  await writeFile(
    path.join(skillDir, 'skill.json'),
    JSON.stringify({ id: SKILL_ID, name: SKILL_ID, version: '1.0.0', description: '整理会话笔记', tags: ['notes'] }),
  );
  await writeFile(path.join(skillDir, 'SKILL.md'), `---\nname: ${SKILL_ID}\ndescription: 整理会话笔记\n---\n\n# 整理笔记\n`);
  await writeFile(path.join(emptyDir, 'README.md'), '没有清单\n');
  await writeFile(
    path.join(pluginDir, 'plugin.json'),
    JSON.stringify({ id: PLUGIN_ID, name: 'E2E 助手', version: '1.0.0', description: '端到端测试插件', capabilities: ['tools'] }),
  );
  await promisify(execFile)('tar', ['-czf', pluginArchive, '-C', path.dirname(pluginDir), 'pkg']);

  // A reload starts a new agent process, whose prompt list starts again: every prompt is the same
  // turn, held open while the release file is missing.
  const turn = [{ chunks: ['Working'], delayMs: 10 }, { hold: { file: release } }, { chunks: [' done'], delayMs: 10 }, { stopReason: 'end_turn' }];
  await writeFile(release, '');
  const { recordFile } = await provisionAgent(h, sandbox, { initialize: ACK_INITIALIZE, prompts: [turn, turn, turn] });
  const installed = path.join(sandbox.dirs.HOME, '.corvane', '.claude', 'skills', SKILL_ID);

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'extensions');
  const sessionStarts = () => recordedSessionStarts(recordFile);
  const waitFor = (what, probe) => waitUntil(h, what, probe);
  let page = null;
  const row = (id, predicate, what) =>
    waitForTestId(page, 'extension-center', inPage(`(sel, v) => { const r = document.querySelector(\`\${sel} [data-testid="resource-row"][data-id="\${v.id}"]\`); return (${predicate})(r, v); }`, { id }), what);
  // A row whose state the registry reaches a moment after the reload status: read again until it shows.
  const settledRow = (tab, id, predicate, what) =>
    waitFor(what, async () => {
      await openCenter(tab);
      return page.evaluate(inPage(`(sel, v) => (${predicate})(document.querySelector(\`[data-testid="resource-row"][data-id="\${v.id}"]\`))`, { id }), null);
    });
  const inRow = (id, testId) => `[data-testid="resource-row"][data-id="${id}"] [data-testid="${testId}"]`;
  // From elsewhere, so the center is made again and reads the state afresh.
  const openCenter = async (tab) => {
    await page.evaluate(() => (location.hash = '#/'));
    await page.click('[data-testid="open-extensions"]');
    await page.click(`[data-testid="extension-tab-${tab}"]`);
    await waitForTestId(page, `${tab}-panel`, (sel) => document.querySelector(sel)?.dataset.loaded === 'true', `the ${tab} tab`);
  };
  let sessionId = '';
  const openSession = async () => {
    await page.evaluate((id) => (location.hash = `#/s/${encodeURIComponent(id)}`), sessionId);
    await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.dataset.session === v.id', { id: sessionId }), 'the session');
  };
  const pickerSkills = async () => {
    await page.fill('[data-testid="composer-input"]', '');
    await page.click('[data-testid="composer-input"]');
    await page.keyboard.type('/');
    await waitForTestId(page, 'composer-picker', (sel) => document.querySelector(sel)?.dataset.loading === 'false', 'the skill picker');
    const names = await page.locator('[data-testid="picker-item"]').evaluateAll((items) => items.map((i) => i.dataset.skill));
    return names;
  };
  const closePicker = async () => {
    await page.keyboard.press('Escape');
    await page.fill('[data-testid="composer-input"]', '');
  };
  const ask = async (question) => {
    await page.fill('[data-testid="composer-input"]', question);
    await page.press('[data-testid="composer-input"]', 'Enter');
  };
  // The chat shows the text n times (a streaming answer included).
  const answered = (text, n = 1) =>
    waitForTestId(page, 'chat-view', inPage('(sel, v) => (document.querySelector(sel)?.textContent ?? "").split(v.text).length > v.n', { text, n }), `answer ${n} with ${text}`);

  try {
    const started = await startSuitePage(h, 'extensions', 'in a fresh home with a provisioned agent runtime', {
      env, viewport: { width: 1200, height: 800 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    const { target } = started;
    page = started.page;

    await check(
      'extensions: a session of the project runs and answers its first question',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
        sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
        await ask('First question');
        await answered('Working done');
      },
      { isFatal: true },
    );

    await check(
      'extensions: a skill installed from a typed folder is listed enabled, and its files are in Corvane\'s store',
      async () => {
        await openCenter('skill');
        await page.fill('[data-testid="skill-install-path"]', skillDir);
        await page.click('[data-testid="skill-install"]');
        await waitForTestId(page, 'skill-notice', (sel) => document.querySelector(sel)?.textContent === '已安装 Skill e2e-notes', 'the install notice');
        await row(SKILL_ID, '(r) => r !== null', 'the skill row');
        await access(path.join(installed, 'skill.json'));
        // The idle session takes the new set up; the row reads "enabled" once the reload is applied.
        await waitForTestId(page, 'extension-reload-status', (sel) => document.querySelector(sel)?.dataset.status === 'applied', 'the reload applied');
        await settledRow('skill', SKILL_ID, '(r) => r?.dataset.status === "enabled" && r.dataset.enabled === "true"', 'the skill, enabled');
        const description = await page.locator(inRow(SKILL_ID, 'resource-description')).textContent();
        assert(description === '整理会话笔记', `the row's description reads ${description}`);
        await shot(page, 'skill-installed');
      },
      { isFatal: true },
    );

    await check('extensions: the skill search finds the skill by its description and says when nothing matches', async () => {
      await openCenter('skill');
      await page.fill('[data-testid="skill-search"]', 'no-such-skill');
      await waitForTestId(page, 'skill-empty', (sel) => document.querySelector(sel)?.textContent === '没有匹配的 Skill。', 'the empty search');
      // Found again only by the search's answer: the list was empty.
      await page.fill('[data-testid="skill-search"]', ' 会话笔记 ');
      await row(SKILL_ID, '(r) => r !== null', 'the found skill');
      await page.fill('[data-testid="skill-search"]', '');
      await row(SKILL_ID, '(r) => r !== null', 'the listing again');
    });

    await check('extensions: the slash picker offers the installed skill', async () => {
      await openSession();
      const names = await pickerSkills();
      assert(names.includes(SKILL_ID), `the picker lists ${JSON.stringify(names)}`);
      await shot(page, 'picker-installed');
      await closePicker();
    });

    await check('extensions: switched off during a running turn, the row says "reloadRequired", the session reloads without it and the picker leaves it out', async () => {
      await rm(release);
      await ask('Second question');
      await answered('Working', 2);
      const startsBefore = (await sessionStarts()).length;
      await openCenter('skill');
      await page.click(inRow(SKILL_ID, 'resource-enabled'));
      await row(SKILL_ID, '(r) => r?.dataset.reload === "reloadRequired" && r.dataset.enabled === "false"', 'the row waiting for the reload');
      await shot(page, 'skill-reload-required');
      await openSession();
      // The session is told: its reload notice, or its runtime is stopped and started again.
      await waitFor('the session\'s reload', async () =>
        (await page.locator('[data-testid="reload-notice"]').count()) > 0 || (await sessionStarts()).length > startsBefore);
      await shot(page, 'session-reload');
      await writeFile(release, '');
      await waitFor('the session started again after the switch', async () => (await sessionStarts()).length > startsBefore);
      await settledRow('skill', SKILL_ID, '(r) => r?.dataset.status === "disabled" && r.dataset.enabled === "false"', 'the skill, off');
      await openSession();
      const names = await pickerSkills();
      assert(!names.includes(SKILL_ID), `the switched-off skill is still offered: ${JSON.stringify(names)}`);
      await closePicker();
    });

    await check('extensions: a folder without a manifest is refused with the installer\'s text', async () => {
      await openCenter('skill');
      await page.fill('[data-testid="skill-install-path"]', emptyDir);
      await page.click('[data-testid="skill-install"]');
      await waitForTestId(page, 'skill-error', inPage('(sel, v) => document.querySelector(sel)?.textContent === v.text', { text: `Skill directory missing skill.json and SKILL.md: ${emptyDir}` }), 'the refusal');
      // What was typed stays for a correction.
      assert((await page.inputValue('[data-testid="skill-install-path"]')) === emptyDir, 'the refused path was cleared');
      await page.fill('[data-testid="skill-install-path"]', '');
    });

    await check('extensions: a plugin installed from a .tgz archive is listed in the plugins tab', async () => {
      await openCenter('plugin');
      await page.fill('[data-testid="plugin-install-path"]', pluginArchive);
      const label = await page.locator('[data-testid="plugin-install"]').textContent();
      assert(label === '从压缩包安装', `the install button reads ${label}`);
      await page.click('[data-testid="plugin-install"]');
      await waitForTestId(page, 'plugin-notice', (sel) => document.querySelector(sel)?.textContent === '已安装插件 E2E 助手（plugins/e2e-helper）', 'the install notice');
      await row(PLUGIN_ID, '(r) => r?.dataset.kind === "plugin"', 'the plugin row');
      await shot(page, 'plugin-installed');
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    });

    await check('extensions: the skill is uninstalled after the confirmation and its files leave the store', async () => {
      await openCenter('skill');
      await page.click(inRow(SKILL_ID, 'resource-uninstall'));
      await page.click(inRow(SKILL_ID, 'resource-uninstall-confirm'));
      await waitForTestId(page, 'skill-notice', (sel) => document.querySelector(sel)?.textContent === '已卸载 Skill e2e-notes', 'the uninstall notice');
      await row(SKILL_ID, '(r) => r === null', 'the row gone');
      const gone = await access(installed).then(() => false, () => true);
      assert(gone, `${installed} is still there`);
    });

    await check('extensions: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# extensions screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
