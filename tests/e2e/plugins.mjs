// End-to-end checks of installed plugins and skills with the agent Corvane installs (its runtime
// from the real-agent suite's cache) and the mock model API on 127.0.0.1, each installed through
// the extension center's own install field:
//   - a plugin from a .tar.gz archive (Corvane's plugin.json, a command and a skill of its own):
//     the agent is handed it, and its command and skill are offered in the model request under
//     the plugin's names;
//   - a skill from a .tar.gz archive whose skill.json and SKILL.md name it differently: the
//     window and the "/" picker show the name the agent lists it under;
//   - a skill described by skill.json alone, which the agent cannot load: the window says so and
//     does not call it running, the picker leaves it out, and it reaches no model request.

import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { inPage, openProjectByPath, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const PLUGIN = { id: 'e2e-plug', command: 'recap', commandMark: 'PLUGIN-COMMAND-MARK-7Q', skill: 'plug-notes', skillMark: 'PLUGIN-SKILL-MARK-3W' };
// skill.json says one name, SKILL.md another: the agent knows the SKILL.md one.
const BOTH = { id: 'e2e-both', jsonName: 'JSON 里的名字', agentName: 'e2e-agent-name', mark: 'BOTH-SKILL-MARK-5K' };
const JSON_ONLY = { id: 'e2e-json-only', name: 'Json Only Skill', mark: 'JSON-ONLY-MARK-9Z' };
const QUESTION = 'Which plugins and skills can you use?';
const ANSWER = 'The plugin and the skill are at hand.';

async function writePackages(root) {
  const tar = (archive, dir) => promisify(execFile)('tar', ['-czf', archive, '-C', path.dirname(dir), path.basename(dir)]);
  const plugin = path.join(root, 'plugin-src', PLUGIN.id);
  await mkdir(path.join(plugin, 'commands'), { recursive: true });
  await mkdir(path.join(plugin, 'skills', PLUGIN.skill), { recursive: true });
  await writeFile(path.join(plugin, 'plugin.json'), JSON.stringify({ id: PLUGIN.id, name: 'E2E 插件', version: '1.0.0', description: '端到端插件', capabilities: ['commands'] }));
  await writeFile(path.join(plugin, 'commands', `${PLUGIN.command}.md`), `---\ndescription: Recaps the session ${PLUGIN.commandMark}\n---\n\nRecap the session.\n`);
  await writeFile(path.join(plugin, 'skills', PLUGIN.skill, 'SKILL.md'), `---\nname: ${PLUGIN.skill}\ndescription: Keeps notes ${PLUGIN.skillMark}\n---\n\nKeep notes.\n`);
  const both = path.join(root, 'skill-src', BOTH.id);
  await mkdir(both, { recursive: true });
  await writeFile(path.join(both, 'skill.json'), JSON.stringify({ id: BOTH.id, name: BOTH.jsonName, version: '1.0.0', description: '两个清单', tags: ['e2e'] }));
  await writeFile(path.join(both, 'SKILL.md'), `---\nname: ${BOTH.agentName}\ndescription: Both manifests ${BOTH.mark}\n---\n\nUse it.\n`);
  const jsonOnly = path.join(root, 'skill-src', JSON_ONLY.id);
  await mkdir(jsonOnly, { recursive: true });
  await writeFile(path.join(jsonOnly, 'skill.json'), JSON.stringify({ id: JSON_ONLY.id, name: JSON_ONLY.name, version: '1.0.0', description: JSON_ONLY.mark, tags: [] }));
  const archives = { plugin: path.join(root, 'plugin.tar.gz'), both: path.join(root, 'both.tar.gz') };
  await tar(archives.plugin, plugin);
  await tar(archives.both, both);
  return { ...archives, jsonOnly };
}

export async function pluginsSuite(h) {
  const { check, assert, log, makeSandbox, waitForTestId } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const env = scenarioEnv(h, sandbox);
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  const packages = await writePackages(path.join(sandbox.root, 'packages'));

  let corvane = null;
  let browser = null;
  let page = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'plugins');
  const { saved, idle, send } = agentTurns(() => corvane);
  const inRow = (id, testId) => `[data-testid="resource-row"][data-id="${id}"] [data-testid="${testId}"]`;
  const openCenter = async (tab) => {
    await page.evaluate(() => (location.hash = '#/'));
    await page.click('[data-testid="open-extensions"]');
    await page.click(`[data-testid="extension-tab-${tab}"]`);
    await waitForTestId(page, `${tab}-panel`, (sel) => document.querySelector(sel)?.dataset.loaded === 'true', `the ${tab} tab`);
  };
  const install = async (kind, from, id) => {
    await openCenter(kind);
    await page.fill(`[data-testid="${kind}-install-path"]`, from);
    await page.click(`[data-testid="${kind}-install"]`);
    await waitForTestId(page, 'extension-center', inPage('(sel, v) => document.querySelector(`${sel} [data-testid="resource-row"][data-id="${v.id}"]`) !== null', { id }), `the row of ${id}`);
  };
  const rowOf = (id) =>
    page.evaluate((rid) => {
      const r = document.querySelector(`[data-testid="resource-row"][data-id="${rid}"]`);
      if (!r) return null;
      return {
        name: r.querySelector('[data-testid="resource-name"]')?.textContent ?? null,
        status: r.dataset.status,
        runtime: r.querySelector('[data-testid="resource-runtime"]')?.textContent ?? null,
        problems: [...r.querySelectorAll('[data-testid="resource-problem"]')].map((p) => p.textContent),
        on: r.querySelector('[data-testid="resource-enabled"]')?.checked ?? null,
      };
    }, id);

  try {
    const base = await mockApi.ready;
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify([{ when: QUESTION, replies: [{ text: ANSWER }] }]) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const started = await startSuitePage(h, 'plugins', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    const { target } = started;
    page = started.page;

    await check(
      'plugins: the window opens with the mock endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
      },
      { isFatal: true },
    );

    await check(
      'plugins: a plugin and two skills install through the extension center\'s own field',
      async () => {
        await install('plugin', packages.plugin, PLUGIN.id);
        const plugin = await rowOf(PLUGIN.id);
        assert(plugin.status === 'enabled', `the plugin row reads ${JSON.stringify(plugin)}`);
        await shot(page, 'plugin-installed');
        await install('skill', packages.both, BOTH.id);
        await install('skill', packages.jsonOnly, JSON_ONLY.id);
      },
      { isFatal: true },
    );

    await check('plugins: a skill with both manifests is shown under its SKILL.md name, the one the agent knows', async () => {
      await openCenter('skill');
      const both = await rowOf(BOTH.id);
      assert(both.name === BOTH.agentName, `the row is named ${JSON.stringify(both.name)}`);
      assert(both.status === 'enabled', `the row reads ${JSON.stringify(both)}`);
    });

    await check('plugins: a skill with skill.json alone is shown as one the agent cannot load, not as running', async () => {
      const only = await rowOf(JSON_ONLY.id);
      assert(only.status === 'invalid' && only.runtime !== '运行中', `the row reads ${JSON.stringify(only)}`);
      assert(only.problems.some((p) => p.includes('SKILL.md')), `the row says ${JSON.stringify(only.problems)}`);
      assert(only.on === true, 'the switch of the switched-on skill shows off');
      await shot(page, 'skills-listed');
    });

    await check(
      'plugins: the session of the project starts with the installed plugin and skills',
      async () => {
        await openProjectByPath(h, page, projectDir);
        await send(page, QUESTION);
        await saved(page, ANSWER, 'the answer');
        await idle(page, 'the turn closed');
      },
      { isFatal: true },
    );

    // The agent's own listing of what it may use is in its model request.
    const listing = async () => {
      const main = (await (await fetch(`${base}/__requests`)).json())
        .filter((r) => r.path === '/v1/messages' && r.body.includes(QUESTION))
        .map((r) => r.body)
        .find((b) => { const j = JSON.parse(b); return Array.isArray(j.tools) && j.tools.length > 0; });
      assert(main, 'the mock saw no main request of the question');
      return JSON.parse(main);
    };

    await check('plugins: the enabled plugin\'s command and skill reach the model request under the plugin\'s names', async () => {
      const text = JSON.stringify(await listing());
      assert(text.includes(`${PLUGIN.id}:${PLUGIN.command}`) && text.includes(PLUGIN.commandMark), 'the plugin\'s command is not in the model request');
      assert(text.includes(`${PLUGIN.id}:${PLUGIN.skill}`) && text.includes(PLUGIN.skillMark), 'the plugin\'s skill is not in the model request');
      log(`# plugins: the agent offered ${PLUGIN.id}:${PLUGIN.command} and ${PLUGIN.id}:${PLUGIN.skill} to the model`);
    });

    await check('plugins: the agent lists the archive\'s skill under the name the window shows; the skill.json-only one reaches no request', async () => {
      const text = JSON.stringify(await listing());
      const line = new RegExp(`- [\\w-]+ \\(${BOTH.agentName}\\): Both manifests ${BOTH.mark}|- ${BOTH.agentName}: Both manifests ${BOTH.mark}`);
      assert(line.test(text), `the skill is not listed as ${BOTH.agentName}: ${text.slice(text.indexOf(BOTH.mark) - 200, text.indexOf(BOTH.mark) + 40)}`);
      assert(!text.includes(BOTH.jsonName), 'the skill.json name reached the model');
      assert(!text.includes(JSON_ONLY.mark), 'the skill.json-only skill reached the model');
    });

    await check('plugins: the "/" picker offers the skill under the same name and leaves the unloadable one out', async () => {
      await page.fill('[data-testid="composer-input"]', '');
      await page.click('[data-testid="composer-input"]');
      await page.keyboard.type('/');
      await waitForTestId(page, 'composer-picker', (sel) => document.querySelector(sel)?.dataset.loading === 'false', 'the skill picker');
      const names = await page.locator('[data-testid="picker-item"]').evaluateAll((items) => items.map((i) => i.dataset.skill));
      await shot(page, 'picker');
      await page.keyboard.press('Escape');
      await page.fill('[data-testid="composer-input"]', '');
      assert(names.includes(BOTH.agentName), `the picker offers ${JSON.stringify(names)}`);
      assert(!names.includes(BOTH.jsonName) && !names.includes(JSON_ONLY.name), `the picker offers ${JSON.stringify(names)}`);
    });

    await check('plugins: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# plugins screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
