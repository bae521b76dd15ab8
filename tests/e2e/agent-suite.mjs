// The frame of a window suite on the agent Corvane installs: the runtime provisioned from the
// real-agent suite's cache, the scenarios in a loopback-only network namespace where the machine
// has one, a throw-away home with a Corvane and a Chromium page on it, the mock model API on
// 127.0.0.1 with the requests it received, and the commands over /ipc from the page.

import path from 'node:path';
import { stopSuite, suiteShots } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { linkRuntimeCache, netnsAvailable, provision, runInNetns, scenarioEnv } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

/** The text of a model request's content, system prompt or tool description, however nested. */
export function textOf(v) {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(textOf).join('\n');
  if (v && typeof v === 'object') return [v.text, v.content, v.description].filter((x) => x !== undefined).map(textOf).join('\n');
  return '';
}

/**
 * Runs `scenarios(h)` as the real-agent suite runs its own: the runtime is provisioned outside,
 * then the scenarios go into a namespace with only loopback when there is one (this module is
 * loaded again in there, under the suite's `name`).
 */
export async function runAgentSuite(h, name, scenarios) {
  if (process.env.CORVANE_E2E_NETNS !== 'inside') {
    await provision(h, runtimeCacheDir());
    if (netnsAvailable()) {
      h.log(`# ${name}: the scenarios run in a network namespace with only loopback`);
      await runInNetns(h, runtimeCacheDir(), name);
      return;
    }
    h.log(`# ${name}: no network namespace here: relying on the agent's switch and the mock's log`);
  }
  await scenarios(h);
}

/**
 * The set-up a suite's scenarios share. `start(viewport)` starts Corvane and the page (the two
 * fatal checks of startSuitePage) and answers { target, page, corvane }; `stop()` ends whatever
 * was started, in the suite's `finally`.
 */
export async function agentSuiteSetup(h, name) {
  const sandbox = await h.makeSandbox();
  await linkRuntimeCache(sandbox, runtimeCacheDir());
  const env = scenarioEnv(h, sandbox);
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, name);
  const base = await mockApi.ready;
  const requests = async () => (await fetch(`${base}/__requests`)).json();
  const suite = {
    sandbox,
    env,
    dbFile: path.join(sandbox.root, 'data', 'com.corvane.app', 'corvane.db'),
    mockApi,
    base,
    problems,
    shots,
    shot,
    corvane: null,
    browser: null,
    page: null,
    requests,
    /** The bodies of the main requests (the ones offering tools), in the order the mock got them. */
    mainRequests: async () =>
      (await requests()).filter((r) => r.path === '/v1/messages').map((r) => JSON.parse(r.body)).filter((b) => Array.isArray(b.tools) && b.tools.length > 0),
    /** Scripts the mock's turns. */
    postTurns: async (turns) => {
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
    /** A command from the page; a text answer that is JSON is parsed. */
    ipc: async (cmd, args) => {
      const got = await h.pageIpc(suite.page, new Function('call', `return call(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`), cmd);
      if (got.ok && typeof got.result === 'string') {
        try {
          got.result = JSON.parse(got.result);
        } catch {
          // a text answer stays text
        }
      }
      return got;
    },
    /** The same, which must succeed; answers the result. */
    must: async (cmd, args) => {
      const got = await suite.ipc(cmd, args);
      h.assert(got.ok, `${cmd} answered ${JSON.stringify(got)}`);
      return got.result;
    },
    start: async (viewport) => {
      const { target, page } = await startSuitePage(h, name, 'with the runtime from the cache', {
        env, viewport, problems,
        keep: { corvane: (c) => (suite.corvane = c), browser: (b) => (suite.browser = b) },
      });
      suite.page = page;
      return { target, page, corvane: suite.corvane };
    },
    stop: () => stopSuite(h, { mockApi, browser: suite.browser, corvane: suite.corvane, sandbox }),
  };
  return suite;
}
