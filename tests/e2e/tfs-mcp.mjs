// End-to-end check of the TFS MCP package with the agent Corvane installs (its runtime from the
// real-agent suite's cache), the mock model API, the loopback TFS stand-in serving the fixture
// package's repository (tests/peers/mock-tfs.mjs) and the loopback npm registry
// (tests/peers/npm-registry.mjs):
//   - the Pellora collection is set in the TFS section of the settings, the package installed
//     from its panel in the MCP tab with the progress steps shown, its registration listed;
//   - a new session's agent starts the package's server and its main model request names the
//     server's tool; a scripted turn calling the tool answers the fingerprint of the saved token
//     (never the token);
//   - a marketplace MCP package installed from the same collection is stored switched off: a new
//     session's model request does not name its tool until the user switches it on, then does;
//   - the panel's delete keeps the registration, and a new session's agent no longer gets it.

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cp, mkdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { openProjectByPath, readRecords, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, netnsAvailable, provision, runInNetns, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const PAT = 'e2e-pellora-pat-4Kq9';
const SERVER = 'quenmark-tfs-2018';
const TOOL = `mcp__${SERVER}__tfs_token_check`;
const FINGERPRINT = createHash('sha256').update(PAT).digest('hex').slice(0, 16);
const MARKET_SERVER = 'weather-tools';
const MARKET_TOOL = `mcp__${MARKET_SERVER}__tfs_token_check`;
const PROMPTS = {
  list: 'Which TFS tools are there?',
  call: 'Check the TFS token.',
  marketOff: 'Before the marketplace server is on.',
  marketOn: 'After the marketplace server is on.',
  after: 'After the delete.',
};

/** A peer script of tests/peers on 127.0.0.1; resolves with its base address once it listens. */
export async function startPeer(h, script, args) {
  const child = spawn(process.execPath, [path.join(h.peersDir, script), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => (l.startsWith('PORT=') ? resolve(Number(l.slice(5))) : reject(new Error(`${script} said ${l}`))));
    child.once('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => child.kill() };
}

export async function tfsMcpSuite(h) {
  const cacheDir = runtimeCacheDir();
  if (process.env.CORVANE_E2E_NETNS !== 'inside') {
    await provision(h, cacheDir);
    if (netnsAvailable()) {
      h.log('# tfs-mcp: the checks run in a network namespace with only loopback');
      await runInNetns(h, cacheDir, 'tfs-mcp');
      return;
    }
    h.log('# tfs-mcp: no network namespace here: relying on the closed proxy and the mocks\' logs');
  }
  await scenario(h, cacheDir);
}

async function scenario(h, cacheDir) {
  const { check, assert, log, makeSandbox, pageIpc, waitForTestId } = h;
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const fixtures = path.join(h.peersDir, '..', 'fixtures');
  const tfsConfig = path.join(sandbox.root, 'mock-tfs.json');
  const tfsLog = path.join(sandbox.root, 'mock-tfs.jsonl');
  // The marketplace's package: the fixture server under another server id, no dependencies.
  const weather = path.join(sandbox.root, 'weather-src');
  await mkdir(path.join(weather, 'weather'), { recursive: true });
  await cp(path.join(fixtures, 'tfs-mcp-package', 'server.mjs'), path.join(weather, 'weather', 'server.mjs'));
  await writeFile(path.join(weather, 'weather', 'mcp.json'), JSON.stringify({
    mcpServers: { [MARKET_SERVER]: { command: 'node', args: ['<path-to-server>/server.mjs'], env: { TFS_PAT: '<your TFS token>' } } },
  }));
  await writeFile(tfsConfig, JSON.stringify({
    git: {
      MCP: {
        'quenmark-tfs-2018-mcp': { commits: { '': ['e2e-commit-1'] }, zipDir: path.join(fixtures, 'tfs-mcp-package') },
        'weather tools': { id: 'm-weather', commits: { master: ['w1'] }, zipDir: weather },
      },
    },
  }));
  const tfs = startPeer(h, 'mock-tfs.mjs', [tfsConfig, tfsLog]);
  const registry = startPeer(h, 'npm-registry.mjs', [path.join(sandbox.root, 'npm.jsonl'), path.join(fixtures, 'npm-fixture-dep')]);
  const firstDir = path.join(sandbox.root, 'with-tfs-mcp');
  const secondDir = path.join(sandbox.root, 'after-delete');
  const offDir = path.join(sandbox.root, 'market-off');
  const onDir = path.join(sandbox.root, 'market-on');
  for (const d of [offDir, onDir]) await mkdir(d, { recursive: true });
  await mkdir(firstDir, { recursive: true });
  await mkdir(secondDir, { recursive: true });

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shot } = await suiteShots(h, 'tfs-mcp');
  const { saved, idle, send, permissionCard, answer } = agentTurns(() => corvane);
  const base = await mockApi.ready;
  const requests = async () => (await (await fetch(`${base}/__requests`)).json()).filter((r) => r.path === '/v1/messages');
  /** The tools of `server` the main request of the turn whose prompt is `prompt` names. */
  const toolsOf = async (prompt, server = SERVER) => {
    for (const r of await requests()) {
      const body = JSON.parse(r.body);
      if (!Array.isArray(body.tools) || body.tools.length === 0) continue;
      if (!JSON.stringify(body.messages).includes(prompt)) continue;
      const named = new Set(body.tools.map((t) => t.name));
      for (const m of JSON.stringify(body).matchAll(/mcp__[A-Za-z0-9_-]+__[A-Za-z0-9_-]+/g)) named.add(m[0]);
      return [...named].filter((n) => n.startsWith(`mcp__${server}__`));
    }
    throw new Error(`the mock saw no main request for ${JSON.stringify(prompt)}`);
  };

  try {
    const [tfsPeer, npmPeer] = await check('tfs-mcp: the loopback TFS and npm registry start', () => Promise.all([tfs, registry]), { isFatal: true });
    const env = {
      ...scenarioEnv(h, sandbox),
      // npm reaches only the loopback registry.
      npm_config_registry: `${npmPeer.base}/`,
      npm_config_update_notifier: 'false',
    };
    await writeFile(path.join(sandbox.dirs.HOME, '.npmrc'), `registry=${npmPeer.base}/\n`);
    const tool = (id, name, input) => ({ tool: { id, name, input } });
    const posted = await fetch(`${base}/__turns`, {
      method: 'POST',
      body: JSON.stringify([
        { when: PROMPTS.list, replies: [{ text: 'Listed the TFS tools.' }] },
        { when: PROMPTS.call, replies: [tool('toolu_tfs_check', TOOL, {}), { text: 'The TFS token was checked.' }] },
        { when: PROMPTS.marketOff, replies: [{ text: 'Answered with the server off.' }] },
        { when: PROMPTS.marketOn, replies: [{ text: 'Answered with the server on.' }] },
        { when: PROMPTS.after, replies: [{ text: 'Answered after the delete.' }] },
      ]),
    });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const { target, page } = await startSuitePage(h, 'tfs-mcp', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 900 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check('tfs-mcp: the TFS connection is saved and the Pellora collection set in the TFS section', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
      await useMockEndpoint(h, page, mockApi);
      const config = { serverUrl: `${tfsPeer.base}/tfs`, patToken: PAT, status: 'unverified', latency: null, collections: [], defaultProject: null, selectedCollection: 'Pellora' };
      const saved = await pageIpc(page, `(call) => call('tfs_save', { config: ${JSON.stringify(config)} })`, 'tfs save');
      assert(saved.ok, JSON.stringify(saved));
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'tfs-pellora', (sel) => document.querySelector(sel) !== null, 'the Pellora field');
      await page.fill('[data-testid="tfs-pellora-url"]', `${tfsPeer.base}/tfs/Pellora/`);
      await page.click('[data-testid="tfs-pellora-save"]');
      await waitForTestId(page, 'tfs-pellora-notice', (sel) => document.querySelector(sel)?.textContent === '已保存', 'the saved collection');
      const stored = await page.inputValue('[data-testid="tfs-pellora-url"]');
      assert(stored === `${tfsPeer.base}/tfs/Pellora`, `the field reads ${stored}`);
      await page.locator('[data-testid="tfs-pellora"]').scrollIntoViewIfNeeded();
      await shot(page, 'pellora-collection');
    }, { isFatal: true });

    await check('tfs-mcp: the panel installs the package with its steps and lists its registration', async () => {
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-mcp"]');
      await waitForTestId(page, 'tfs-mcp-remote', (sel) => document.querySelector(sel)?.textContent === 'e2e-comm', 'the newest commit');
      const installed = await page.textContent('[data-testid="tfs-mcp-installed"]');
      assert(installed === '未安装', `the panel reads ${installed}`);
      // Every step the native side sends, as the panel shows them.
      await page.evaluate(() => {
        window.__tfsSteps = [];
        const seen = () => {
          const p = document.querySelector('[data-testid="tfs-mcp-progress"]');
          if (p && window.__tfsSteps[window.__tfsSteps.length - 1] !== p.dataset.step) window.__tfsSteps.push(p.dataset.step);
        };
        new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await page.click('[data-testid="tfs-mcp-update"]');
      // npm's install takes a while: a longer wait than the window's own.
      await page.waitForFunction(() => document.querySelector('[data-testid="tfs-mcp-progress"]')?.textContent === '更新完成', null, { timeout: 120_000, polling: 50 })
        .catch(async () => {
          throw new Error(`the install did not finish: ${await page.textContent('[data-testid="tfs-mcp-panel"]').catch(() => '(no panel)')}`);
        });
      await waitForTestId(page, 'tfs-mcp-installed', (sel) => document.querySelector(sel)?.textContent === '已安装', 'installed');
      const steps = await page.evaluate(() => window.__tfsSteps);
      log(`# tfs-mcp: the panel showed the steps ${JSON.stringify(steps)}`);
      assert(steps[steps.length - 1] === 'done' && steps.includes('downloading'), `the panel showed ${JSON.stringify(steps)}`);
      await waitForTestId(page, 'tfs-mcp-registration', (sel) => document.querySelector(sel)?.textContent.includes('quenmark-tfs-2018'), 'the registration');
      const local = await page.textContent('[data-testid="tfs-mcp-local"]');
      assert(local === 'e2e-comm', `the local commit reads ${local}`);
      await shot(page, 'installed');
    }, { isFatal: true });

    await check('tfs-mcp: the MCP list\'s test of the installed server answers success', async () => {
      const row = `[data-testid="mcp-row"][data-id="${SERVER}"]`;
      await page.click(`${row} [data-testid="mcp-test"]`);
      await page.waitForFunction((sel) => {
        const state = document.querySelector(sel)?.dataset.state;
        return state === 'success' || state === 'failure';
      }, `${row} [data-testid="mcp-test-result"]`, { timeout: h.UI_TIMEOUT_MS, polling: 50 });
      const result = await page.locator(`${row} [data-testid="mcp-test-result"]`);
      assert((await result.getAttribute('data-state')) === 'success', `the test reads ${await result.textContent()}`);
    });

    await check('tfs-mcp: a new session\'s agent starts the package\'s server and offers its tool to the model', async () => {
      await openProjectByPath(h, page, firstDir);
      await send(page, PROMPTS.list);
      await saved(page, 'Listed the TFS tools.', 'the listing turn');
      await idle(page, 'the listing turn closed');
      const offered = await toolsOf(PROMPTS.list);
      log(`# tfs-mcp: the installed agent names the tool ${JSON.stringify(offered)}`);
      assert(offered.includes(TOOL), `the request names ${JSON.stringify(offered)}`);
    });

    await check('tfs-mcp: a turn calling the tool answers the saved token\'s fingerprint, never the token', async () => {
      await send(page, PROMPTS.call);
      await permissionCard(page, TOOL);
      await answer(page, 'allow_once');
      await saved(page, 'The TFS token was checked.', 'the turn after the tool');
      await idle(page, 'the tool turn closed');
      const all = await requests();
      const carried = all.some((r) => r.body.includes('toolu_tfs_check') && r.body.includes(`token ${FINGERPRINT}`));
      assert(carried, 'no model request carried the tool\'s fingerprint');
      assert(!all.some((r) => r.body.includes(PAT)), 'the token reached the model');
      await shot(page, 'tool-answered');
    });

    await check('tfs-mcp: a marketplace MCP package is left out until its row is switched on, then offered', async () => {
      const installed = await pageIpc(page, (call) => call('pellora_marketplace_install', { kind: 'mcp', repository_id: 'm-weather' }), 'market install');
      assert(installed.ok && installed.result.changed === true, `the install answered ${JSON.stringify(installed)}`);
      const listed = await pageIpc(page, (call) => call('mcp_server_list', {}), 'list');
      const row = listed.ok ? listed.result.find((r) => r.id === MARKET_SERVER) : null;
      assert(row && row.enabled === false && row.source === 'marketplace', `the row reads ${JSON.stringify(row)}`);
      await openProjectByPath(h, page, offDir);
      await send(page, PROMPTS.marketOff);
      await saved(page, 'Answered with the server off.', 'the turn with the server off');
      await idle(page, 'the turn with the server off closed');
      const off = await toolsOf(PROMPTS.marketOff, MARKET_SERVER);
      assert(off.length === 0, `the switched-off server's tool was offered: ${off.join(', ')}`);
      const on = await pageIpc(page, (call) => call('mcp_server_set_enabled', { server_id: 'weather-tools', enabled: true }), 'switch on');
      assert(on.ok, JSON.stringify(on));
      await openProjectByPath(h, page, onDir);
      await send(page, PROMPTS.marketOn);
      await saved(page, 'Answered with the server on.', 'the turn with the server on');
      await idle(page, 'the turn with the server on closed');
      const offered = await toolsOf(PROMPTS.marketOn, MARKET_SERVER);
      log(`# tfs-mcp: the installed agent names the marketplace tool ${JSON.stringify(offered)}`);
      assert(offered.includes(MARKET_TOOL), `the request names ${JSON.stringify(offered)}`);
    });

    await check('tfs-mcp: delete keeps the registration, and a new session gets no server from the gone folder', async () => {
      await page.click('[data-testid="open-extensions"]');
      await page.click('[data-testid="extension-tab-mcp"]');
      await page.click('[data-testid="tfs-mcp-delete"]');
      await page.click('[data-testid="tfs-mcp-delete-yes"]');
      await waitForTestId(page, 'tfs-mcp-installed', (sel) => document.querySelector(sel)?.textContent === '未安装', 'not installed');
      assert(!existsSync(path.join(sandbox.dirs.HOME, '.corvane', 'mcp', 'quenmark-tfs-2018-mcp')), 'the folder is still there');
      const listed = await pageIpc(page, (call) => call('mcp_server_list', {}), 'list');
      assert(listed.ok && JSON.stringify(listed.result).includes(SERVER), `the registration is gone: ${JSON.stringify(listed)}`);
      await openProjectByPath(h, page, secondDir);
      await send(page, PROMPTS.after);
      await saved(page, 'Answered after the delete.', 'the turn after the delete');
      await idle(page, 'the turn after the delete closed');
      const offered = await toolsOf(PROMPTS.after);
      assert(offered.length === 0, `the deleted package's tool was offered: ${offered.join(', ')}`);
    });

    await check('tfs-mcp: npm asked only the loopback registry, and the page logged no errors', async () => {
      const npmLog = await readFile(path.join(sandbox.root, 'npm.jsonl'), 'utf8');
      assert(npmLog.includes('corvane-fixture-dep'), 'npm never asked the loopback registry');
      const tfsRequests = await readRecords(tfsLog);
      assert(tfsRequests.every((r) => r.headers.authorization === `Basic ${Buffer.from(`:${PAT}`).toString('base64')}`), 'a TFS request without the token');
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    for (const p of [tfs, registry]) await p.then((x) => x.stop(), () => {});
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
