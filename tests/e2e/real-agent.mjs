// End-to-end checks with the agent Corvane installs, not the test agent: Corvane provisions the
// agent runtime itself, as at a user's first start (the manifest's packages from the npm
// registry, checksums verified), into a cache folder kept between runs; the agent is the adapter
// the build installs (build/bin/claude-agent-acp), and its model API is the mock on 127.0.0.1
// (tests/peers/mock-model-api.mjs), which scripts each turn by the prompt's text.
//
// Nothing may leave the machine. Where the machine allows it (root and `unshare -n`), the checks
// after the provisioning run again in a network namespace that has only loopback: this file's
// suite starts run.mjs there with CORVANE_E2E_SUITES=real-agent and CORVANE_E2E_NETNS=inside,
// and reports its lines. Everywhere the agent gets the switch that turns its non-essential
// traffic off, every other address goes to a closed proxy port, and the mock's log is checked:
// every request carried the endpoint's key (so it came through the user's endpoint).
//
//   CORVANE_E2E_RUNTIME_CACHE  the runtime cache (see tests/peers/runtime-cache.mjs)
//   CORVANE_E2E_NETNS=off      never use a network namespace

import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openProjectByPath, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';
import { runtimeBinaries, runtimeCacheDir } from '../peers/runtime-cache.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// A cold cache downloads about 210 MB; a warm one only checks the marks and probes Node.
const PROVISION_TIMEOUT_MS = 600_000;
// A turn of the real agent: its native program starts, reads its settings and calls the mock.
const TURN_TIMEOUT_MS = 60_000;
export const REAL_AGENT_SUITE_TIMEOUT_MS = PROVISION_TIMEOUT_MS + 300_000;
const PROXY_NAMES = ['https_proxy', 'HTTPS_PROXY', 'http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY'];

// The skills of the registry, one enabled and one disabled, each with a text the model request is
// searched for: the enabled one reaches the agent through the run's runtime view only.
const SKILL_MARKS = {
  on: { id: 'view-skill-on', text: 'Skill from the runtime view: SKILL-MARK-V1', enabled: 1 },
  off: { id: 'view-skill-off', text: 'Skill switched off: SKILL-MARK-V0', enabled: 0 },
};

// The skill drafted from a result of a session (a Markdown file the agent wrote) and published;
// its description is what the next session's model request is searched for.
const DRAFTED_SKILL = {
  source: 'release-notes.md',
  sourceText: '# 发布说明\n\n- 核对变更记录。\n',
  name: 'release-notes-check',
  description: 'Drafted from a session result: SKILL-MARK-D1',
};

// The texts of the rules the model request is searched for.
const RULE_MARKS = {
  globalOn: 'Global rule on: RULE-MARK-G1',
  globalOff: 'Global rule off: RULE-MARK-G0',
  projectOn: 'Project rule on: RULE-MARK-P1',
  projectOff: 'Project rule off: RULE-MARK-P0',
};

// The MCP test servers (tests/peers/mcp-test-server.mjs, standard I/O): one enabled, one
// switched off before the agent starts; each writes its pid file when it is started.
const MCP_ON = 'e2etools';
const MCP_OFF = 'e2eoff';
const MCP_ECHO = 'ping-MCP-7Z';

/** The mock's turns, each picked by a text of the prompt. Tool calls name the project's files. */
const COMPACT_SUMMARY = { text: '<summary>\nThe notes were read and the greeting written.\n</summary>' };

function turns(projectDir) {
  const file = (name) => path.join(projectDir, name);
  const tool = (id, name, input) => ({ tool: { id, name, input } });
  return [
    { when: 'Say hello slowly.', replies: [{ thinking: 'A greeting, in pieces.', text: 'Hello from the installed agent, streamed in small pieces to the window.', chunkSize: 6, chunkDelayMs: 60 }] },
    {
      when: 'Write the greeting file.',
      replies: [tool('toolu_e2e_write', 'Write', { file_path: file('greeting.txt'), content: '你好，世界\n' }), { text: 'The greeting file is written.' }],
    },
    {
      when: 'Write the refused file.',
      replies: [tool('toolu_e2e_refused', 'Write', { file_path: file('refused.txt'), content: 'must not exist\n' }), { text: 'The write was refused.' }],
    },
    {
      when: 'Read the notes.',
      replies: [tool('toolu_e2e_read', 'Read', { file_path: file('notes.txt') }), { text: 'The notes say hello.' }],
    },
    {
      when: 'Run the build step.',
      replies: [tool('toolu_e2e_bash', 'Bash', { command: 'touch bash-made.txt', description: 'Mark the build' }), { text: 'The build step ran.' }],
    },
    // A command run in the background; once it ends the agent answers its notification in a
    // model cycle of its own (a Read, then a text held mid-stream), with no prompt of ours.
    {
      when: 'Start the background job.',
      replies: [
        tool('toolu_e2e_bg', 'Bash', { command: 'sleep 1 && echo finished > bg-made.txt', description: 'Background job', run_in_background: true }),
        { text: 'The job runs in the background.' },
      ],
    },
    {
      when: '<task-notification>',
      replies: [
        tool('toolu_e2e_bg_read', 'Read', { file_path: file('bg-made.txt') }),
        { blocks: [{ text: 'The background job finished' }, { hold: 'cycle' }, { text: ' and wrote its file.' }] },
      ],
    },
    { when: 'After the background job.', replies: [{ text: 'Answered after the background job.' }] },
    { when: 'Hold the line.', replies: [{ blocks: [{ text: 'Holding' }, { hold: 'queue' }, { text: ' and done.' }] }] },
    { when: 'Queued one', replies: [{ text: 'Answer one.' }] },
    { when: 'Queued two', replies: [{ text: 'Answer two.' }] },
    { when: 'Queued three', replies: [{ text: 'Answer three.' }] },
    { when: 'Steer this turn.', replies: [{ blocks: [{ text: 'Steady' }, { hold: 'steer' }, { text: ' and the first part done.' }] }] },
    { when: 'Answer in one word.', replies: [{ text: 'Steered answer.' }] },
    { when: 'Take your time.', replies: [{ blocks: [{ text: 'Thinking it over' }, { hold: 'never' }] }] },
    { when: 'Right away.', replies: [{ text: 'Right away answer.' }] },
    // The tool of the enabled MCP test server, by the name the agent gives MCP tools.
    { when: 'Use the echo tool.', replies: [tool('toolu_e2e_mcp', `mcp__${MCP_ON}__echo`, { text: MCP_ECHO }), { text: 'The echo tool answered.' }] },
    { when: 'Use a bad key.', replies: [{ error: { status: 401, message: 'invalid x-api-key' } }] },
    {
      when: 'Write the release notes.',
      replies: [tool('toolu_e2e_notes', 'Write', { file_path: file(DRAFTED_SKILL.source), content: DRAFTED_SKILL.sourceText }), { text: 'The release notes are written.' }],
    },
    { when: 'Which skills can you use?', replies: [{ text: 'The drafted skill is at hand.' }] },
    { when: 'Hang on.', replies: [{ blocks: [{ text: 'Partial output before the crash' }, { hold: 'never' }] }] },
    { when: 'Stay a while.', replies: [{ blocks: [{ text: 'Staying with it' }, { hold: 'orphan' }] }] },
    // The prompt after the compaction comes first: its request carries the compacted history,
    // which still names the instructions.
    { when: 'After the refused switch.', replies: [{ text: 'Answered after the refused switch.' }] },
    { when: 'After the compaction.', replies: [{ text: 'Answered after the compaction.' }] },
    // A reply that reports a nearly full context: the agent compacts by itself before the next
    // request of the following turn.
    { when: 'After the fill.', replies: [{ text: 'Answered after the automatic compaction.' }] },
    { when: 'Fill the context.', replies: [{ text: 'Context filled.', usage: { input_tokens: 190000 } }] },
    // "/compact keep the notes": the summary the agent asks for (with or without tools offered).
    { when: 'keep the notes', replies: [COMPACT_SUMMARY] },
    { when: 'keep the notes', side: true, replies: [COMPACT_SUMMARY] },
    // The agent's own compaction request names no prompt of ours.
    { when: 'summary', replies: [COMPACT_SUMMARY] },
    { when: 'summary', side: true, replies: [COMPACT_SUMMARY] },
  ];
}

/** Whether this machine can run a process in a network namespace of its own with loopback up. */
function netnsAvailable() {
  if (process.env.CORVANE_E2E_NETNS === 'off' || process.getuid?.() !== 0) return false;
  const probe = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && ip -o link show | wc -l'], { encoding: 'utf8', timeout: 10_000 });
  return probe.status === 0 && probe.stdout.trim() === '1';
}

/** The environment of a launch with the machine's own proxy settings (the download needs them). */
function downloadEnv(h, sandbox) {
  const env = { ...h.baseEnv, ...sandbox.dirs };
  for (const name of PROXY_NAMES) {
    if (process.env[name] === undefined) delete env[name];
    else env[name] = process.env[name];
  }
  return env;
}

/**
 * The environment of the scenario launches: outside addresses go to a closed proxy port (from
 * run.mjs's base environment), loopback goes direct. The rest is what a user's environment holds
 * (IS_SANDBOX too, where the machine sets it: Corvane must start the agent with it).
 */
function scenarioEnv(h, sandbox) {
  // A 200 000-token window for the agent's automatic compaction, whatever the model's own.
  return {
    ...h.baseEnv,
    ...sandbox.dirs,
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    CLAUDE_CODE_AUTO_COMPACT_WINDOW: '200000',
  };
}

/** Links the sandbox home's runtime folder to the cache, so Corvane provisions into the cache. */
async function linkRuntimeCache(sandbox, cacheDir) {
  await mkdir(cacheDir, { recursive: true });
  await mkdir(path.join(sandbox.dirs.HOME, '.corvane'), { recursive: true });
  await symlink(cacheDir, path.join(sandbox.dirs.HOME, '.corvane', 'sidecars'));
}

/** Corvane's standard output lines as they come (its provisioning progress goes there). */
function collectLines(corvane) {
  const lines = [];
  corvane.lines.on('line', (l) => lines.push(l));
  return lines;
}

/** The value of `name` in the environment of each live process whose command line holds `marker`. */
async function processEnvironments(marker, name) {
  const out = [];
  for (const pid of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(pid)) continue;
    const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    if (!cmd.includes(marker)) continue;
    const env = (await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '')).split('\0');
    const hit = env.find((e) => e.startsWith(`${name}=`));
    out.push({ pid: Number(pid), value: hit === undefined ? null : hit.slice(name.length + 1) });
  }
  return out;
}

/**
 * The agents' processes below `parentPid`: every descendant of it in a process group that holds
 * a process whose command line holds `marker`, with every member of such a group (an agent runs
 * in a group of its own, under its guard), and their descendants.
 */
async function agentTrees(parentPid, marker) {
  const procs = [];
  for (const pid of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(pid)) continue;
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
    // After the name in parentheses, which may hold blanks: state, parent, group.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.length < 3) continue;
    const cmd = (await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).replaceAll('\0', ' ').trim();
    procs.push({ pid: Number(pid), ppid: Number(fields[1]), pgid: Number(fields[2]), cmd });
  }
  // `set` with every descendant of its members.
  const closeOverChildren = (set) => {
    for (let grew = true; grew; ) {
      grew = false;
      for (const p of procs) {
        if (set.has(p.pid) || !set.has(p.ppid)) continue;
        set.add(p.pid);
        grew = true;
      }
    }
    return set;
  };
  const below = closeOverChildren(new Set([parentPid]));
  const groups = new Set(procs.filter((p) => below.has(p.pid) && p.cmd.includes(marker)).map((p) => p.pgid));
  const tree = closeOverChildren(new Set(procs.filter((p) => groups.has(p.pgid)).map((p) => p.pid)));
  return procs.filter((p) => tree.has(p.pid));
}

/** Waits until none of the processes is alive; answers the time it took, or null at the deadline. */
async function waitForExit(pids, timeoutMs) {
  const started = Date.now();
  const alive = () => pids.filter((pid) => existsSync(`/proc/${pid}`));
  while (alive().length > 0) {
    if (Date.now() - started > timeoutMs) return null;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return Date.now() - started;
}

/** Waits for the runtime state that `sidecar_status` reports to be "ready" (or fails on "error"). */
async function waitForRuntime(h, page, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last = '';
  while (Date.now() < deadline) {
    const status = await h.pageIpc(page, (call) => call('sidecar_status', {}), 'sidecar_status');
    const parsed = status.ok ? JSON.parse(status.result) : { state: 'unanswered', error: status.error };
    last = JSON.stringify(parsed);
    if (parsed.state === 'ready') return parsed;
    if (parsed.state === 'error') throw new Error(`the runtime provisioning failed: ${last}`);
    await page.waitForTimeout(250);
  }
  throw new Error(`the runtime was not ready within ${timeoutMs} ms; last status ${last}`);
}

/**
 * Corvane provisions the runtime into the cache, outside any network namespace. A warm cache
 * downloads nothing; a cold one takes the packages from the registry the manifest names.
 */
async function provision(h, cacheDir) {
  const { check, assert, log, makeSandbox, Corvane, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const warm = Object.keys(await runtimeBinaries({ manifestFile: h.manifestFile, dir: cacheDir })).length === 2;
  let corvane = null;
  let browser = null;
  try {
    await check(
      `real-agent: Corvane provisions the agent runtime into ${warm ? 'the warm' : 'an empty'} cache, checksums verified`,
      async () => {
        const started = Date.now();
        corvane = new Corvane(h.BIN, downloadEnv(h, sandbox));
        const lines = collectLines(corvane);
        const target = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
        browser = await launchBrowser();
        const page = await browser.newPage();
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'sidebar', (sel) => document.querySelector(sel) !== null, 'the sidebar');
        await waitForRuntime(h, page, PROVISION_TIMEOUT_MS);
        const seconds = ((Date.now() - started) / 1000).toFixed(1);
        const sidecar = lines.filter((l) => l.startsWith('[Sidecar]'));
        log(`# real-agent: runtime ready after ${seconds} s (${warm ? 'warm' : 'cold'} cache ${cacheDir}): ${sidecar.join(' | ')}`);
        if (warm) assert(!sidecar.some((l) => /Missing packages|Download/i.test(l)), `a warm cache downloaded again: ${sidecar.join(' | ')}`);
        // Each package's mark holds the manifest's checksum of the archive it was unpacked from.
        const manifest = JSON.parse(await readFile(h.manifestFile, 'utf8'));
        for (const [name, spec] of Object.entries(manifest.packages)) {
          const mark = await readFile(path.join(cacheDir, name, spec.version, 'linux-x64', '.corvane-complete'), 'utf8');
          assert(mark.trim() === spec.checksums['linux-x64'], `the mark of ${name} reads ${mark.trim()}`);
        }
        const bins = await runtimeBinaries({ manifestFile: h.manifestFile, dir: cacheDir });
        assert(bins.node && bins.claude, `the cache holds ${JSON.stringify(bins)}`);
      },
      { isFatal: true },
    );
  } finally {
    await h.withTimeout(browser?.close() ?? Promise.resolve(), 10_000, 'browser close').catch(() => undefined);
    if (corvane?.started) await corvane.terminate(h.EXIT_TIMEOUT_MS).catch(() => undefined);
    await corvane?.kill();
    // The link goes, the cache stays.
    await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
  }
}

/** Runs run.mjs's real-agent checks again in a network namespace with only loopback, and reports its lines. */
async function runInNetns(h, cacheDir) {
  const { check, log } = h;
  const child = spawn('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, path.join(here, 'run.mjs')], {
    env: { ...process.env, CORVANE_E2E_SUITES: 'real-agent', CORVANE_E2E_NETNS: 'inside', CORVANE_E2E_RUNTIME_CACHE: cacheDir },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let reported = 0;
  let failed = 0;
  for await (const line of readline.createInterface({ input: child.stdout })) {
    const ok = /^ok - (.*?)(?: \((\d+ ms)\))?$/.exec(line);
    // Names are "suite: what"; the message follows the next ": ".
    const bad = /^not ok - ((?:[\w-]+: )?.*?): ([\s\S]*)$/.exec(line);
    if (ok || bad) {
      reported++;
      if (bad) failed++;
      await check(`${(ok ?? bad)[1]} [loopback-only network${ok?.[2] ? `, ${ok[2]}` : ''}]`, async () => {
        if (bad) throw new Error(bad[2]);
      });
    } else if (!/^\d+ passed, \d+ failed$/.test(line)) log(line);
  }
  const { code, signal } = await exited;
  await check('real-agent: the run in the loopback-only network namespace ended cleanly', async () => {
    if (reported === 0) throw new Error(`it reported no check (exit ${code}, signal ${signal})`);
    if ((code !== 0) !== failed > 0) throw new Error(`it exited with ${code} (signal ${signal}) after ${failed} failed checks`);
  });
}

export async function realAgentSuite(h) {
  const cacheDir = runtimeCacheDir();
  if (process.env.CORVANE_E2E_NETNS !== 'inside') {
    await provision(h, cacheDir);
    if (netnsAvailable()) {
      h.log('# real-agent: the scenarios run in a network namespace with only loopback');
      await runInNetns(h, cacheDir);
      return;
    }
    h.log('# real-agent: no network namespace here (not root, or unshare -n refused): relying on the agent\'s switch and the mock\'s log');
  }
  await scenarios(h, cacheDir);
}

async function scenarios(h, cacheDir) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const env = scenarioEnv(h, sandbox);
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  await writeFile(path.join(projectDir, 'notes.txt'), 'hello from the notes\n');
  // One rule of each scope switched on and one switched off (before the agent starts), each
  // with a text the model request can be searched for.
  const rule = async (dir, name, text) => {
    await mkdir(dir, { recursive: true });
    await writeFile(path.join(dir, name), `${text}\n`);
  };
  const globalRules = path.join(sandbox.dirs.HOME, '.claude', 'rules');
  const projectRules = path.join(projectDir, '.claude', 'rules');
  await rule(globalRules, 'global-on.md', RULE_MARKS.globalOn);
  await rule(globalRules, 'global-off.md', RULE_MARKS.globalOff);
  await rule(projectRules, 'project-on.md', RULE_MARKS.projectOn);
  await rule(projectRules, 'project-off.md', RULE_MARKS.projectOff);

  // The registry's skills live in the application's own skill store, which the agent never reads
  // by itself; their rows go into the database once Corvane has made it.
  const skillStore = path.join(sandbox.dirs.HOME, '.corvane', '.claude', 'skills');
  for (const skill of Object.values(SKILL_MARKS)) {
    await mkdir(path.join(skillStore, skill.id), { recursive: true });
    await writeFile(path.join(skillStore, skill.id, 'SKILL.md'), `---\nname: ${skill.id}\ndescription: ${skill.text}\n---\n\n${skill.text}\n`);
  }
  const registerSkills = async () => {
    const db = path.join(sandbox.root, 'data', 'com.corvane.app', 'corvane.db');
    const rows = Object.values(SKILL_MARKS)
      .map((k) => `('${k.id}', 'skill', 'local', '${k.id}', '{}', '${path.join(skillStore, k.id)}', ${k.enabled}, 'valid', '[]')`)
      .join(', ');
    const sql = `INSERT INTO extension_resources (id, kind, source, name, manifest_json, storage_path, enabled, validation_status, validation_errors) VALUES ${rows}`;
    const done = spawnSync('sqlite3', [db, sql], { encoding: 'utf8' });
    assert(done.status === 0, `sqlite3 answered ${done.status}: ${done.stderr}`);
  };
  const mcpPids = { on: path.join(sandbox.root, 'mcp-on.pid'), off: path.join(sandbox.root, 'mcp-off.pid') };

  let corvane = null;
  let browser = null;
  let endpointId = '';
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'real-agent');
  const messageWith = (text) =>
    new Function('sel', `return [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(${JSON.stringify(text)}));`);
  const waitTurn = (page, what, predicate, arg) =>
    page.waitForFunction(predicate, arg, { timeout: TURN_TIMEOUT_MS, polling: 50 }).catch(async () => {
      const live = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.innerText.slice(-1500) ?? '(no chat)').catch(() => '(page gone)');
      throw new Error(`${what} not seen within ${TURN_TIMEOUT_MS} ms; the chat reads ${JSON.stringify(live)}\n${corvane?.stderrTail().slice(-3000)}`);
    });
  const saved = (page, text, what) =>
    waitTurn(page, what, ([sel, t]) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(t)), ['[data-testid="message"]', text]);
  const idle = (page, what) => waitTurn(page, what, () => document.querySelector('[data-testid="chat-view"]')?.dataset.busy !== 'true');
  const send = async (page, text) => {
    await page.fill('[data-testid="composer-input"]', text);
    await page.press('[data-testid="composer-input"]', 'Enter');
  };
  const base = await mockApi.ready;
  const requests = async () => (await fetch(`${base}/__requests`)).json();
  const release = (id) => fetch(`${base}/__hold?release=${encodeURIComponent(id)}`);
  /** The prompts of the mock's main requests (the agent's conversation, not its side requests), in order of arrival. */
  const mainPrompts = async () =>
    (await requests())
      .filter((r) => r.path === '/v1/messages' && r.turn !== undefined && r.step === 0)
      .map((r) => JSON.parse(r.body))
      .filter((b) => Array.isArray(b.tools) && b.tools.length > 0)
      .map((b) => {
        const users = b.messages.filter((m) => m.role === 'user');
        const last = users[users.length - 1];
        return (Array.isArray(last.content) ? last.content : [{ type: 'text', text: last.content }]).filter((c) => c.type === 'text').map((c) => c.text).join('\n');
      })
      // After a turn the agent asks the model on its own for a suggestion of the user's next
      // message: not a prompt of the user's.
      .filter((text) => !text.trimStart().startsWith('[SUGGESTION MODE:'));

  try {
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns(projectDir)) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const target = await check(
      'real-agent: corvane starts with the runtime from the cache',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('real-agent: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    let page = await context.newPage();
    watchPage(page, problems);

    await check(
      'real-agent: a project opens with the mock model API as its endpoint, the runtime ready',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await registerSkills();
        endpointId = (await useMockEndpoint(h, page, mockApi)).defaultEndpointId ?? '';
        for (const [scope, name] of [['global', 'global-off'], ['project', 'project-off']]) {
          const off = await pageIpc(
            page,
            new Function('call', `return call('rules_set_enabled', { scope: ${JSON.stringify(scope)}, name: ${JSON.stringify(name)}, enabled: false${
              scope === 'project' ? `, project_path: ${JSON.stringify(projectDir)}` : ''} })`),
            'rules_set_enabled',
          );
          assert(off.ok, `switching ${name} off answered ${JSON.stringify(off)}`);
        }
        const server = (pidFile) => ({ command: process.execPath, args: [path.join(h.peersDir, 'mcp-test-server.mjs'), '--pid-file', pidFile] });
        const mcp = await pageIpc(
          page,
          new Function('call', `return (async () => {
            const runtime = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null };
            for (const [id, spec] of ${JSON.stringify([[MCP_ON, server(mcpPids.on)], [MCP_OFF, server(mcpPids.off)]])}) {
              const saved = await call('mcp_server_save', { config: { id, enabled: true, source: 'local', spec, runtime } });
              if (!saved.ok) return saved;
            }
            return call('mcp_server_set_enabled', { server_id: ${JSON.stringify(MCP_OFF)}, enabled: false });
          })()`),
          'mcp_server_save',
        );
        assert(mcp.ok && mcp.result.enabled === false, `the MCP set-up answered ${JSON.stringify(mcp)}`);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('real-agent: a text turn streams into the window and is saved', async () => {
      await send(page, 'Say hello slowly.');
      // Seen part-way: the first pieces are on screen before the last one.
      await waitTurn(
        page,
        'the text part-way',
        () => {
          const t = document.querySelector('[data-testid="live-turn"]')?.textContent ?? '';
          return t.includes('Hello') && !t.includes('to the window.');
        },
      );
      await saved(page, 'streamed in small pieces to the window.', 'the saved answer');
      await idle(page, 'the turn closed');
      await shot(page, 'streamed');
      await page.reload({ waitUntil: 'load' });
      await saved(page, 'streamed in small pieces to the window.', 'the answer after a reload');
    }, { isFatal: true });

    await check('real-agent: the switched-on rules reach the model request, the switched-off ones do not', async () => {
      const main = (await requests())
        .filter((r) => r.path === '/v1/messages' && r.turn !== undefined && r.step === 0)
        .map((r) => JSON.parse(r.body))
        .find((b) => Array.isArray(b.tools) && b.tools.length > 0);
      assert(main, 'the mock saw no main request');
      const textOf = (v) => (typeof v === 'string' ? v : Array.isArray(v) ? v.map((b) => (typeof b === 'string' ? b : b.text ?? textOf(b.content))).join('\n') : '');
      const system = textOf(main.system);
      const messages = main.messages.map((m) => textOf(m.content)).join('\n');
      const where = (mark) => [system.includes(mark) && 'system', messages.includes(mark) && 'messages'].filter(Boolean).join('+') || 'nowhere';
      assert(system.includes('# 对外消息准备') && system.includes('## 外部任务查询与等待'), 'the guidance is not in the system prompt');
      assert(system.includes(`## 全局规则（来源：${path.join(globalRules, 'global-on.md')}）\n\n${RULE_MARKS.globalOn}`), `the global rule is ${where(RULE_MARKS.globalOn)}`);
      // Project rules are not copied into the rules text: the agent reads its project's rules folder itself.
      assert(where(RULE_MARKS.projectOn) !== 'nowhere', 'the project rule reached the model in no part of the request');
      for (const off of [RULE_MARKS.globalOff, RULE_MARKS.projectOff]) assert(where(off) === 'nowhere', `the switched-off rule ${off} is in the ${where(off)}`);
      log(`# real-agent: the global rule is in the ${where(RULE_MARKS.globalOn)}, the project rule in the ${where(RULE_MARKS.projectOn)} of the model request`);
    });

    await check('real-agent: an enabled skill of the runtime view is offered to the model, a disabled one is not', async () => {
      const main = (await requests())
        .filter((r) => r.path === '/v1/messages' && r.turn !== undefined && r.step === 0)
        .map((r) => r.body)
        .find((b) => { const j = JSON.parse(b); return Array.isArray(j.tools) && j.tools.length > 0; });
      assert(main, 'the mock saw no main request');
      assert(main.includes(SKILL_MARKS.on.id) && main.includes(SKILL_MARKS.on.text), 'the enabled skill of the view is not in the model request');
      assert(!main.includes(SKILL_MARKS.off.text), 'the disabled skill reached the model request');
      // The store is no folder the agent reads by itself: the run's view (additionalDirectories) brought it.
      log("# real-agent: the enabled registry skill reached the model request through the run's runtime view");
    });

    const permissionCard = (page, tool) =>
      waitTurn(page, `the permission card of ${tool}`, (sel) => document.querySelector(sel) !== null, '[data-testid="permission-card"]');
    const answer = async (page, kind) => {
      const option = page.locator(`[data-testid="permission-card"] [data-testid="permission-option"][data-kind="${kind}"]`).first();
      await option.click();
      await waitTurn(page, 'the card gone', (sel) => document.querySelector(sel) === null, '[data-testid="permission-card"]');
    };

    await check('real-agent: Write asks; allowing it writes the file and the project tree shows it', async () => {
      await send(page, 'Write the greeting file.');
      await permissionCard(page, 'Write');
      const title = await page.locator('[data-testid="permission-card"] .permission-title').textContent();
      assert(title.includes('greeting.txt'), `the card's title reads ${title}`);
      assert(!existsSync(path.join(projectDir, 'greeting.txt')), 'the file exists before the answer');
      await shot(page, 'write-asked');
      await answer(page, 'allow_once');
      await saved(page, 'The greeting file is written.', 'the turn after the allowed write');
      await idle(page, 'the turn closed');
      const written = await readFile(path.join(projectDir, 'greeting.txt'), 'utf8');
      assert(written === '你好，世界\n', `the file holds ${JSON.stringify(written)}`);
      await page.click('[data-testid="project-files-tab"]');
      await waitTurn(page, 'greeting.txt in the tree', (sel) => document.querySelector(sel) !== null, '[data-testid="tree-row"][data-path="greeting.txt"]');
      await shot(page, 'write-allowed');
    });

    await check('real-agent: rejecting a Write writes nothing', async () => {
      await send(page, 'Write the refused file.');
      await permissionCard(page, 'Write');
      await answer(page, 'reject_once');
      await idle(page, 'the turn closed after the rejection');
      assert(!existsSync(path.join(projectDir, 'refused.txt')), 'the rejected file was written');
      await shot(page, 'write-rejected');
    });

    await check('real-agent: Read runs without asking and its card completes', async () => {
      await send(page, 'Read the notes.');
      await saved(page, 'The notes say hello.', 'the turn after the read');
      await idle(page, 'the turn closed');
      const card = await page.evaluate(() => {
        const cards = [...document.querySelectorAll('[data-testid="tool-card"][data-tool="Read"]')];
        return cards.map((c) => c.dataset.status);
      });
      assert(card.includes('completed'), `the Read cards are ${JSON.stringify(card)}`);
    });

    await check('real-agent: Bash asks, and allowing it runs the command', async () => {
      await send(page, 'Run the build step.');
      await permissionCard(page, 'Bash');
      const title = await page.locator('[data-testid="permission-card"] .permission-title').textContent();
      assert(title.includes('touch bash-made.txt'), `the card's title reads ${title}`);
      await shot(page, 'bash-asked');
      await answer(page, 'allow_once');
      await saved(page, 'The build step ran.', 'the turn after the command');
      await idle(page, 'the turn closed');
      assert(existsSync(path.join(projectDir, 'bash-made.txt')), 'the command did not run');
    });

    // Inputs left in the queue (a delivery that failed) would take the place of the next
    // checks' messages: they are cancelled and the queue resumed. A released hold stays released:
    // only the check that holds a turn on it lets it go.
    const clearQueue = async (hold) => {
      if (hold) await release(hold);
      for (let left = await page.locator('[data-testid="queue-cancel"]').count(); left > 0; left--) {
        await page.locator('[data-testid="queue-cancel"]').first().click();
        await waitTurn(page, 'the row cancelled', ([sel, n]) => document.querySelectorAll(sel).length < n, ['[data-testid="queue-cancel"]', left]);
      }
      if ((await page.locator('[data-testid="queue-resume"]').count()) > 0) await page.locator('[data-testid="queue-resume"]').first().click();
      await idle(page, 'the session idle after the queue check');
    };

    await check('real-agent: the agent starts the enabled MCP server, asks for its tool by name and the tool\'s answer reaches the model; the disabled server is not started', async () => {
      await send(page, 'Use the echo tool.');
      await permissionCard(page, 'the MCP tool');
      const card = await page.locator('[data-testid="permission-card"]').textContent();
      assert(card.includes('echo') && card.includes(MCP_ON), `the card reads ${card}`);
      log(`# real-agent: the MCP tool's permission card reads ${JSON.stringify(card.slice(0, 200))}`);
      await shot(page, 'mcp-tool-asked');
      await answer(page, 'allow_once');
      await saved(page, 'The echo tool answered.', 'the turn after the MCP tool');
      await idle(page, 'the turn closed');
      const answered = (await requests()).some((r) => r.path === '/v1/messages' && r.body.includes('toolu_e2e_mcp') && r.body.includes(`echo: ${MCP_ECHO}`));
      assert(answered, 'no model request carried the MCP tool\'s result');
      const chat = await page.locator('[data-testid="chat-view"]').innerText();
      assert(chat.includes('echo'), 'the chat shows no card of the MCP tool');
      assert(existsSync(mcpPids.on), 'the enabled MCP server was never started');
      assert(!existsSync(mcpPids.off), 'the disabled MCP server was started');
      await shot(page, 'mcp-tool-answered');
    });

    await check('real-agent: the agent\'s own answer to a background command that ended is shown, stored once and in the history after a reload; an input typed meanwhile waits in the queue', async () => {
      try {
        await backgroundCycle();
      } finally {
        await clearQueue('cycle');
      }
    });

    async function backgroundCycle() {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      const history = async () => {
        const r = await pageIpc(page, new Function('call', `return call('chat_history', ${JSON.stringify({ session_id: sessionId })})`), 'chat_history');
        assert(r.ok, `chat_history answered ${JSON.stringify(r)}`);
        return r.result;
      };
      await send(page, 'Start the background job.');
      // A command that writes a file is asked for, in the background too.
      await waitTurn(
        page,
        'the permission card of the background Bash, or its answer',
        (sel) => document.querySelector(sel) !== null || [...document.querySelectorAll('[data-testid="message"]')].some((m) => m.textContent.includes('The job runs in the background.')),
        '[data-testid="permission-card"]',
      );
      if ((await page.locator('[data-testid="permission-card"]').count()) > 0) await answer(page, 'allow_once');
      await saved(page, 'The job runs in the background.', 'the turn that started the job');
      // No prompt of ours: the agent's cycle streams on its own once the command ended.
      await waitTurn(page, 'the agent\'s own cycle, live', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('The background job finished'));
      await waitTurn(page, 'the session busy with the cycle', () => document.querySelector('[data-testid="chat-view"]')?.dataset.busy === 'true');
      await shot(page, 'agent-cycle-live');
      await send(page, 'After the background job.');
      await waitTurn(page, 'the input queued behind the cycle', (sel) => document.querySelector(sel) !== null, '[data-testid="queue-row"]');
      assert(!(await mainPrompts()).some((p) => p.includes('After the background job.')), 'the input typed during the cycle reached the model before the cycle ended');
      await release('cycle');
      await saved(page, 'and wrote its file.', 'the stored answer of the cycle');
      await saved(page, 'Answered after the background job.', 'the queued input answered after the cycle');
      await idle(page, 'the session idle after the queued turn');
      await shot(page, 'agent-cycle-stored');
      const stored = (await history()).filter((m) => m.id.startsWith('background:') && m.content.includes('The background job finished and wrote its file.'));
      assert(stored.length === 1, `the history holds ${stored.length} messages of the cycle`);
      const cards = (stored[0].blocks ?? []).filter((b) => b.type === 'tool_call');
      assert(cards.some((b) => b.toolCallId === 'toolu_e2e_bg_read' && b.status === 'completed'), `the cycle's tool cards are ${JSON.stringify(cards)}`);
      const order = (await history()).map((m) => m.content);
      const at = (t) => order.findIndex((c) => c.includes(t));
      assert(at('The job runs in the background.') < at('and wrote its file.') && at('and wrote its file.') < at('After the background job.'), `the history reads ${JSON.stringify(order.slice(-5))}`);
      await page.reload({ waitUntil: 'load' });
      await saved(page, 'and wrote its file.', 'the cycle\'s answer after a reload');
      const shown = await page.evaluate(() => [...document.querySelectorAll('[data-testid="tool-card"]')].map((c) => c.textContent).join('\n'));
      assert(shown.includes('bg-made.txt'), 'the cycle\'s Read card is not shown after the reload');
      await page.locator('[data-testid="message"]', { hasText: 'and wrote its file.' }).last().scrollIntoViewIfNeeded();
      await shot(page, 'agent-cycle-reloaded');
    }

    await check('real-agent: the agent was launched with its non-essential traffic turned off', async () => {
      const seen = await processEnvironments('claude-agent-acp', 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC');
      assert(seen.length > 0, 'no agent process is running');
      assert(seen.every((s) => s.value === '1'), `the agents' CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: ${JSON.stringify(seen)}`);
    });

    await check('real-agent: Esc stops a turn and the next message goes out at once', async () => {
      try {
        await escThenSend();
      } finally {
        await clearQueue();
      }
    });

    async function escThenSend() {
      await send(page, 'Take your time.');
      await waitTurn(page, 'the long turn', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Thinking it over'));
      await page.focus('[data-testid="composer-input"]');
      await page.keyboard.press('Escape');
      await idle(page, 'the stopped turn');
      const before = (await mainPrompts()).length;
      await send(page, 'Right away.');
      await waitTurn(
        page,
        'the answer after Esc, or the message queued',
        () =>
          document.querySelector('[data-testid="queue-row"]') !== null ||
          [...document.querySelectorAll('[data-testid="message"]')].some((m) => m.textContent.includes('Right away answer.')),
      );
      if ((await page.locator('[data-testid="queue-row"]').count()) > 0)
        throw new Error(`the message after Esc was queued: ${JSON.stringify(await page.locator('[data-testid="queue-strip"]').innerText())}`);
      const after = await mainPrompts();
      assert(after.length === before + 1 && after[after.length - 1].includes('Right away.'), `the model got ${JSON.stringify(after.slice(before))}`);
      await idle(page, 'the turn after Esc closed');
    }

    async function queuedInOrder() {
      await send(page, 'Hold the line.');
      await waitTurn(page, 'the held turn', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Holding'));
      // Each input is typed once the box has let go of the one before: a send still on its way
      // holds the box's text, and typing over it would replace that input, as it would a user's.
      for (const text of ['Queued one', 'Queued two', 'Queued three']) {
        await send(page, text);
        await page.waitForFunction(() => document.querySelector('[data-testid="composer-input"]')?.value === '', null, { timeout: 20000 });
      }
      await waitTurn(page, 'three queued rows', (sel) => document.querySelectorAll(sel).length === 3, '[data-testid="queue-row"]');
      await shot(page, 'queued-three');
      await release('queue');
      // A delivery that fails pauses the queue: that ends the wait at once, with what the strip says.
      await waitTurn(
        page,
        'the last queued answer, or a paused queue',
        () =>
          document.querySelector('[data-testid="queue-paused"]') !== null ||
          [...document.querySelectorAll('[data-testid="message"]')].some((m) => m.textContent.includes('Answer three.')),
      );
      const paused = page.locator('[data-testid="queue-strip"]');
      if ((await page.locator('[data-testid="queue-paused"]').count()) > 0) throw new Error(`the queue paused: ${JSON.stringify(await paused.innerText())}`);
      for (const answerText of ['and done.', 'Answer one.', 'Answer two.', 'Answer three.']) await saved(page, answerText, `the answer "${answerText}"`);
      await idle(page, 'the last queued turn closed');
      const texts = await page.locator('[data-testid="message"]').allTextContents();
      const order = ['Hold the line.', 'and done.', 'Queued one', 'Answer one.', 'Queued two', 'Answer two.', 'Queued three', 'Answer three.'].map((t) =>
        texts.findIndex((x) => x.includes(t)),
      );
      assert(order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1])), `the messages read ${JSON.stringify(texts.slice(-10))}`);
      const prompts = (await mainPrompts()).filter((p) => /Queued (one|two|three)/.test(p));
      assert(
        prompts.length === 3 && ['one', 'two', 'three'].every((w, i) => prompts[i].includes(`Queued ${w}`) && (prompts[i].match(/Queued/g) ?? []).length === 1),
        `the model got the queued inputs as ${JSON.stringify(prompts)}`,
      );
      await shot(page, 'queued-delivered');
    }

    await check('real-agent: three inputs queued during a turn are delivered in order, each as its own turn', async () => {
      try {
        await queuedInOrder();
      } finally {
        await clearQueue('queue');
      }
    });

    await check('real-agent: an input sent into a running turn from the composer reaches the model inside that turn', async () => {
      try {
        await steerRunningTurn();
      } finally {
        await clearQueue('steer');
      }
    });

    async function steerRunningTurn() {
      await send(page, 'Steer this turn.');
      await waitTurn(page, 'the held turn', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Steady'));
      await waitTurn(page, 'the steering button', (sel) => document.querySelector(sel) !== null, '[data-testid="steer"]');
      await page.fill('[data-testid="composer-input"]', 'Answer in one word.');
      await page.press('[data-testid="composer-input"]', 'Control+Enter');
      await page.waitForFunction(() => document.querySelector('[data-testid="composer-input"]')?.value === '', null, { timeout: TURN_TIMEOUT_MS });
      await shot(page, 'steered');
      await release('steer');
      await saved(page, 'Steered answer.', 'the answer to the steering input');
      await idle(page, 'the steered turn closed');
      const bodies = (await requests()).filter((r) => r.path === '/v1/messages').map((r) => JSON.parse(r.body)).filter((b) => Array.isArray(b.tools) && b.tools.length > 0);
      const text = (m) => (typeof m.content === 'string' ? m.content : (m.content ?? []).map((c) => c.text ?? '').join(''));
      const steered = bodies.find((b) => b.messages.some((m) => m.role === 'user' && text(m).includes('Answer in one word.')));
      assert(steered, 'no model request carried the steering input');
      // The same turn: the request that carries it holds the turn's prompt and what was answered of it before.
      const all = steered.messages.map((m) => `${m.role}:${text(m)}`);
      const at = (t) => all.findIndex((x) => x.includes(t));
      assert(at('Steer this turn.') >= 0 && at('Steady') > at('Steer this turn.') && at('Answer in one word.') > at('Steady'), `the request read ${JSON.stringify(all.slice(-4))}`);
      const texts = await page.locator('[data-testid="message"]').allTextContents();
      assert(texts.filter((t) => t.includes('Answer in one word.')).length === 1, `the messages read ${JSON.stringify(texts.slice(-4))}`);
    }

    await check('real-agent: a manual compaction through the installed agent is recorded, closed and fenced, and the next prompt is admitted', async () => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      const operationId = crypto.randomUUID();
      const ask = (command, args) =>
        pageIpc(page, new Function('call', `return call(${JSON.stringify(command)}, ${JSON.stringify(args)})`), command).then((r) =>
          r.ok && typeof r.result === 'string' ? { ...r, result: JSON.parse(r.result) } : r,
        );
      const answered = await ask('chat_compact', { session_id: sessionId, project_path: projectDir, operation_id: operationId, instructions: ' keep the notes ' });
      assert(answered.ok, `chat_compact answered ${JSON.stringify(answered)}`);
      let state;
      const end = Date.now() + TURN_TIMEOUT_MS;
      for (;;) {
        state = await ask('chat_compaction_maintenance_state', { session_id: sessionId, operation_id: operationId });
        assert(state.ok, `the record read ${JSON.stringify(state)}`);
        if (state.result.maintenance.closed || state.result.maintenance.recoveryPending) break;
        assert(Date.now() < end, `the record stayed open: ${JSON.stringify(state.result)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const { maintenance, operation } = state.result;
      assert(maintenance.closed && !maintenance.recoveryPending && maintenance.error === null, `the record reads ${JSON.stringify(maintenance)}`);
      assert(operation && operation.fenced && operation.status === 'succeeded' && operation.mode === 'manual', `the operation reads ${JSON.stringify(operation)}`);
      const listed = await ask('chat_compaction_list', { session_id: sessionId });
      assert(listed.ok && listed.result.some((o) => o.operationId === operationId), `the history reads ${JSON.stringify(listed)}`);
      assert((await mainPrompts()).some((t) => t.includes('keep the notes')) || (await requests()).some((r) => r.body?.includes('keep the notes')), 'the model never saw the compaction request');
      await send(page, 'After the compaction.');
      await saved(page, 'Answered after the compaction.', 'the answer after the compaction');
      await idle(page, 'the turn after the compaction closed');
    });

    await check('real-agent: an automatic compaction of the installed agent inside a turn is recorded against that turn', async () => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      await send(page, 'Fill the context.');
      await saved(page, 'Context filled.', 'the answer that fills the context');
      await idle(page, 'the filling turn closed');
      await send(page, 'After the fill.');
      await saved(page, 'Answered after the automatic compaction.', 'the answer after the automatic compaction');
      await idle(page, 'the compacting turn closed');
      const listed = await pageIpc(page, new Function('call', `return call('chat_compaction_list', ${JSON.stringify({ session_id: sessionId })})`), 'chat_compaction_list');
      const history = listed.ok && typeof listed.result === 'string' ? JSON.parse(listed.result) : listed.result;
      const automatic = (history ?? []).filter((o) => o.mode === 'auto');
      assert(automatic.length === 1, `the history reads ${JSON.stringify(listed)}`);
      assert(automatic[0].fenced && automatic[0].status === 'succeeded' && typeof automatic[0].runId === 'string', `the operation reads ${JSON.stringify(automatic[0])}`);
    });

    // The installed agent does not report its context budget: a session with history cannot be
    // measured for a smaller window, so the move is refused before anything is recorded or sent.
    await check('real-agent: a move to a smaller window is refused in the window\'s words, the old model kept and nothing recorded', async () => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      const ask = (command, args) => pageIpc(page, new Function('call', `return call(${JSON.stringify(command)}, ${JSON.stringify(args)})`), command);
      const before = (await ask('chat_compaction_list', { session_id: sessionId })).result;
      const added = await ask('endpoint_add_model', { id: endpointId, model: { id: 'claude-small-100k', name: 'Claude Small 100k', contextWindow: 100000, isActive: true,
        source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false } });
      assert(added.ok, `endpoint_add_model answered ${JSON.stringify(added)}`);
      const end = Date.now() + TURN_TIMEOUT_MS;
      for (;;) {
        const r = await ask('chat_runtime_reload_status', { session_id: sessionId });
        if (r.ok && r.result?.status === 'ready') break;
        assert(Date.now() < end, `the runtime did not reload for the new model list: ${JSON.stringify(r)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'chat-view', new Function('sel', `return document.querySelector(sel)?.dataset.session === ${JSON.stringify(sessionId)};`), 'the session after the reload');
      await waitTurn(page, 'the picker listing the smaller model', () =>
        [...(document.querySelector('[data-testid="model-picker"]')?.options ?? [])].some((o) => o.value.endsWith('\nclaude-small-100k')));
      const source = await page.locator('[data-testid="model-picker"]').getAttribute('data-model');
      const value = await page.$eval('[data-testid="model-picker"]', (el) => [...el.options].find((o) => o.value.endsWith('\nclaude-small-100k')).value);
      await page.selectOption('[data-testid="model-picker"]', value);
      await waitTurn(page, 'the refusal', () => (document.querySelector('[data-testid="model-error"]')?.textContent ?? '').includes('需要真实原生预算'));
      await shot(page, 'smaller-window-refused');
      assert((await page.locator('[data-testid="model-picker"]').getAttribute('data-model')) === source, 'the picker left the old model');
      const shown = await page.locator('[data-testid="model-error"]').textContent();
      assert(!/Method not found/.test(shown), `the refusal reads ${JSON.stringify(shown)}`);
      const after = (await ask('chat_compaction_list', { session_id: sessionId })).result;
      assert(JSON.stringify(after) === JSON.stringify(before), `a record was left: ${JSON.stringify(after)}`);
      const active = await ask('chat_compaction_active', { session_id: sessionId });
      assert(active.ok && active.result === null, `the session has an open record: ${JSON.stringify(active)}`);
      await send(page, 'After the refused switch.');
      await saved(page, 'Answered after the refused switch.', 'the answer after the refused switch');
      await idle(page, 'the turn after the refused switch closed');
    });

    // Last of the turns: it leaves a Corvane started anew, and its recovery decides what follows.
    await check('real-agent: Corvane killed mid-turn restarts and the window offers the recovery of the turn', async () => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      await send(page, 'Hang on.');
      await waitTurn(page, 'the turn before the kill', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Partial output'));
      const agents = (await processEnvironments('claude-agent-acp', 'HOME')).map((p) => p.pid);
      await page.close();
      await corvane.kill();
      assert(corvane.exit?.signal === 'SIGKILL', `Corvane ended with ${JSON.stringify(corvane.exit)}`);
      // The killed Corvane's agent loses its input but waits for its model call; the call ends
      // here, and the agent is given until then to go.
      await release('never');
      const gone = await waitForExit(agents, 30_000);
      log(`# real-agent: the agent of the killed Corvane ${gone === null ? 'was still running after 30 s' : `ended ${gone} ms after its model call`}`);
      corvane = new Corvane(h.BIN, env);
      const again = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
      page = await context.newPage();
      watchPage(page, problems);
      await page.goto(again.url, { waitUntil: 'load' });
      await page.evaluate((id) => (location.hash = `#/s/${id}`), sessionId);
      await waitTurn(page, 'the recovery banner', (sel) => document.querySelector(sel) !== null, '[data-testid="recovery-banner"]');
      const banner = await page.locator('[data-testid="recovery-banner"]').innerText();
      assert(banner.includes('上一回合需要核对'), `the banner reads ${banner}`);
      await shot(page, 'recovery');
      // The banner offers a check (核对) and, where the check cannot settle the turn, to end it
      // (结束回合); each answer is taken until the banner goes.
      const seen = [];
      for (let round = 0; round < 4 && (await page.locator('[data-testid="recovery-banner"]').count()) > 0; round++) {
        seen.push(await page.locator('[data-testid="recovery-banner"]').innerText());
        // A user checks first (核对); what the check cannot settle they end (结束回合).
        const [first, then] = round === 0 ? ['recover', 'recover-finish'] : ['recover-finish', 'recover'];
        let button = page.locator(`[data-testid="${first}"]`).first();
        if ((await button.count()) === 0) button = page.locator(`[data-testid="${then}"]`).first();
        if ((await button.count()) === 0) break;
        const label = await button.innerText();
        await button.click();
        await page
          .waitForFunction(
            ([before]) => {
              const b = document.querySelector('[data-testid="recovery-banner"]');
              return b === null || (b.innerText !== before && !b.querySelector('button[disabled]'));
            },
            [seen[seen.length - 1]],
            { timeout: h.UI_TIMEOUT_MS, polling: 50 },
          )
          .catch(async () => {
            await shot(page, 'recovery-unanswered');
            throw new Error(`the banner did not change within ${h.UI_TIMEOUT_MS} ms of a click on ${label}: ${JSON.stringify(seen)}`);
          });
      }
      const left = await page.locator('[data-testid="recovery-banner"]').count();
      assert(left === 0, `the recovery banner stays after ${JSON.stringify(seen)}: ${left ? await page.locator('[data-testid="recovery-banner"]').innerText() : ''}`);
      await shot(page, 'recovered');
      // The window is usable again: a new message gets its answer.
      await send(page, 'Right away.');
      await idle(page, 'a turn after the recovery');
    });

    // After the other turns: a prompt the session sent after the 401 was answered with the same
    // authentication failure (seen with the installed agent; not yet explained), so nothing may
    // follow it here.
    await check('real-agent: a 401 of the model API ends the turn with a readable error and the composer ready', async () => {
      // It follows the recovery: the queue that the restart paused is resumed first, and the
      // message goes out when the composer offers to send it, as a user would send it.
      await clearQueue();
      await waitTurn(page, 'the composer offering to send', () => !(document.querySelector('[data-testid="send"]')?.textContent ?? '').includes('加入队列'));
      await send(page, 'Use a bad key.');
      await waitTurn(page, 'the turn error', (sel) => document.querySelector(sel) !== null, '[data-testid="turn-error"]');
      await idle(page, 'the failed turn closed');
      const shown = (await page.locator('[data-testid="turn-error"]').last().innerText()).trim();
      assert(shown.length > 0 && !/^[A-Z][A-Z0-9_]+$/.test(shown), `the error reads ${JSON.stringify(shown)}`);
      assert(!/\{"type":"error"/.test(shown), `the error shows the raw answer: ${shown}`);
      await shot(page, 'model-401');
      // The composer settles with the session's last event after the error card (a loaded
      // machine shows the card a moment before the session reads idle).
      await waitTurn(page, 'the composer ready after the error', () => {
        const input = document.querySelector('[data-testid="composer-input"]');
        return input !== null && !input.disabled && !(document.querySelector('[data-testid="send"]')?.textContent ?? '').includes('加入队列');
      }).catch(() => {});
      const ready = await page.evaluate(() => {
        const input = document.querySelector('[data-testid="composer-input"]');
        return { disabled: input?.disabled ?? true, label: document.querySelector('[data-testid="send"]')?.textContent ?? '' };
      });
      assert(!ready.disabled && !ready.label.includes('加入队列'), `the composer after the error: ${JSON.stringify(ready)}`);
      log(`# real-agent: the 401 reads ${JSON.stringify(shown.slice(0, 300))}`);
    });

    await check('real-agent: a skill drafted from a session\'s result and published is offered to the model in the next session', async () => {
      // The result: a Markdown file the agent writes in a session of its own, registered in the results tab.
      await page.locator('[data-testid="session-new"]').first().click();
      await send(page, 'Write the release notes.');
      await permissionCard(page, 'Write');
      await answer(page, 'allow_once');
      await saved(page, 'The release notes are written.', 'the turn that wrote the notes');
      await idle(page, 'the turn closed');
      await page.click('[data-testid="project-tab-results"]');
      await page.fill('[data-testid="results-register-path"]', DRAFTED_SKILL.source);
      await page.fill('[data-testid="results-register-title"]', '发布说明');
      await page.click('[data-testid="results-register-submit"]');
      const item = page.locator('[data-testid="results-item"][data-role="result"]', { hasText: DRAFTED_SKILL.source });
      await item.locator('[data-testid="results-draft-start"]').click({ timeout: h.UI_TIMEOUT_MS });
      await page.fill('[data-testid="results-draft-name"]', DRAFTED_SKILL.name);
      await page.fill('[data-testid="results-draft-description"]', DRAFTED_SKILL.description);
      await page.click('[data-testid="results-draft-submit"]');
      await page.locator('[data-testid="results-draft-publish"]').click({ timeout: h.UI_TIMEOUT_MS });
      await page.click('[data-testid="confirm-ok"]');
      await waitTurn(page, 'the publication', (sel) => document.querySelector(sel) !== null, '[data-testid="results-draft-published"]');
      await shot(page, 'skill-published');
      const published = await readFile(path.join(projectDir, '.agents', 'skills', DRAFTED_SKILL.name, 'SKILL.md'), 'utf8');
      assert(published.includes(DRAFTED_SKILL.description), `the published skill reads ${JSON.stringify(published.slice(0, 200))}`);

      // The next session's agent starts with the project's view, which now holds the skill.
      await page.locator('[data-testid="session-new"]').first().click();
      await send(page, 'Which skills can you use?');
      await saved(page, 'The drafted skill is at hand.', 'the answer in the next session');
      await idle(page, 'the turn closed');
      const asked = (await requests())
        .filter((r) => r.path === '/v1/messages' && r.body.includes('Which skills can you use?'))
        .map((r) => r.body)
        .find((b) => { const j = JSON.parse(b); return Array.isArray(j.tools) && j.tools.length > 0; });
      assert(asked, 'the mock saw no main request of the next session');
      assert(asked.includes(DRAFTED_SKILL.name) && asked.includes(DRAFTED_SKILL.description), 'the published skill is not in the next session\'s model request');
      log('# real-agent: the skill drafted from a result and published reached the next session\'s model request');
    });

    await check('real-agent: every request the mock saw came from the agent through the endpoint, with its key', async () => {
      const seen = await requests();
      const port = new URL(base).port;
      assert(seen.length > 0, 'the mock saw no request');
      const stray = seen.filter((r) => r.headers['x-api-key'] !== 'test-key' || r.headers.host !== `127.0.0.1:${port}`);
      assert(stray.length === 0, `requests without the key or to another host: ${JSON.stringify(stray.map((r) => ({ path: r.path, host: r.headers.host, key: r.headers['x-api-key'] ? 'other' : 'none' })))}`);
      const paths = [...new Set(seen.map((r) => `${r.method} ${r.path}`))];
      log(`# real-agent: the mock saw ${seen.length} requests: ${paths.join(', ')}`);
    });

    await check('real-agent: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# real-agent screenshots: ${shots.length} under ${h.artifacts}`);
    });

    // Last: Corvane dies at once with an agent at work (its model call held, so the agent would
    // wait). Each agent's guard ends the agent's whole tree, the adapter and its native program,
    // as soon as Corvane is gone.
    await check('real-agent: Corvane killed with an agent at work leaves no process of the agent behind', async () => {
      // A session of its own: the one that met the 401 keeps failing its turns.
      await page.locator('[data-testid="session-new"]').first().click();
      await send(page, 'Stay a while.');
      await waitTurn(page, 'the held turn', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Staying with it'));
      const tree = await agentTrees(corvane.child.pid, 'claude-agent-acp');
      const shown = (list) => list.map((p) => `${p.pid} ${p.cmd.slice(0, 120)}`).join('; ');
      const program = (p) => path.basename(p.cmd.split(' ')[0]);
      // The adapter runs on node and starts the native program, which holds the model call.
      assert(tree.some((p) => p.cmd.includes('claude-agent-acp')), `no agent below Corvane: ${shown(tree)}`);
      assert(tree.some((p) => program(p) === 'claude'), `the agent's tree has no native program: ${shown(tree)}`);
      await page.close();
      await corvane.kill();
      assert(corvane.exit?.signal === 'SIGKILL', `Corvane ended with ${JSON.stringify(corvane.exit)}`);
      const gone = await waitForExit(tree.map((p) => p.pid), 5_000);
      const left = tree.filter((p) => existsSync(`/proc/${p.pid}`));
      assert(gone !== null, `alive 5 s after Corvane was killed: ${shown(left)}`);
      log(`# real-agent: the agents' ${tree.length} processes (${tree.map(program).join(', ')}) ended ${gone} ms after Corvane was killed`);
    });
  } finally {
    await release('never').catch(() => undefined);
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
