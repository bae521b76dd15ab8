// What Corvane's children inherit of its environment, with the agent Corvane installs (its
// runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1. Corvane starts
// with the provisioning secret and every service address in its environment; then the agent
// runs (its guard, the adapter, the native `claude`), the model has it start a Bash command and
// an npm install script, the agent starts a standard-I/O MCP server and the window a terminal.
// The environment of every one of them (read from /proc/PID/environ while they run, and by the
// short-lived ones of themselves) holds none of Corvane's own variables, while the agent's own
// switches and the proxy settings still reach them.

import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, stopSuite, useMockEndpoint, watchPage, waitUntil } from './chat.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const MARK = 'childenv-planted-7Qx';
const MCP_ID = 'env-stdio';
const TERMINAL_ID = 'env-terminal';
const PROMPT = 'Dump the environments.';

/** Corvane's own configuration as a user's environment hands it over: secrets and service addresses. */
function planted() {
  const closed = 'http://127.0.0.1:9';
  return {
    CORVANE_PROVISION_CLIENT_SECRET: `${MARK}-provision-secret`,
    CORVANE_PROVISION_BASE_URL: `${closed}/${MARK}/ai`,
    CORVANE_SIGNIN_RELAY_URL: `${closed}/${MARK}/relay`,
    CORVANE_SSO_QR_CONNECT_URL: `${closed}/${MARK}/qr`,
    CORVANE_SSO_CORP_ID: `${MARK}-corp`,
    CORVANE_SSO_AGENT_ID: `${MARK}-agent`,
    CORVANE_SSO_REDIRECT_URI: `${closed}/${MARK}/callback`,
    CORVANE_GATEWAY_URL: `ws://127.0.0.1:9/${MARK}/gateway`,
    CORVANE_GATEWAY_HTTP_URL: `${closed}/${MARK}/gateway-http`,
    CORVANE_UPDATE_HOST: '127.0.0.1:9',
    DEVICE_REPORTING_ENDPOINT: `${closed}/${MARK}/device`,
    DEVICE_REPORTING_PROTOCOL: 'http',
    TOKEN_REPORTING_ENDPOINT: `${closed}/${MARK}/token`,
  };
}

/** NAME=value entries of a NUL-separated environment block. */
const entries = (block) => block.split('\0').filter(Boolean);

/** What of Corvane's own configuration `env` (entries) holds. */
function leaks(env, names) {
  return env.filter((e) => e.includes(MARK) || names.some((n) => e.startsWith(`${n}=`)) || e.startsWith('CORVANE_'));
}

/** Every process below `root`, with its command line and environment (the ones readable now). */
async function descendants(root) {
  const procs = [];
  for (const pid of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(pid)) continue;
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.length < 3) continue;
    procs.push({ pid: Number(pid), ppid: Number(fields[1]) });
  }
  const below = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) if (!below.has(p.pid) && below.has(p.ppid)) (below.add(p.pid), (grew = true));
  }
  below.delete(root);
  const out = [];
  for (const pid of below) {
    const cmd = (await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).replaceAll('\0', ' ').trim();
    const env = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => null);
    if (env !== null) out.push({ pid, cmd, env: entries(env) });
  }
  return out;
}

export async function childEnvSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, launchBrowser } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const ours = planted();
  const names = Object.keys(ours);
  const env = { ...scenarioEnv(h, sandbox), ...ours };
  const projectDir = path.join(sandbox.root, 'project');
  const dumps = path.join(sandbox.root, 'dumps');
  const pkgDir = path.join(projectDir, 'pkg');
  await mkdir(pkgDir, { recursive: true });
  await mkdir(dumps, { recursive: true });
  const mcpPidFile = path.join(dumps, 'mcp.pid');
  const bashDump = path.join(dumps, 'bash.env');
  const npmDump = path.join(dumps, 'npm-install.env');
  // A package whose own install script records the environment npm runs it with.
  await writeFile(
    path.join(pkgDir, 'package.json'),
    JSON.stringify({ name: 'env-probe', version: '1.0.0', private: true, scripts: { install: `cat /proc/self/environ > ${npmDump}` } }),
  );
  const command = `cat /proc/$$/environ > ${bashDump} && cd ${pkgDir} && npm install --offline --no-audit --no-fund`;

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { saved, idle, send, permissionCard, answer } = agentTurns(() => corvane);
  const call = (page, cmd, args) => pageIpc(page, new Function('call', `return call(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`), cmd);

  try {
    const base = await mockApi.ready;
    const turns = [
      {
        when: PROMPT,
        replies: [{ tool: { id: 'toolu_env_dump', name: 'Bash', input: { command, description: 'Dump the environments' } } }, { text: 'The environments are dumped.' }],
      },
    ];
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);

    const target = await check(
      'child-env: corvane starts with its secret and service addresses in its environment',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('child-env: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);

    await check(
      'child-env: a stdio MCP server is registered and the project opens with the mock endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        const spec = { command: process.execPath, args: [path.join(h.peersDir, 'mcp-test-server.mjs'), '--mode', 'stdio', '--pid-file', mcpPidFile] };
        const runtime = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null };
        const out = await call(page, 'mcp_server_save', { config: { id: MCP_ID, enabled: true, source: 'local', spec, runtime } });
        assert(out.ok, `saving the MCP server answered ${JSON.stringify(out)}`);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('child-env: the model runs a Bash command and an npm install script', async () => {
      await send(page, PROMPT);
      await permissionCard(page, 'Bash');
      await answer(page, 'allow_once');
      await saved(page, 'The environments are dumped.', 'the turn after the Bash command');
      await idle(page, 'the Bash turn closed');
      for (const [what, file] of [['the Bash command', bashDump], ['the npm install script', npmDump]]) {
        const got = entries(await readFile(file, 'utf8').catch(() => ''));
        assert(got.some((e) => e.startsWith('PATH=')), `${what} recorded no environment: ${JSON.stringify(got).slice(0, 300)}`);
        const leaked = leaks(got, names);
        assert(leaked.length === 0, `${what} inherited ${leaked.join(', ')}`);
        // What the agent was started with for its own sake reaches what it runs.
        assert(got.includes('CLAUDE_CODE_AUTO_COMPACT_WINDOW=200000'), `${what} lacks the agent's own switch`);
        assert(got.includes('NO_PROXY=127.0.0.1,localhost'), `${what} lacks the proxy settings`);
      }
      const npmGot = entries(await readFile(npmDump, 'utf8'));
      assert(npmGot.some((e) => e === 'npm_lifecycle_event=install'), 'the npm dump is not from the install script');
    });

    await check('child-env: no process below Corvane (guard, adapter, claude, MCP server, terminal) holds its configuration', async () => {
      const spawned = await call(page, 'terminal_spawn', { id: TERMINAL_ID, cwd: projectDir });
      assert(spawned.ok, `terminal_spawn answered ${JSON.stringify(spawned)}`);
      const mcpPid = await waitUntil(h, 'the MCP server pid', async () => Number((await readFile(mcpPidFile, 'utf8').catch(() => '')).split('\n')[0]) || null);
      const procs = await descendants(corvane.child.pid);
      const find = (what, pred) => {
        const p = procs.find(pred);
        assert(p, `${what} is not below Corvane: ${procs.map((q) => `${q.pid} ${q.cmd.slice(0, 80)}`).join('; ')}`);
        return p;
      };
      const guard = find('the agent guard', (p) => p.cmd.includes('corvane-agent-guard'));
      const adapter = find('the ACP adapter', (p) => p.cmd.includes('claude-agent-acp') && !p.cmd.includes('corvane-agent-guard'));
      const claude = find('the native claude', (p) => /\/claude(\s|$)/.test(p.cmd.split(' ')[0]));
      const mcp = find('the stdio MCP server', (p) => p.pid === mcpPid);
      const shell = find('the terminal', (p) => !p.cmd.includes('claude') && !p.cmd.includes('corvane-agent-guard') && !p.cmd.includes('mcp-test-server') && p.env.includes('TERM_PROGRAM=corvane'));
      for (const p of procs) {
        const leaked = leaks(p.env, names);
        assert(leaked.length === 0, `${p.pid} (${p.cmd.slice(0, 80)}) inherited ${leaked.join(', ')}`);
      }
      for (const [what, p] of [['the guard', guard], ['the adapter', adapter], ['claude', claude], ['the MCP server', mcp]])
        assert(p.env.includes('CLAUDE_CODE_AUTO_COMPACT_WINDOW=200000'), `${what} lacks the agent's own switch`);
      assert(claude.env.some((e) => e.startsWith('ANTHROPIC_CUSTOM_HEADERS=')), 'claude lacks the configured endpoint key');
      assert(shell.env.some((e) => e.startsWith('HOME=')), 'the terminal lacks HOME');
      log(`# child-env: ${procs.length} processes below Corvane checked`);
      // Corvane's own block no longer shows the secret either.
      const own = entries(await readFile(`/proc/${corvane.child.pid}/environ`, 'utf8'));
      assert(!own.some((e) => e.includes(ours.CORVANE_PROVISION_CLIENT_SECRET)), 'Corvane still shows the provisioning secret');
      await call(page, 'terminal_kill', { id: TERMINAL_ID });
    });

    await check('child-env: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
