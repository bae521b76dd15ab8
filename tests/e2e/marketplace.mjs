// End-to-end check of the "市场" tab against the loopback TFS stand-in (tests/peers/mock-tfs.mjs)
// with the scripted agent and a stand-in npm first on PATH (the real npm run is the tfs-mcp
// suite's and the native tests'):
//   - the Pellora collection is set in the TFS section; the TFS MCP package is installed from its
//     panel with its steps shown;
//   - the marketplace lists the collection's skills and MCP packages; an MCP package is installed
//     and appears in the MCP list switched off, with its command shown and the hint to switch it on;
//   - after the stand-in advances the package's commit, the update check offers "更新" and the
//     update installs the new commit; a skill installs into the skill tab.

import { chmod, cp, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { provisionAgent, stopSuite, suiteShots, watchPage } from './chat.mjs';
import { ACK_INITIALIZE } from './queue.mjs';
import { startPeer } from './tfs-mcp.mjs';

const PAT = 'e2e-market-pat-8Hn2';

export async function marketplaceSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, waitForTestId, launchBrowser, missingGlyphs, withTimeout, pageIpc } = h;
  const sandbox = await makeSandbox();
  await provisionAgent(h, sandbox, { initialize: ACK_INITIALIZE });
  const fixtures = path.join(h.peersDir, '..', 'fixtures');
  // The marketplace's MCP package: the fixture server under a root JSON configuration whose
  // argument is a Windows path, no npm dependencies; and a skill of one SKILL.md.
  const weather = path.join(sandbox.root, 'weather-src');
  await mkdir(path.join(weather, 'weather'), { recursive: true });
  await cp(path.join(fixtures, 'tfs-mcp-package', 'server.mjs'), path.join(weather, 'weather', 'server.mjs'));
  await writeFile(path.join(weather, 'weather', 'mcp.config.json'), JSON.stringify({
    mcpServers: { 'weather-tools': { command: 'node', args: ['C:\\work\\weather\\server.mjs'], env: { TFS_PAT: '<TFS token>' } } },
  }));
  const writer = path.join(sandbox.root, 'writer-src');
  await mkdir(path.join(writer, 'code-writer'), { recursive: true });
  const skillMd = '---\nname: code-writer\ndescription: 按约定编写代码\n---\n# 写代码\n';
  await writeFile(path.join(writer, 'code-writer', 'SKILL.md'), skillMd);
  const tfsConfig = path.join(sandbox.root, 'mock-tfs.json');
  const git = (weatherCommit) => ({
    git: {
      MCP: {
        'quenmark-tfs-2018-mcp': { commits: { '': ['tfs-c1'], master: ['tfs-c1'] }, zipDir: path.join(fixtures, 'tfs-mcp-package'), description: 'TFS 工作项工具' },
        'weather tools': { id: 'm-weather', commits: { master: [weatherCommit] }, zipDir: weather, description: '天气查询工具' },
      },
      Skill: { writer: { id: 's-writer', commits: { master: ['s1'] }, zipDir: writer, items: { '/SKILL.md': { text: skillMd } } } },
    },
  });
  await writeFile(tfsConfig, JSON.stringify(git('w1aaaaaaaa')));
  const tfs = startPeer(h, 'mock-tfs.mjs', [tfsConfig, path.join(sandbox.root, 'mock-tfs.jsonl')]);
  const bin = path.join(sandbox.root, 'bin');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'npm'), `#!/bin/sh\necho "$@" >> '${path.join(sandbox.root, 'npm-calls.txt')}'\nexit 0\n`);
  await chmod(path.join(bin, 'npm'), 0o755);

  let corvane = null;
  let browser = null;
  const problems = [];
  const glyphProblems = [];
  const { shots, shot } = await suiteShots(h, 'marketplace');
  const glyphs = async (page, where) => {
    const { missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    if (missing.length) glyphProblems.push(`${where}: ${missing.join(' ')}`);
  };
  const itemSel = (id) => `[data-testid="marketplace-item-${id}"]`;
  try {
    const tfsPeer = await check('marketplace: the loopback TFS starts', () => tfs, { isFatal: true });
    const env = { ...h.baseEnv, ...sandbox.dirs, PATH: `${bin}:${h.baseEnv.PATH ?? process.env.PATH}` };
    corvane = new Corvane(h.BIN, env);
    const target = await check('marketplace: corvane starts', () => corvane.waitForUrl(h.URL_TIMEOUT_MS), { isFatal: true });
    browser = await check('marketplace: chromium starts', () => launchBrowser(), { isFatal: true });
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    watchPage(page, problems);
    await page.goto(target.url);
    await waitForTestId(page, 'runtime-overlay', (sel) => document.querySelector(sel) === null, 'the agent runtime ready');

    await check('marketplace: the TFS connection is saved and the collection set in the TFS section', async () => {
      const config = { serverUrl: `${tfsPeer.base}/tfs`, patToken: PAT, status: 'unverified', latency: null, collections: [], defaultProject: null, selectedCollection: 'Pellora' };
      const saved = await pageIpc(page, `(call) => call('tfs_save', { config: ${JSON.stringify(config)} })`, 'tfs save');
      assert(saved.ok, JSON.stringify(saved));
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'tfs-pellora', (sel) => document.querySelector(sel) !== null, 'the Pellora field');
      await page.fill('[data-testid="tfs-pellora-url"]', `${tfsPeer.base}/tfs/Pellora`);
      await page.click('[data-testid="tfs-pellora-save"]');
      await waitForTestId(page, 'tfs-pellora-notice', (sel) => document.querySelector(sel)?.textContent === '已保存', 'the saved collection');
    }, { isFatal: true });

    await check('marketplace: the TFS MCP panel installs its package with its steps', async () => {
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-mcp"]');
      await waitForTestId(page, 'tfs-mcp-remote', (sel) => document.querySelector(sel)?.textContent === 'tfs-c1', 'the newest commit');
      await page.evaluate(() => {
        window.__tfsSteps = [];
        new MutationObserver(() => {
          const p = document.querySelector('[data-testid="tfs-mcp-progress"]');
          if (p && window.__tfsSteps[window.__tfsSteps.length - 1] !== p.dataset.step) window.__tfsSteps.push(p.dataset.step);
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await page.click('[data-testid="tfs-mcp-update"]');
      await page.waitForFunction(() => document.querySelector('[data-testid="tfs-mcp-progress"]')?.textContent === '更新完成', null, { timeout: 120_000, polling: 50 })
        .catch(async () => {
          throw new Error(`the install did not finish: ${await page.textContent('[data-testid="tfs-mcp-panel"]').catch(() => '(no panel)')} ${corvane.stderrTail()}`);
        });
      const steps = await page.evaluate(() => window.__tfsSteps);
      assert(steps.includes('downloading') && steps[steps.length - 1] === 'done', `the panel showed ${JSON.stringify(steps)}`);
      await waitForTestId(page, 'tfs-mcp-installed', (sel) => document.querySelector(sel)?.textContent === '已安装', 'installed');
      const npmCalls = await readFile(path.join(sandbox.root, 'npm-calls.txt'), 'utf8');
      assert(npmCalls.includes('install --omit=dev --ignore-scripts'), `npm was asked ${npmCalls}`);
      await shot(page, 'tfs-mcp-panel');
      await glyphs(page, 'tfs mcp panel');
    });

    await check('marketplace: the tab lists skills then MCP packages with their descriptions and states', async () => {
      await page.click('[data-testid="extension-tab-market"]');
      await waitForTestId(page, 'marketplace-action', (sel) => document.querySelectorAll(sel).length === 3, 'three items');
      const ids = await page.locator('.marketplace-item').evaluateAll((els) => els.map((e) => e.dataset.testid));
      assert(JSON.stringify(ids) === JSON.stringify(['marketplace-item-pellora:skill:s-writer', 'marketplace-item-pellora:mcp:MCP-quenmark-tfs-2018-mcp', 'marketplace-item-pellora:mcp:m-weather']), `the tab lists ${ids}`);
      await waitForTestId(page, 'marketplace-description', (sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent === '按约定编写代码'), 'the skill description');
      const weatherText = await page.textContent(itemSel('pellora:mcp:m-weather'));
      assert(weatherText.includes('天气查询工具') && weatherText.includes('未安装') && weatherText.includes('安装'), `the item reads ${weatherText}`);
      await shot(page, 'listed');
      await glyphs(page, 'listed');
    });

    await check('marketplace: an MCP package installs and shows switched off with its command in the MCP list', async () => {
      await page.click(`${itemSel('pellora:mcp:m-weather')} [data-testid="marketplace-action"]`);
      await waitForTestId(page, 'marketplace-outcome', (sel) => document.querySelector(sel)?.textContent.startsWith('安装成功'), 'the install');
      const text = await page.textContent(itemSel('pellora:mcp:m-weather'));
      assert(text.includes('已安装') && text.includes('w1aaaaaa') && text.includes('重新安装'), `the item reads ${text}`);
      await shot(page, 'installed');
      await glyphs(page, 'installed');
      await page.click('[data-testid="extension-tab-mcp"]');
      const row = '[data-testid="mcp-row"][data-id="weather-tools"]';
      await page.waitForSelector(row);
      assert((await page.getAttribute(row, 'data-enabled')) === 'false', 'the new server is switched on');
      const summary = await page.textContent(`${row} [data-testid="mcp-summary"]`);
      const folder = path.join(sandbox.dirs.HOME, '.corvane', 'mcp', 'weather-tools');
      assert(summary.includes('node') && summary.includes(path.join(folder, 'server.mjs')), `the command shown is ${summary}`);
      const hint = await page.textContent(`${row} [data-testid="mcp-marketplace-off"]`);
      assert(hint === '已安装，默认关闭：确认命令后在 MCP 服务器 中启用', `the hint reads ${hint}`);
      const listed = await pageIpc(page, (call) => call('mcp_server_list', {}), 'list');
      assert(!JSON.stringify(listed).includes(PAT), 'the token reached the window');
      await page.locator(row).scrollIntoViewIfNeeded();
      await shot(page, 'mcp-list');
      await glyphs(page, 'mcp list');
    });

    await check('marketplace: after the commit advances the update check offers "更新" and the update installs it', async () => {
      await writeFile(tfsConfig, JSON.stringify(git('w2bbbbbbbb')));
      await page.click('[data-testid="extension-tab-market"]');
      await page.waitForSelector(`${itemSel('pellora:mcp:m-weather')} [data-testid="marketplace-action"]`);
      await page.click('[data-testid="marketplace-check-mcp"]');
      await waitForTestId(page, 'marketplace-item-pellora:mcp:m-weather', (sel) => document.querySelector(sel)?.dataset.updateAvailable === 'true', 'the update');
      const button = `${itemSel('pellora:mcp:m-weather')} [data-testid="marketplace-action"]`;
      assert((await page.textContent(button)) === '更新', `the button reads ${await page.textContent(button)}`);
      await shot(page, 'update-available');
      await page.click(button);
      await waitForTestId(page, 'marketplace-item-pellora:mcp:m-weather', (sel) => document.querySelector(sel)?.dataset.updateAvailable === 'false' && document.querySelector(sel)?.textContent.includes('w2bbbbbb'), 'the updated commit');
      const marker = await readFile(path.join(sandbox.dirs.HOME, '.corvane', 'mcp', 'weather-tools', '.commit-sha'), 'utf8');
      assert(marker === 'w2bbbbbbbb', `the marker reads ${marker}`);
    });

    await check('marketplace: a skill installs and shows in the skill tab', async () => {
      await page.click(`${itemSel('pellora:skill:s-writer')} [data-testid="marketplace-action"]`);
      await waitForTestId(page, 'marketplace-item-pellora:skill:s-writer', (sel) => document.querySelector(sel)?.dataset.installed === 'true', 'the skill installed');
      await shot(page, 'skill-installed');
      await page.click('[data-testid="extension-tab-skill"]');
      await page.waitForFunction(() => document.body.textContent.includes('code-writer'));
    });

    await check('marketplace: every Chinese text on the pages has its glyphs', async () => {
      assert(glyphProblems.length === 0, glyphProblems.join('\n'));
    });
    await check('marketplace: the page logged no errors', async () => {
      assert(problems.length === 0, problems.slice(0, 5).join('\n'));
    });
    log(`# marketplace screenshots: ${shots.join(' ')}`);
  } finally {
    await tfs.then((x) => x.stop(), () => {});
    await stopSuite(h, { mockApi: { stop: () => undefined }, browser, corvane, sandbox });
  }
}
