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
export const TURN_TIMEOUT_MS = 60_000;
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

// The key the mock takes for a while in the 401 check (the provider rotated it), instead of
// "test-key"; the endpoint is given it to mend the 401.
const ROTATED_KEY = 'test-key-rotated';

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
    // Sent with a key the mock no longer takes, so it is refused whatever the rule; the rule
    // refuses it too, so that a later request that still took it for its prompt would fail.
    { when: 'Use a bad key.', replies: [{ error: { status: 401, message: 'invalid x-api-key' } }] },
    { when: 'After the fixed key.', replies: [{ text: 'Answered with the fixed key.' }] },
    { when: 'Hold for the refusal.', replies: [{ blocks: [{ text: 'Holding for the refusal' }, { hold: 'refuse' }, { text: ' and released.' }] }] },
    { when: 'Queued refusal.', replies: [{ error: { status: 400, message: 'mock refusal of the queued input' } }] },
    {
      when: 'Write the release notes.',
      replies: [tool('toolu_e2e_notes', 'Write', { file_path: file(DRAFTED_SKILL.source), content: DRAFTED_SKILL.sourceText }), { text: 'The release notes are written.' }],
    },
    { when: 'Which skills can you use?', replies: [{ text: 'The drafted skill is at hand.' }] },
    { when: 'Hang on.', replies: [{ blocks: [{ text: 'Partial output before the crash' }, { hold: 'never' }] }] },
    { when: 'Stay a while.', replies: [{ blocks: [{ text: 'Staying with it' }, { hold: 'orphan' }] }] },
    // The prompt after the compaction comes first: its request carries the compacted history,
    // which still names the instructions.
    { when: 'After the smaller switch.', replies: [{ text: 'Answered on the smaller window.' }] },
    { when: 'Fill before the smaller window.', replies: [{ text: 'Filled before the smaller window.', usage: { input_tokens: 120000 } }] },
    { when: 'After the compaction.', replies: [{ text: 'Answered after the compaction.' }] },
    // A reply that reports a nearly full context: the agent compacts by itself before the next
    // request of the following turn.
    { when: 'After the fill.', replies: [{ text: 'Answered after the automatic compaction.' }] },
    { when: 'Fill the context.', replies: [{ text: 'Context filled.', usage: { input_tokens: 190000 } }] },
    // 120 000 tokens written to a one-hour prompt cache: the agent compacts by itself once the
    // session has been idle for its delay (above its minimum, below the automatic threshold).
    {
      when: 'Fill the idle context.',
      replies: [{ text: 'Idle context filled.', usage: { input_tokens: 1000, cache_creation_input_tokens: 120000, cache_creation: { ephemeral_1h_input_tokens: 120000, ephemeral_5m_input_tokens: 0 } } }],
    },
    // "/compact keep the notes": the summary the agent asks for (with or without tools offered).
    { when: 'keep the notes', replies: [COMPACT_SUMMARY] },
    { when: 'keep the notes', side: true, replies: [COMPACT_SUMMARY] },
    // The agent's own compaction request names no prompt of ours.
    { when: 'summary', replies: [COMPACT_SUMMARY] },
    { when: 'summary', side: true, replies: [COMPACT_SUMMARY] },
    // The model switches of one session: the answers name nothing, the requests' models are read.
    { when: 'Which model answers?', replies: [{ text: 'The chosen model answers.' }] },
    { when: 'And which model now?', replies: [{ text: 'The model after the switch answers.' }] },
  ];
}

/**
 * The waits and actions of a turn with the installed agent in the window: a wait that says what
 * the chat read and the tail of Corvane's standard error when it times out (`corvane()` answers
 * the running Corvane), a sent prompt, and the permission card's answer.
 */
export function agentTurns(corvane) {
  const waitTurn = (page, what, predicate, arg) =>
    page.waitForFunction(predicate, arg, { timeout: TURN_TIMEOUT_MS, polling: 50 }).catch(async () => {
      const live = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.innerText.slice(-1500) ?? '(no chat)').catch(() => '(page gone)');
      throw new Error(`${what} not seen within ${TURN_TIMEOUT_MS} ms; the chat reads ${JSON.stringify(live)}\n${corvane()?.stderrTail().slice(-3000)}`);
    });
  const saved = (page, text, what) =>
    waitTurn(page, what, ([sel, t]) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(t)), ['[data-testid="message"]', text]);
  const idle = (page, what) => waitTurn(page, what, () => document.querySelector('[data-testid="chat-view"]')?.dataset.busy !== 'true');
  const send = async (page, text) => {
    await page.fill('[data-testid="composer-input"]', text);
    await page.press('[data-testid="composer-input"]', 'Enter');
  };
  const permissionCard = (page, tool) =>
    waitTurn(page, `the permission card of ${tool}`, (sel) => document.querySelector(sel) !== null, '[data-testid="permission-card"]');
  const answer = async (page, kind) => {
    const option = page.locator(`[data-testid="permission-card"] [data-testid="permission-option"][data-kind="${kind}"]`).first();
    await option.click();
    await waitTurn(page, 'the card gone', (sel) => document.querySelector(sel) === null, '[data-testid="permission-card"]');
  };
  return { waitTurn, saved, idle, send, permissionCard, answer };
}

/** Whether this machine can run a process in a network namespace of its own with loopback up. */
export function netnsAvailable() {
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

/** The compaction record of `operationId` once it is closed or waits for the user's check,
 *  read through `ask` (a page call answering { ok, result }). */
async function settledCompaction(ask, sessionId, operationId) {
  const end = Date.now() + TURN_TIMEOUT_MS;
  for (;;) {
    const state = await ask('chat_compaction_maintenance_state', { session_id: sessionId, operation_id: operationId });
    if (!state.ok) throw new Error(`the record read ${JSON.stringify(state)}`);
    if (state.result.maintenance.closed || state.result.maintenance.recoveryPending) return state.result;
    if (Date.now() >= end) throw new Error(`the record stayed open: ${JSON.stringify(state.result)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * The environment of the scenario launches: outside addresses go to a closed proxy port (from
 * run.mjs's base environment), loopback goes direct. The rest is what a user's environment holds
 * (IS_SANDBOX too, where the machine sets it: Corvane must start the agent with it).
 */
export function scenarioEnv(h, sandbox) {
  // A 200 000-token window for the agent's automatic compaction, whatever the model's own.
  return {
    ...h.baseEnv,
    ...sandbox.dirs,
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    CLAUDE_CODE_AUTO_COMPACT_WINDOW: '200000',
    // The agent's idle compaction a second after the last answer instead of before its prompt
    // cache expires, from the lowest context it takes (only a one-hour cache arms it).
    CLAUDE_AGENT_ACP_IDLE_COMPACT_DELAY_MS: '1000',
    CLAUDE_CODE_IDLE_COMPACT_MIN_TOKENS: '100000',
  };
}

/** Links the sandbox home's runtime folder to the cache, so Corvane provisions into the cache. */
export async function linkRuntimeCache(sandbox, cacheDir) {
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
// Only this Corvane's agents count: other runs on the machine (a second suite, a developer's own
// agent) have processes with the same command line and their own environment.
async function processEnvironments(parentPid, marker, name) {
  const out = [];
  for (const p of await agentTrees(parentPid, marker)) {
    if (!p.cmd.includes(marker)) continue;
    const env = (await readFile(`/proc/${p.pid}/environ`, 'utf8').catch(() => '')).split('\0');
    const hit = env.find((e) => e.startsWith(`${name}=`));
    out.push({ pid: p.pid, value: hit === undefined ? null : hit.slice(name.length + 1) });
  }
  return out;
}

/**
 * The agents' processes below `parentPid`: every descendant of it in a process group that holds
 * a process whose command line holds `marker`, with every member of such a group (an agent runs
 * in a group of its own, under its guard), and their descendants.
 */
export async function agentTrees(parentPid, marker) {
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

/**
 * SIGKILL to the agents' native programs below `parentPid`: the processes of the agent trees
 * other than the adapter on Node (and other than any whose command line holds one of `spare`).
 * A listed process may have ended on its own since the listing (a short-lived helper of the
 * program): only a program that was still there counts as killed. Answers the tree, the
 * natives and how many were killed.
 */
export async function killNativePrograms(parentPid, spare = []) {
  const tree = await agentTrees(parentPid, 'claude-agent-acp');
  const natives = tree.filter((p) => !p.cmd.includes('claude-agent-acp') && !spare.some((s) => p.cmd.includes(s)) && /claude/.test(p.cmd));
  let killed = 0;
  for (const p of natives) {
    try {
      process.kill(p.pid, 'SIGKILL');
      killed += 1;
    } catch (e) {
      if (e.code !== 'ESRCH') throw e;
    }
  }
  return { tree, natives, killed };
}

/** Waits until none of the processes is alive; answers the time it took, or null at the deadline. */
export async function waitForExit(pids, timeoutMs) {
  const started = Date.now();
  const alive = () => pids.filter((pid) => existsSync(`/proc/${pid}`));
  while (alive().length > 0) {
    if (Date.now() - started > timeoutMs) return null;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return Date.now() - started;
}

/** Waits for the runtime state that `sidecar_status` reports to be "ready" (or fails on "error"). */
export async function waitForRuntime(h, page, timeoutMs) {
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
export async function provision(h, cacheDir) {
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

/** Runs run.mjs's checks of `suite` again in a network namespace with only loopback, and reports its lines. */
export async function runInNetns(h, cacheDir, suite = 'real-agent') {
  const { check, log } = h;
  const child = spawn('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, path.join(here, 'run.mjs')], {
    env: { ...process.env, CORVANE_E2E_SUITES: suite, CORVANE_E2E_NETNS: 'inside', CORVANE_E2E_RUNTIME_CACHE: cacheDir },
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
  await check(`${suite}: the run in the loopback-only network namespace ended cleanly`, async () => {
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
  const { waitTurn, saved, idle, send, permissionCard, answer } = agentTurns(() => corvane);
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
      });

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

    await check('real-agent: Write asks; allowing it writes the file and the project tree shows it', async () => {
      await send(page, 'Write the greeting file.');
      await permissionCard(page, 'Write');
      const title = await page.locator('[data-testid="permission-card"] .permission-title').textContent();
      assert(title.includes('greeting.txt'), `the card's title reads ${title}`);
      assert(!existsSync(path.join(projectDir, 'greeting.txt')), 'the file exists before the answer');
      // The agent names its options in English; the card says them by their kind.
      const options = await page.$$eval('[data-testid="permission-card"] [data-testid="permission-option"]', (bs) =>
        bs.map((b) => ({ kind: b.dataset.kind, text: b.textContent.trim(), agent: b.title })));
      assert(
        JSON.stringify(options.map((o) => o.text)) === JSON.stringify(['1 允许', '2 允许，同类不再询问', '3 拒绝']),
        `the options read ${JSON.stringify(options)}`,
      );
      log(`# real-agent: the Write card's options ${JSON.stringify(options)}`);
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

    /** The endpoint saved with `apiKey`, once the session's runtime was reloaded for it. */
    const saveEndpointKey = async (apiKey) => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      const reloadState = async () => {
        const r = await pageIpc(page, new Function('call', `return call('chat_runtime_reload_status', ${JSON.stringify({ session_id: sessionId })})`), 'chat_runtime_reload_status');
        return r.ok ? (typeof r.result === 'string' ? JSON.parse(r.result) : r.result) : { status: `unanswered ${JSON.stringify(r.error)}` };
      };
      const before = await reloadState();
      const saved = await pageIpc(
        page,
        new Function('call', `return (async () => {
          const listed = await call('endpoint_list', {});
          if (!listed.ok) return listed;
          const endpoint = listed.result.find((e) => e.id === ${JSON.stringify(endpointId)});
          if (!endpoint) return { ok: false, error: 'no endpoint ' + ${JSON.stringify(endpointId)} };
          return call('endpoint_save', { endpoint: { ...endpoint, apiKey: ${JSON.stringify(apiKey)} }, set_as_default: true });
        })()`),
        'endpoint_save',
      );
      assert(saved.ok, `saving the key answered ${JSON.stringify(saved)}`);
      const end = Date.now() + TURN_TIMEOUT_MS;
      for (;;) {
        const now = await reloadState();
        if (now.status === 'ready' && now.generation !== before.generation) return;
        assert(Date.now() < end, `the runtime did not reload for the new key: before ${JSON.stringify(before)}, now ${JSON.stringify(now)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };

    const useMockKey = async (key) => {
      const set = await fetch(`${base}/__key`, { method: 'POST', body: JSON.stringify({ key }) });
      assert(set.ok, `the mock refused the key: ${set.status}`);
    };

    await check('real-agent: a 401 of the model API ends the turn with a readable error; with the key fixed the next turn of the session is answered', async () => {
      try {
        await keyFixedAfter401();
      } finally {
        // The other checks use the first key again.
        await useMockKey('test-key');
        await saveEndpointKey('test-key');
      }
    });

    async function keyFixedAfter401() {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      // The provider rotates the key: the endpoint's key is refused from now on.
      await useMockKey(ROTATED_KEY);
      const rotatedAt = Date.now();
      await send(page, 'Use a bad key.');
      await waitTurn(page, 'the turn error', (sel) => document.querySelector(sel) !== null, '[data-testid="turn-error"]');
      await idle(page, 'the failed turn closed');
      const shown = (await page.locator('[data-testid="turn-error"]').last().innerText()).trim();
      assert(shown.length > 0 && !/^[A-Z][A-Z0-9_]+$/.test(shown), `the error reads ${JSON.stringify(shown)}`);
      assert(!/\{"type":"error"/.test(shown), `the error shows the raw answer: ${shown}`);
      const refused = (await requests()).filter((r) => r.path === '/v1/messages' && r.at >= rotatedAt && r.headers['x-api-key'] === 'test-key' && r.body.includes('Use a bad key.'));
      assert(refused.length > 0, 'the prompt never reached the model with the old key');
      await shot(page, 'model-401');
      log(`# real-agent: the 401 reads ${JSON.stringify(shown.slice(0, 300))}`);
      // The composer settles with the session's last event after the error card (a loaded
      // machine shows the card a moment before the session reads idle).
      await waitTurn(page, 'the composer ready after the error', () => {
        const input = document.querySelector('[data-testid="composer-input"]');
        return input !== null && !input.disabled && !(document.querySelector('[data-testid="send"]')?.textContent ?? '').includes('加入队列');
      });

      await saveEndpointKey(ROTATED_KEY);
      await send(page, 'After the fixed key.');
      await saved(page, 'Answered with the fixed key.', 'the answer with the fixed key');
      await idle(page, 'the turn with the fixed key closed');
      assert((await page.locator('[data-testid="chat-view"]').getAttribute('data-session')) === sessionId, 'the answer came in another session');
      await shot(page, 'model-401-fixed');
      // The agent keeps the failed prompt in its conversation and joins the next one to it in one
      // user message, a block each; Corvane sent the new prompt alone.
      const asked = (await requests())
        .filter((r) => r.path === '/v1/messages' && r.headers['x-api-key'] === ROTATED_KEY && r.body.includes('After the fixed key.'))
        .map((r) => JSON.parse(r.body))
        .find((b) => Array.isArray(b.tools) && b.tools.length > 0);
      assert(asked, 'no main request carried the prompt after the fixed key');
      const last = asked.messages.filter((m) => m.role === 'user').at(-1);
      const blocks = (Array.isArray(last.content) ? last.content : [{ type: 'text', text: last.content }]).filter((c) => c.type === 'text').map((c) => c.text.trim());
      const count = (t) => blocks.filter((b) => b.includes(t)).length;
      const fresh = blocks.filter((b) => b.includes('After the fixed key.'));
      assert(fresh.length === 1 && !fresh[0].includes('Use a bad key.') && count('Use a bad key.') === 1, `the last user message holds ${JSON.stringify(blocks.map((b) => b.slice(0, 60)))}`);
      log(`# real-agent: the request after the fixed key ends with the user blocks ${JSON.stringify(blocks.map((b) => b.slice(0, 40)))}`);
    }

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
      const seen = await processEnvironments(corvane.child.pid, 'claude-agent-acp', 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC');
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
      // The last queued input's own message can join the list just after its answer was saved:
      // the order is waited for, not read once.
      const expected = ['Hold the line.', 'and done.', 'Queued one', 'Answer one.', 'Queued two', 'Answer two.', 'Queued three', 'Answer three.'];
      const inOrder = (texts) => {
        const order = expected.map((t) => texts.findIndex((x) => x.includes(t)));
        return order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1]));
      };
      let texts = await page.locator('[data-testid="message"]').allTextContents();
      for (const until = Date.now() + h.UI_TIMEOUT_MS; !inOrder(texts) && Date.now() < until; ) {
        await new Promise((r) => setTimeout(r, 100));
        texts = await page.locator('[data-testid="message"]').allTextContents();
      }
      assert(inOrder(texts), `the messages read ${JSON.stringify(texts.slice(-10))}`);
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

    await check('real-agent: an input queued during a turn that the agent answers with an error is delivered, not of unknown delivery', async () => {
      try {
        await queuedRefusal();
      } finally {
        await clearQueue('refuse');
      }
    });

    async function queuedRefusal() {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      await send(page, 'Hold for the refusal.');
      await waitTurn(page, 'the held turn', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Holding for the refusal'));
      await send(page, 'Queued refusal.');
      await waitTurn(page, 'the queued row', (sel) => document.querySelectorAll(sel).length === 1, '[data-testid="queue-row"]');
      const inputId = await page.locator('[data-testid="queue-row"]').first().getAttribute('data-input');
      await release('refuse');
      await saved(page, 'and released.', 'the held answer');
      // The model refuses the queued prompt: the agent answers it with an error, the queue pauses.
      await waitTurn(page, 'the paused queue', (sel) => document.querySelector(sel) !== null, '[data-testid="queue-paused"]');
      await idle(page, 'the refused turn closed');
      const listed = await pageIpc(page, new Function('call', `return call('chat_queue_list', ${JSON.stringify({ session_id: sessionId })})`), 'chat_queue_list');
      const queue = listed.ok && typeof listed.result === 'string' ? JSON.parse(listed.result) : listed.result;
      const input = queue?.inputs?.find((i) => i.draft.inputId === inputId);
      assert(input && input.status === 'delivered' && !input.unsettled, `the queued input reads ${JSON.stringify(input ?? listed)}`);
      assert(queue.pauseReason === 'error', `the queue paused with ${JSON.stringify(queue.pauseReason)}`);
      await shot(page, 'queued-refusal-delivered');
      // The strip names the failed turn as the reason of the pause, and no input waits for review.
      const strip = await page.locator('[data-testid="queue-strip"]').innerText();
      assert(strip.includes('上一回合出错') && !strip.includes('需核对') && !strip.includes('交付不明') && (await page.locator('[data-testid="queue-review"]').count()) === 0, `the strip reads ${JSON.stringify(strip)}`);
      const chat = await page.locator('[data-testid="chat-view"]').innerText();
      assert(chat.includes('mock refusal of the queued input'), `the chat does not show the model's refusal: ${JSON.stringify(chat.slice(-300))}`);
      log(`# real-agent: the refused queued input is ${input.status}; the strip reads ${JSON.stringify(strip.slice(0, 120))}; the chat ends ${JSON.stringify(chat.slice(-300))}`);
    }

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
      // The context figure the window shows (its exact value is the chip's title).
      const figure = async () => Number(((await page.locator('[data-testid="usage"]').getAttribute('title')) ?? '').split(' / ')[0]);
      const shownBefore = await figure();
      const answered = await ask('chat_compact', { session_id: sessionId, project_path: projectDir, operation_id: operationId, instructions: ' keep the notes ' });
      assert(answered.ok, `chat_compact answered ${JSON.stringify(answered)}`);
      const { maintenance, operation } = await settledCompaction(ask, sessionId, operationId);
      assert(maintenance.closed && !maintenance.recoveryPending && maintenance.error === null, `the record reads ${JSON.stringify(maintenance)}`);
      assert(operation && operation.fenced && operation.status === 'succeeded' && operation.mode === 'manual', `the operation reads ${JSON.stringify(operation)}`);
      // The figures around it: the context the window showed before it, and the compacted one
      // the window shows after it.
      await waitTurn(page, 'the compacted figure', (n) => Number((document.querySelector('[data-testid="usage"]')?.title ?? '').split(' / ')[0]) === n, operation.afterTokens);
      assert(Number.isInteger(shownBefore) && operation.beforeTokens === shownBefore && Number.isInteger(operation.afterTokens) && operation.afterTokens !== shownBefore,
        `the operation's counts read ${operation.beforeTokens} -> ${operation.afterTokens}, the window showed ${shownBefore} before`);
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
      // Before: the nearly full context of the filling turn; after: the compacted one.
      assert(automatic[0].beforeTokens >= 190000 && Number.isInteger(automatic[0].afterTokens) && automatic[0].afterTokens < 20000,
        `the operation's counts read ${automatic[0].beforeTokens} -> ${automatic[0].afterTokens}`);
    });

    // The installed agent reports its context only as the standard usage_update. A turn that
    // fills 120k of the 200k window: a 64k model cannot take it and the switch keeps the old model
    // with the reason; a 100k model takes it after a compaction, and the next model request is
    // the new model's, on the compacted history. Both are models of the user's endpoint with
    // smaller windows than the agent's own (its native program offers only ids it knows).
    await check('real-agent: a switch to a smaller window is measured from the agent\'s usage report: one that cannot fit keeps the old model with the reason, one to a 100k model compacts and then switches', async () => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      const ask = (command, args) =>
        pageIpc(page, new Function('call', `return call(${JSON.stringify(command)}, ${JSON.stringify(args)})`), command).then((r) =>
          r.ok && typeof r.result === 'string' ? { ...r, result: JSON.parse(r.result) } : r,
        );
      const model = (id, name, contextWindow) => ({ id, name, contextWindow, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false });
      for (const m of [model('claude-opus-4-5', 'Claude Small 64k', 64000), model('claude-opus-4-6', 'Claude Small 100k', 100000)]) {
        const added = await ask('endpoint_add_model', { id: endpointId, model: m });
        assert(added.ok, `endpoint_add_model answered ${JSON.stringify(added)}`);
      }
      const end = Date.now() + TURN_TIMEOUT_MS;
      for (;;) {
        const r = await ask('chat_runtime_reload_status', { session_id: sessionId });
        if (r.ok && r.result?.status === 'ready') break;
        assert(Date.now() < end, `the runtime did not reload for the new model list: ${JSON.stringify(r)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'chat-view', new Function('sel', `return document.querySelector(sel)?.dataset.session === ${JSON.stringify(sessionId)};`), 'the session after the reload');
      await waitTurn(page, 'the picker listing the smaller models', () =>
        ['\nclaude-opus-4-5', '\nclaude-opus-4-6'].every((m) => [...(document.querySelector('[data-testid="model-picker"]')?.options ?? [])].some((o) => o.value.endsWith(m))));
      await send(page, 'Fill before the smaller window.');
      await saved(page, 'Filled before the smaller window.', 'the answer that fills 120k');
      await idle(page, 'the filling turn closed');
      const source = await page.locator('[data-testid="model-picker"]').getAttribute('data-model');
      const pick = async (suffix) => {
        const value = await page.$eval('[data-testid="model-picker"]', (el, m) => [...el.options].find((o) => o.value.endsWith(m)).value, suffix);
        await page.selectOption('[data-testid="model-picker"]', value);
      };
      const before = (await ask('chat_compaction_list', { session_id: sessionId })).result;

      await pick('\nclaude-opus-4-5');
      await waitTurn(page, 'the refusal of the 64k model', () => (document.querySelector('[data-testid="model-error"]')?.textContent ?? '').includes('CONTEXT_WINDOW_TOO_LARGE'));
      await shot(page, 'smaller-window-does-not-fit');
      const shown = await page.locator('[data-testid="model-error"]').textContent();
      assert(/120\d{3} tokens/.test(shown) && shown.includes('64000') && shown.includes('保留原模型'), `the refusal reads ${JSON.stringify(shown)}`);
      assert((await page.locator('[data-testid="model-picker"]').getAttribute('data-model')) === source, 'the picker left the old model');
      assert(JSON.stringify((await ask('chat_compaction_list', { session_id: sessionId })).result) === JSON.stringify(before), 'the refused switch left a compaction');

      const asked = (await requests()).length;
      await pick('\nclaude-opus-4-6');
      await waitTurn(page, 'the picker on the 100k model', () => document.querySelector('[data-testid="model-picker"]')?.dataset.model?.endsWith('claude-opus-4-6'));
      await shot(page, 'smaller-window-switched');
      const listed = (await ask('chat_compaction_list', { session_id: sessionId })).result;
      assert(listed.length === before.length + 1, `the history reads ${JSON.stringify(listed)}`);
      const made = listed.find((o) => !before.some((b) => b.operationId === o.operationId));
      assert(made.status === 'succeeded' && made.fenced, `the transition's compaction reads ${JSON.stringify(made)}`);
      const active = await ask('chat_compaction_active', { session_id: sessionId });
      assert(active.ok && active.result === null, `the session has an open record: ${JSON.stringify(active)}`);
      const summarised = (await requests()).slice(asked).some((r) => r.path === '/v1/messages' && /summary/i.test(r.body ?? ''));
      assert(summarised, 'the compaction never asked the model for a summary');

      await send(page, 'After the smaller switch.');
      await saved(page, 'Answered on the smaller window.', 'the answer on the 100k model');
      await idle(page, 'the turn on the 100k model closed');
      const text = (m) => (typeof m.content === 'string' ? m.content : (m.content ?? []).map((c) => c.text ?? '').join(''));
      const next = (await requests()).filter((r) => r.path === '/v1/messages').map((r) => JSON.parse(r.body))
        .filter((b) => Array.isArray(b.tools) && b.tools.length > 0 && b.messages.some((m) => m.role === 'user' && text(m).includes('After the smaller switch.')));
      assert(next.length > 0, 'no model request carried the prompt after the switch');
      const body = next[next.length - 1];
      const history = body.messages.map((m) => text(m)).join('\n');
      assert(/^claude-opus-4-6/.test(body.model), `the request after the switch asked for ${body.model}`);
      assert(history.includes('The notes were read and the greeting written.') && !history.includes('Fill before the smaller window.'),
        `the request after the switch carried ${JSON.stringify(history.slice(0, 600))}`);
      log(`# real-agent: the switch to the 100k model compacted (${made.beforeTokens ?? '?'} -> ${made.afterTokens ?? '?'} tokens) and the next request asked for ${body.model}`);
    });

    // The agent's own compactions and the manual entry where there is nothing to compact, each in
    // a session of its own; the session before them is opened again after them.
    {
      const ipc = (command, args) =>
        pageIpc(page, new Function('call', `return call(${JSON.stringify(command)}, ${JSON.stringify(args)})`), command).then((r) =>
          r.ok && typeof r.result === 'string' ? { ...r, result: JSON.parse(r.result) } : r,
        );
      const current = () => page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      // A session made from the current one (its menu's "从此会话新建"): made at once, without
      // messages, and its agent started as the window opens it.
      const newSession = async () => {
        const before = await current();
        await page.locator(`[data-testid="session-row"][data-id="${before}"] [data-testid="session-menu"]`).click();
        await page.locator('[data-testid="session-new-from"]').click();
        await waitTurn(page, 'the new session', (b) => { const s = document.querySelector('[data-testid="chat-view"]')?.dataset.session; return !!s && s !== b; }, before);
        return current();
      };
      const earlier = await current();

      await check('real-agent: the agent\'s compaction between turns is recorded for the session and its history shows the context before and after', async () => {
        const sessionId = await newSession();
        await send(page, 'Fill the idle context.');
        await saved(page, 'Idle context filled.', 'the answer that fills the context');
        await idle(page, 'the filling turn closed');
        let ops = [];
        const end = Date.now() + TURN_TIMEOUT_MS;
        for (;;) {
          const listed = await ipc('chat_compaction_list', { session_id: sessionId });
          assert(listed.ok, `chat_compaction_list answered ${JSON.stringify(listed)}`);
          ops = listed.result;
          if (ops.some((o) => o.fenced)) break;
          assert(Date.now() < end, `no compaction between turns was recorded: ${JSON.stringify(ops)}`);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        assert(ops.length === 1, `the history reads ${JSON.stringify(ops)}`);
        const [op] = ops;
        assert(op.mode === 'auto' && op.runId === null && op.status === 'succeeded' && op.installation === 'installed', `the operation reads ${JSON.stringify(op)}`);
        assert(op.beforeTokens >= 120000 && Number.isInteger(op.afterTokens) && op.afterTokens < 20000, `the counts read ${op.beforeTokens} -> ${op.afterTokens}`);
        // The window's history shows it with both figures, in the window's rounding.
        const k = (n) => `${n.toLocaleString('zh-CN')} 词元`;
        const shown = `压缩前 ${k(op.beforeTokens)} → 压缩后 ${k(op.afterTokens)}`;
        await waitTurn(page, 'the compaction in the history', (t) => [...document.querySelectorAll('[data-testid="compaction-op"]')].some((li) => li.textContent.includes(t)), shown);
        await page.locator('[data-testid="compaction-history"] summary').click();
        await shot(page, 'idle-compaction-history');
        // The session goes on: the next prompt is answered.
        await send(page, 'Right away.');
        await saved(page, 'Right away answer.', 'the answer after the idle compaction');
        await idle(page, 'the turn after the idle compaction closed');
      });

      await check('real-agent: a session without messages is not offered compaction, in the window and natively, and nothing is recorded', async () => {
        const sessionId = await newSession();
        const button = page.locator('[data-testid="compact-open"]');
        await waitTurn(page, 'the compaction entry', (sel) => document.querySelector(sel) !== null, '[data-testid="compact-open"]');
        assert(await button.isDisabled(), 'the compaction entry of an empty session is enabled');
        const reason = (await page.locator('[data-testid="compact-unavailable"]').innerText()).trim();
        assert(reason === '会话还没有消息，没有可压缩的内容' && (await button.getAttribute('title')) === reason, `the reason reads ${JSON.stringify(reason)}`);
        await shot(page, 'compaction-empty-session');
        const refused = await ipc('chat_compact', { session_id: sessionId, project_path: projectDir, operation_id: crypto.randomUUID(), instructions: '' });
        assert(!refused.ok && String(refused.error).startsWith('COMPACTION_NOTHING_TO_COMPACT: 会话还没有消息'), `chat_compact answered ${JSON.stringify(refused)}`);
        const active = await ipc('chat_compaction_active', { session_id: sessionId });
        assert(active.ok && active.result === null, `the session has an open record: ${JSON.stringify(active)}`);
        const listed = await ipc('chat_compaction_list', { session_id: sessionId });
        assert(listed.ok && listed.result.length === 0, `the history reads ${JSON.stringify(listed)}`);
      });

      await check('real-agent: a compaction the agent answers without a report settles as nothing to compact, and the session stays usable', async () => {
        // The session's agent holds no conversation while Corvane's record of it has a message
        // (written behind Corvane's back once the agent is up): the agent answers "/compact"
        // with a text and reports no compaction.
        const sessionId = await current();
        await waitTurn(page, 'the compaction entry', (sel) => document.querySelector(sel) !== null, '[data-testid="compact-open"]');
        const db = path.join(sandbox.root, 'data', 'com.corvane.app', 'corvane.db');
        const row = spawnSync('sqlite3', [db, `INSERT INTO messages (id, session_id, role, content) VALUES ('${crypto.randomUUID()}', '${sessionId}', 'user', 'written aside')`], { encoding: 'utf8' });
        assert(row.status === 0, `sqlite3 answered ${row.status}: ${row.stderr}`);
        const operationId = crypto.randomUUID();
        const answered = await ipc('chat_compact', { session_id: sessionId, project_path: projectDir, operation_id: operationId, instructions: '' });
        assert(answered.ok, `chat_compact answered ${JSON.stringify(answered)}`);
        const { maintenance, operation } = await settledCompaction(ipc, sessionId, operationId);
        assert(maintenance.closed && !maintenance.recoveryPending && maintenance.error === null, `the record reads ${JSON.stringify(maintenance)}`);
        assert(operation && operation.status === 'succeeded' && operation.installation === 'skipped' && operation.fenced, `the operation reads ${JSON.stringify(operation)}`);
        await waitTurn(page, 'the settled record', (sel) => (document.querySelector(sel)?.textContent ?? '').includes('没有可压缩的内容'), '[data-testid="compaction-closed"]');
        assert((await page.locator('[data-testid="compaction-uncertain"]').count()) === 0, 'the window asks to settle the record');
        await shot(page, 'compaction-nothing-to-compact');
        await send(page, 'Right away.');
        await saved(page, 'Right away answer.', 'the answer after the settled compaction');
        await idle(page, 'the turn after the settled compaction closed');
      });

      await page.evaluate((id) => (location.hash = `#/s/${id}`), earlier);
      await waitTurn(page, 'the session before', (id) => document.querySelector('[data-testid="chat-view"]')?.dataset.session === id, earlier);
    }

    // Last of the turns: it leaves a Corvane started anew, and its recovery decides what follows.
    await check('real-agent: Corvane killed mid-turn restarts and the window offers the recovery of the turn', async () => {
      const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      await send(page, 'Hang on.');
      await waitTurn(page, 'the turn before the kill', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('Partial output'));
      const agents = (await processEnvironments(corvane.child.pid, 'claude-agent-acp', 'HOME')).map((p) => p.pid);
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

    // The endpoint's two models (the mock lists both, each with a 200 000-token window): the agent
    // confirms a switch to either, before the session's first message and after it, and the next
    // model request carries the model switched to.
    await check('real-agent: a switch between two models of one endpoint, before and after the first message, reaches the next model request', async () => {
      // A session without a message yet, as the window opens it: its picker offers the endpoint's models.
      const made = await pageIpc(page, new Function('call', `return call('session_create', { project_path: ${JSON.stringify(projectDir)}, title: '模型切换' })`), 'session_create');
      assert(made.ok, `session_create answered ${JSON.stringify(made)}`);
      await page.evaluate((id) => (location.hash = `#/s/${id}`), made.result.id);
      await waitForTestId(page, 'chat-view', new Function('sel', `return document.querySelector(sel)?.dataset.session === ${JSON.stringify(made.result.id)};`), 'the new session');
      await waitTurn(page, 'the picker of the new session', () => (document.querySelector('[data-testid="model-picker"]')?.options.length ?? 0) > 1);
      const choose = async (model) => {
        const value = await page.$eval('[data-testid="model-picker"]', (el, m) => [...el.options].find((o) => o.value.split('\n').pop().startsWith(m))?.value ?? null, model);
        assert(value, `the picker lists no ${model}`);
        await page.selectOption('[data-testid="model-picker"]', value);
        await waitTurn(page, `the switch to ${model}`, (m) => {
          const el = document.querySelector('[data-testid="model-picker"]');
          return (el && !el.disabled && el.dataset.model.startsWith(m)) || !!document.querySelector('[data-testid="model-error"]')?.textContent;
        }, model);
        const refused = await page.evaluate(() => document.querySelector('[data-testid="model-error"]')?.textContent ?? '');
        assert(!refused, `the switch to ${model} was refused: ${refused}`);
      };
      // The models of the main requests that answer `prompt`.
      const modelsFor = async (prompt) =>
        (await requests())
          .filter((r) => r.path === '/v1/messages' && r.turn !== undefined)
          .map((r) => JSON.parse(r.body))
          .filter((b) => Array.isArray(b.tools) && b.tools.length > 0 && JSON.stringify(b.messages[b.messages.length - 1]).includes(prompt))
          .map((b) => b.model);
      const first = await page.locator('[data-testid="model-picker"]').getAttribute('data-model');
      const other = first.startsWith('claude-haiku-4-5') ? 'claude-sonnet-4-6' : 'claude-haiku-4-5';
      await choose(other);
      await send(page, 'Which model answers?');
      await saved(page, 'The chosen model answers.', 'the answer after the switch before the first message');
      await idle(page, 'the first turn closed');
      const before = await modelsFor('Which model answers?');
      assert(before.length > 0 && before.every((m) => m.startsWith(other)), `the first turn's requests named ${JSON.stringify(before)}, not ${other}`);
      const back = first.startsWith('claude-haiku-4-5') ? 'claude-haiku-4-5' : 'claude-sonnet-4-6';
      await choose(back);
      await shot(page, 'model-switched');
      await send(page, 'And which model now?');
      await saved(page, 'The model after the switch answers.', 'the answer after the switch after the first message');
      await idle(page, 'the second turn closed');
      const after = await modelsFor('And which model now?');
      assert(after.length > 0 && after.every((m) => m.startsWith(back)), `the second turn's requests named ${JSON.stringify(after)}, not ${back}`);
      log(`# real-agent: the agent switched to ${other} before the first message and back to ${back} after it; the requests named ${before[0]}, then ${after[0]}`);
    });

    // The endpoint's key reaches the agent in its environment only (readable by this user alone):
    // no process of the machine shows it on its command line while the agent runs.
    await check('real-agent: while the agent runs, no process\'s command line holds the endpoint\'s key', async () => {
      // Corvane's own processes only: other runs on this machine are none of this check's business.
      const tree = await agentTrees(corvane.child.pid, 'claude-agent-acp');
      const natives = tree.filter((p) => p.cmd.includes('stream-json'));
      assert(natives.length > 0, `no native agent program runs below Corvane: ${JSON.stringify(tree.map((p) => p.cmd.slice(0, 60)))}`);
      for (const p of natives) {
        const env = (await readFile(`/proc/${p.pid}/environ`, 'utf8').catch(() => '')).split('\0');
        assert(env.includes('ANTHROPIC_CUSTOM_HEADERS=x-api-key: test-key'), `the native program ${p.pid} has not the key in its environment`);
      }
      const shown = [];
      for (const pid of [corvane.child.pid, ...tree.map((p) => p.pid)]) {
        const cmd = await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
        if (cmd.includes('test-key')) shown.push(`${pid}: ${cmd.replaceAll('\0', ' ').slice(0, 120)}`);
      }
      assert(shown.length === 0, `the key is on the command line of ${shown.join('; ')}`);
      log(`# real-agent: ${tree.length} processes of the agents, ${natives.length} native programs with the key in their environment, none on a command line`);
    });

    // The agent would ask the endpoint for a suggested next prompt after each turn; Corvane turns
    // that off with the agent's own option, so no such request ever reaches the mock.
    await check('real-agent: the agent asks the endpoint for no prompt suggestion after its turns', async () => {
      const asked = (await requests()).filter((r) => r.path === '/v1/messages' && r.body?.includes('[SUGGESTION MODE:'));
      assert(asked.length === 0, `the mock saw ${asked.length} prompt-suggestion requests`);
    });

    await check('real-agent: every request the mock saw came from the agent through the endpoint, with its key', async () => {
      const seen = await requests();
      const port = new URL(base).port;
      assert(seen.length > 0, 'the mock saw no request');
      // The rotated key is the one the 401 check gave the endpoint for a while.
      const stray = seen.filter((r) => !['test-key', ROTATED_KEY].includes(r.headers['x-api-key']) || r.headers.host !== `127.0.0.1:${port}`);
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
      // A session of its own.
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
