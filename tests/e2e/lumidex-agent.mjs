// End-to-end check of the built-in capability MCP server with the agent Corvane installs (its
// runtime from the real-agent suite's cache), the mock model API and the loopback Lumidex
// platform (tests/peers/mock-lumidex.mjs), read from what the model and the platform receive:
//   - with the token in the environments file, a project id set through lumidex_mcp_project_set
//     and "lumidex-capability" switched on, a new session's agent offers the server's tool to the
//     model, and the platform saw initialize and tools/list with the bearer and the project id;
//   - with the project id gone, a new session still starts and offers no such tool.

import { spawnSync } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, netnsAvailable, provision, runInNetns, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';
import { environmentsFile, startMockLumidex } from './lumidex.mjs';

const TOKEN = 'ldec_e2e-agent-token';
const PROJECT_ID = 'p-agent-7';
const CAPABILITY_TOOL = 'mcp__lumidex-capability__ld_capability_list';
const PROMPTS = ['Capability turn one.', 'Capability turn two.'];
const answerOf = (prompt) => `Answered: ${prompt}`;

export async function lumidexAgentSuite(h) {
  const cacheDir = runtimeCacheDir();
  if (process.env.CORVANE_E2E_NETNS !== 'inside') {
    await provision(h, cacheDir);
    if (netnsAvailable()) {
      h.log('# lumidex-agent: the checks run in a network namespace with only loopback');
      await runInNetns(h, cacheDir, 'lumidex-agent');
      return;
    }
    h.log('# lumidex-agent: no network namespace here: relying on the closed proxy and the mocks\' logs');
  }
  await scenario(h, cacheDir);
}

async function scenario(h, cacheDir) {
  const { check, assert, log, makeSandbox, pageIpc } = h;
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const configFile = path.join(sandbox.root, 'mock-lumidex.json');
  const recordFile = path.join(sandbox.root, 'mock-lumidex.jsonl');
  const lumidexFile = path.join(sandbox.root, 'lumidex.environments.json');
  await writeFile(configFile, '{}');
  const env = { ...scenarioEnv(h, sandbox), CORVANE_LUMIDEX_CONFIG_FILE: lumidexFile };
  const firstDir = path.join(sandbox.root, 'with-capability');
  const secondDir = path.join(sandbox.root, 'without-project-id');
  await mkdir(firstDir, { recursive: true });
  await mkdir(secondDir, { recursive: true });

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const mock = startMockLumidex(h, configFile, recordFile);
  const problems = [];
  const { shot } = await suiteShots(h, 'lumidex-agent');
  const { saved, idle, send } = agentTurns(() => corvane);
  const base = await mockApi.ready;

  /**
   * The capability tools the main request (tools offered) of the turn whose prompt is `prompt`
   * names: the agent offers MCP tools behind its tool search, so they are named in the request's
   * list of deferred tools rather than in `tools`.
   */
  const toolsOf = async (prompt) => {
    const all = await (await fetch(`${base}/__requests`)).json();
    for (const r of all) {
      if (r.path !== '/v1/messages') continue;
      const body = JSON.parse(r.body);
      if (!Array.isArray(body.tools) || body.tools.length === 0) continue;
      if (!JSON.stringify(body.messages).includes(prompt)) continue;
      const named = new Set(body.tools.map((t) => t.name));
      for (const m of JSON.stringify(body).matchAll(/mcp__lumidex-capability__[A-Za-z0-9_-]+/g)) named.add(m[0]);
      return [...named].filter((n) => n.startsWith('mcp__lumidex-capability__'));
    }
    throw new Error(`the mock saw no main request for ${JSON.stringify(prompt)}`);
  };
  const mcpRequests = async () =>
    (await readFile(recordFile, 'utf8').catch(() => ''))
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((r) => r.path === '/mcp' && r.method === 'POST')
      .map((r) => ({ ...r, rpc: JSON.parse(r.body || '{}') }));
  const turn = async (page, prompt) => {
    await send(page, prompt);
    await saved(page, answerOf(prompt), `the answer to ${prompt}`);
    await idle(page, `the turn of ${prompt} closed`);
    return toolsOf(prompt);
  };

  try {
    const origins = await check('lumidex-agent: the loopback platform starts', () => mock.ready, { isFatal: true });
    await writeFile(lumidexFile, environmentsFile(origins, TOKEN));
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(PROMPTS.map((p) => ({ when: p, replies: [{ text: answerOf(p) }] }))) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const { target, page } = await startSuitePage(h, 'lumidex-agent', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check('lumidex-agent: the project id is set and the built-in capability server switched on', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
      await useMockEndpoint(h, page, mockApi);
      const set = await pageIpc(page, (call) => call('lumidex_mcp_project_set', { project_id: ' p-agent-7 ' }), 'project set');
      assert(set.ok && set.result.projectId === PROJECT_ID && set.result.tokenConfigured === true, JSON.stringify(set));
      const on = await pageIpc(page, (call) => call('mcp_server_set_enabled', { server_id: 'lumidex-capability', enabled: true }), 'enable');
      assert(on.ok, JSON.stringify(on));
    }, { isFatal: true });

    await check('lumidex-agent: a new session offers the capability tool to the model, and the platform saw the bearer and the project id', async () => {
      await openProjectByPath(h, page, firstDir);
      const offered = await turn(page, PROMPTS[0]);
      // "ld.capability.list" carries dots that a model tool name may not: the agent's own name.
      log(`# lumidex-agent: the installed agent names the tool ${JSON.stringify(offered)}`);
      assert(offered.length === 1 && offered[0] === CAPABILITY_TOOL, `the request names ${JSON.stringify(offered)}`);
      const seen = await mcpRequests();
      const methods = seen.map((r) => r.rpc.method);
      assert(methods.includes('initialize') && methods.includes('tools/list'), `the platform saw ${methods.join(', ')}`);
      for (const r of seen) {
        assert(r.headers.authorization === `Bearer ${TOKEN}`, `a request without the bearer: ${r.headers.authorization}`);
        assert(r.headers['x-project-id'] === PROJECT_ID, `a request with the project id ${r.headers['x-project-id']}`);
      }
      await shot(page, 'with-capability');
    });

    await check('lumidex-agent: without a project id a new session still starts and offers no such tool', async () => {
      const db = path.join(sandbox.dirs.XDG_DATA_HOME, 'com.corvane.app', 'corvane.db');
      const removed = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, "DELETE FROM settings WHERE key = 'lumidex_mcp_prod_project_id'"], { encoding: 'utf8' });
      assert(removed.status === 0, `sqlite3: ${removed.stderr}`);
      const before = (await mcpRequests()).length;
      await openProjectByPath(h, page, secondDir);
      const offered = await turn(page, PROMPTS[1]);
      assert(offered.length === 0, `the capability tool was offered: ${offered.join(', ')}`);
      assert((await mcpRequests()).length === before, 'the platform was asked without a project id');
    });

    await check('lumidex-agent: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    mock.stop();
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
