// Records what the installed ACP agent really sends: its answers to `initialize` and
// `session/new`, and the `session/update` notifications and permission requests of one tool call
// per tool, each made by the mock model API (mock-model-api.mjs) answering a prompt with a
// `tool_use` of that tool. The client answers every permission request with its allow option.
//
//   node record-installed-agent.mjs [--node FILE] [--claude FILE] [--adapter FILE] [--out DIR]
//                                   [--only Read,Write] [--verbose]
//
//   --only     the tool fixtures named, and of the exchanges: steering, compaction, idle-compaction,
//              background, failures
//
//   --node     the Node runtime that runs the adapter (default: the one Corvane provisioned
//              into the end-to-end runtime cache, see runtime-cache.mjs)
//   --claude   the native agent the adapter runs (default: the same cache)
//   --adapter  the adapter's entry (default: build/bin/claude-agent-acp/dist/index.js)
//   --out      where the fixture files go (default: tests/fixtures/installed-agent)
//
// The messages are read as raw lines from the agent's standard output, so every field the agent
// sends is kept (a schema-checked client would drop the ones it does not know). The only edits:
// the temporary project folder becomes /PROJECT, the agent's home /HOME, the agent's session id
// SESSION.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { runtimeBinaries } from './runtime-cache.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const verbose = args.includes('--verbose');
const KEY = 'recording-key';
const TURN_TIMEOUT_MS = 120_000;

function log(line) {
  process.stderr.write(`${line}\n`);
}

/** Starts the mock model API; resolves with its base URL and a way to reach its control paths. */
async function startMock() {
  const child = spawn(process.execPath, [path.join(here, 'mock-model-api.mjs'), '--key', KEY], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^PORT=(\d+)$/.exec(line);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
      else reject(new Error(`the mock said "${line}"`));
    });
    child.once('exit', (code) => reject(new Error(`the mock exited with ${code}`)));
  });
  const post = async (p, body) => {
    const r = await fetch(`${base}${p}`, { method: 'POST', body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`${p}: ${r.status} ${await r.text()}`);
  };
  return {
    base,
    post,
    requests: async () => (await fetch(`${base}/__requests`)).json(),
    release: async (id) => {
      await fetch(`${base}/__hold?release=${encodeURIComponent(id)}`);
    },
    stop: () => {
      child.stdin.end();
      child.kill('SIGTERM');
    },
  };
}

/** A JSON-RPC peer over the agent's standard input and output that keeps every raw line. */
class RawAcpClient {
  constructor(child, onRequest) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.notifications = [];
    this.requests = [];
    this.waiters = [];
    this.onRequest = onRequest;
    this.stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (c) => {
      this.stderr = (this.stderr + c).slice(-32 * 1024);
      if (verbose) process.stderr.write(c);
    });
    readline.createInterface({ input: child.stdout }).on('line', (line) => this.receive(line));
  }

  receive(line) {
    if (verbose) log(`<- ${line.slice(0, 400)}`);
    let msg;
    try { msg = JSON.parse(line); } catch { log(`agent wrote a line that is not JSON: ${line.slice(0, 200)}`); return; }
    if (msg.id !== undefined && msg.method === undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(Object.assign(new Error(`${p.method}: ${JSON.stringify(msg.error)}`), { rpc: msg.error }));
      else p.resolve({ result: msg.result, raw: line });
      return;
    }
    if (msg.id !== undefined) {
      this.requests.push({ msg, raw: line });
      Promise.resolve(this.onRequest(msg)).then(
        (result) => this.write({ jsonrpc: '2.0', id: msg.id, result }),
        (e) => this.write({ jsonrpc: '2.0', id: msg.id, error: { code: -32603, message: String(e?.message ?? e) } }),
      );
      this.wake();
      return;
    }
    this.notifications.push({ msg, raw: line });
    this.wake();
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  write(msg) {
    const line = JSON.stringify(msg);
    if (verbose) log(`-> ${line.slice(0, 400)}`);
    this.child.stdin.write(`${line}\n`);
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.write({ jsonrpc: '2.0', id, method, params });
    });
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

/** The client capabilities Corvane announces (with the gateway method, as it does with credentials). */
const CLIENT_CAPABILITIES = {
  fs: { readTextFile: false, writeTextFile: false },
  terminal: false,
  auth: { terminal: false, _meta: { gateway: true } },
  _meta: {
    corvaneQuestions: 1,
    corvaneCompaction: 1,
    corvaneInputAck: 1,
    corvaneSteering: 1,
    jetbrains: { air: { version: 1, capabilities: ['sessionFailure'] } },
  },
  session: { compaction: {} },
};

/**
 * One prompt per tool: the mock answers the prompt with a `tool_use` of the tool (after the steps
 * the tool needs first, such as reading a file before it is edited), then with a closing text.
 * The recorded tool call is the one whose id is `toolu_record_<file>`.
 */
function toolPlans(project, mockBase) {
  const file = (name) => path.join(project, name);
  return [
    { file: 'Read', tool: 'Read', input: { file_path: file('notes.txt') } },
    { file: 'Write', tool: 'Write', input: { file_path: file('written.txt'), content: 'written by the agent\n' } },
    {
      file: 'Edit', tool: 'Edit',
      before: [{ name: 'Read', input: { file_path: file('edit-me.txt') } }],
      input: { file_path: file('edit-me.txt'), old_string: 'old line', new_string: 'new line' },
    },
    { file: 'Bash', tool: 'Bash', input: { command: 'touch made-by-bash.txt', description: 'Create a file' } },
    { file: 'Glob', tool: 'Glob', input: { pattern: '**/*.txt' } },
    { file: 'Grep', tool: 'Grep', input: { pattern: 'needle', path: project, output_mode: 'content' } },
    { file: 'WebFetch', tool: 'WebFetch', input: { url: `${mockBase}/page.html`, prompt: 'What does the page say?' } },
    {
      file: 'Task', tool: 'Task',
      input: { description: 'Look at the notes', prompt: 'Subagent errand: say the notes are fine.', subagent_type: 'general-purpose' },
    },
    { file: 'mcp', tool: 'mcp__echo__echo', input: { text: 'hello mcp' } },
  ];
}

const STEER_PROMPT = 'Record the steering exchange.';
const STEER_TEXT = 'Steered: also mention the notes.';

/** `_session/steering` twice: into a running turn (held at the mock), then after the turn ended.
 *  Writes steering.json: {"injected": {"request", "answer"}, "promptRequired": {...},
 *  "modelRequestAfterSteer": the last user message of the model request that followed}. */
async function recordSteering(client, mock, sessionId, scrub, out) {
  const steerParams = {
    sessionId,
    prompt: [{ type: 'text', text: STEER_TEXT }],
    _meta: { steering: { idleBehavior: 'promptRequired' } },
  };
  const prompt = client.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: STEER_PROMPT }] });
  const deadline = Date.now() + TURN_TIMEOUT_MS;
  const reached = async () => (await mock.requests()).some((r) => JSON.stringify(r.body ?? '').includes(STEER_PROMPT));
  while (!(await reached())) {
    if (Date.now() > deadline) throw new Error('the steering prompt never reached the model');
    await new Promise((r) => setTimeout(r, 50));
  }
  const injected = await withTimeout(client.request('_session/steering', steerParams), 30_000, 'steer in the turn');
  await mock.release('steer');
  await withTimeout(prompt, TURN_TIMEOUT_MS, 'the steered turn');
  const after = await withTimeout(client.request('_session/steering', steerParams), 30_000, 'steer after the turn');
  const steered = (await mock.requests()).filter((r) => JSON.stringify(r.body ?? '').includes(STEER_TEXT));
  const lastUser = (body) => {
    const parsed = typeof body === 'string' ? JSON.parse(body) : body;
    return [...(parsed?.messages ?? [])].reverse().find((m) => m.role === 'user') ?? null;
  };
  const fixture = {
    injected: { request: scrub(JSON.stringify(steerParams)), answer: scrub(injected.raw).result },
    promptRequired: { request: scrub(JSON.stringify(steerParams)), answer: scrub(after.raw).result },
    modelRequestAfterSteer: steered.length ? lastUser(steered[0].body) : null,
  };
  await writeFile(path.join(out, 'steering.json'), `${JSON.stringify(fixture, null, 2)}\n`);
  log(`steering: ${JSON.stringify(fixture.injected.answer)} then ${JSON.stringify(fixture.promptRequired.answer)}`);
}

/** One prompt's turn: {"prompt", "updates", "answer"}, `updates` the params of every
 *  `session/update` between the prompt and its answer, `answer` its result (or its error). */
async function recordTurn(client, sessionId, scrub, text) {
  const startN = client.notifications.length;
  const answer = await withTimeout(
    client.request('session/prompt', { sessionId, prompt: [{ type: 'text', text }] }),
    TURN_TIMEOUT_MS,
    `the prompt "${text}"`,
  ).then((a) => scrub(a.raw).result, (e) => ({ error: e.rpc ?? String(e.message) }));
  const updates = client.notifications
    .slice(startN)
    .filter((n) => n.msg.method === 'session/update')
    .map((n) => scrub(n.raw).params);
  return { prompt: text, updates, answer };
}

const COMPACT_HISTORY_PROMPT = 'Record the compaction history.';
const COMPACT_COMMAND = '/compact keep the notes';
const AUTO_FILL_PROMPT = 'Record a full context.';
const AUTO_AFTER_PROMPT = 'Record the automatic compaction.';

/** An automatic compaction (a model answer that reports a nearly full context makes the agent
 *  compact before the next request), then a manual "/compact" of the session with its history.
 *  Writes compaction.json: {"manual": {"prompt", "updates", "answer"}, "automatic": {...}},
 *  `updates` the params of every `session/update` between the prompt and its answer. */
async function recordCompaction(client, sessionId, scrub, out) {
  const turn = (text) => recordTurn(client, sessionId, scrub, text);
  await turn(COMPACT_HISTORY_PROMPT);
  // The automatic one first: right after a manual compaction the agent puts an automatic one off.
  await turn(AUTO_FILL_PROMPT);
  const automatic = await turn(AUTO_AFTER_PROMPT);
  const manual = await turn(COMPACT_COMMAND);
  const kinds = (r) => r.updates.map((u) => u.update?.sessionUpdate + (u.update?.status ? `:${u.update.status}` : '')).join(' ');
  log(`compaction manual: ${kinds(manual)}`);
  log(`compaction automatic: ${kinds(automatic)}`);
  await writeFile(path.join(out, 'compaction.json'), `${JSON.stringify({ manual, automatic }, null, 2)}\n`);
}

const RETRIED_PROMPT = 'Record the retried answer.';
const OVERLOADED_PROMPT = 'Record the overloaded model.';
const RATE_LIMITED_PROMPT = 'Record the rate-limited model.';

/** The model API failing: answered 529 twice, then 200 (the agent's retries, then the answer);
 *  529 on every call (the agent gives up after its retries); 429 on every call. Writes
 *  failures.json: {"retried", "overloaded", "rateLimited"}, each {"prompt", "updates", "answer"},
 *  `updates` the params of every `session/update` between the prompt and its answer. The agent
 *  runs with two retries (CLAUDE_CODE_MAX_RETRIES), so the exchange stays short. */
async function recordFailures(client, sessionId, scrub, out) {
  const turn = (text) => recordTurn(client, sessionId, scrub, text);
  const retried = await turn(RETRIED_PROMPT);
  const overloaded = await turn(OVERLOADED_PROMPT);
  const rateLimited = await turn(RATE_LIMITED_PROMPT);
  const kinds = (r) => r.updates.map((u) => u.update?.sessionUpdate).join(' ');
  log(`failures retried: ${kinds(retried)}; overloaded: ${kinds(overloaded)}; rate limited: ${kinds(rateLimited)}`);
  await writeFile(path.join(out, 'failures.json'), `${JSON.stringify({ retried, overloaded, rateLimited }, null, 2)}\n`);
}

const IDLE_FILL_PROMPT = 'Record an idle compaction.';

/** The compaction the agent starts by itself between prompts (its idle compaction: a context of
 *  at least the minimum, on a one-hour prompt cache, after the delay), then "/compact" in a new
 *  session without messages. Writes compaction-idle.json: {"idle": {"prompt", "updates",
 *  "answer", "between"}, "empty": {"prompt", "updates", "answer"}}, `between` the params of every
 *  `session/update` after the prompt's answer until the idle compaction's usage figure. */
async function recordIdleCompaction(client, sessionId, newSession, scrub, out) {
  const turn = async (sid, text) => {
    const startN = client.notifications.length;
    const answer = await withTimeout(
      client.request('session/prompt', { sessionId: sid, prompt: [{ type: 'text', text }] }),
      TURN_TIMEOUT_MS,
      `the prompt "${text}"`,
    ).then((a) => scrub(a.raw).result, (e) => ({ error: e.rpc ?? String(e.message) }));
    const updates = client.notifications
      .slice(startN)
      .filter((n) => n.msg.method === 'session/update')
      .map((n) => scrub(n.raw).params);
    return { prompt: text, updates, answer, endN: client.notifications.length };
  };
  const idle = await turn(sessionId, IDLE_FILL_PROMPT);
  const deadline = Date.now() + TURN_TIMEOUT_MS;
  const between = () =>
    client.notifications.slice(idle.endN).filter((n) => n.msg.method === 'session/update' && n.msg.params?.sessionId === sessionId);
  const done = () => {
    const seen = between().map((n) => n.msg.params.update);
    const end = seen.findLastIndex((u) => u.sessionUpdate === 'compaction_update' && u.status !== 'in_progress');
    return end >= 0 && seen.slice(end + 1).some((u) => u.sessionUpdate === 'usage_update');
  };
  while (!done() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  // What follows the figure (a late repeat) is kept too.
  await new Promise((r) => setTimeout(r, 1000));
  const emptyId = await newSession();
  const empty = await turn(emptyId, '/compact');
  empty.updates = empty.updates.filter((u) => u.sessionId === 'SESSION2');
  const fixture = {
    idle: { prompt: idle.prompt, updates: idle.updates, answer: idle.answer, between: between().map((n) => scrub(n.raw).params) },
    empty: { prompt: empty.prompt, updates: empty.updates, answer: empty.answer },
  };
  const kinds = (list) => list.map((u) => u.update?.sessionUpdate + (u.update?.status ? `:${u.update.status}` : '')).join(' ');
  log(`idle compaction between prompts: ${kinds(fixture.idle.between)}`);
  log(`"/compact" of an empty session: ${kinds(fixture.empty.updates)} answer ${JSON.stringify(fixture.empty.answer).slice(0, 200)}`);
  await writeFile(path.join(out, 'compaction-idle.json'), `${JSON.stringify(fixture, null, 2)}\n`);
}

const BACKGROUND_PROMPT = 'Record a background command.';
const BACKGROUND_FOLLOW_UP = 'The recorded background command finished.';

/** A command run in the background, and the model cycle the agent runs on its own once it ended:
 *  every `session/update` after the prompt's answer until the usage report of that cycle's
 *  result (the first `usage_update` with a cost after the cycle's text). Writes
 *  background-cycle.json: {"prompt", "answer", "turn": [updates up to the answer],
 *  "cycle": [updates after it], "cycleRequest": the last user message of the cycle's model request}. */
async function recordBackgroundCycle(client, mock, sessionId, scrub, out) {
  const startN = client.notifications.length;
  const answer = await withTimeout(
    client.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: BACKGROUND_PROMPT }] }),
    TURN_TIMEOUT_MS,
    'the background prompt',
  );
  const answeredN = client.notifications.length;
  const updatesFrom = (n) => client.notifications.slice(n).filter((x) => x.msg.method === 'session/update');
  const deadline = Date.now() + TURN_TIMEOUT_MS;
  const ended = () => {
    const after = updatesFrom(answeredN).map((x) => x.msg.params.update);
    const spoke = after.findIndex((u) => u.sessionUpdate === 'agent_message_chunk' && JSON.stringify(u).includes('finished'));
    return spoke >= 0 && after.slice(spoke).some((u) => u.sessionUpdate === 'usage_update' && u.cost);
  };
  while (!ended()) {
    if (Date.now() > deadline) throw new Error(`the agent's own cycle did not end; it sent ${JSON.stringify(updatesFrom(answeredN).map((x) => x.msg.params.update.sessionUpdate))}`);
    await new Promise((r) => client.waiters.push(r));
  }
  const lastUser = (r) => [...(JSON.parse(r.body).messages ?? [])].reverse().find((m) => m.role === 'user' && JSON.stringify(m).includes('<text>') === false && JSON.stringify(m).includes('task-notification>'));
  const cycleRequest = (await mock.requests())
    .filter((r) => r.path === '/v1/messages')
    .map(lastUser)
    .find((m) => m !== undefined) ?? null;
  const fixture = {
    prompt: BACKGROUND_PROMPT,
    answer: scrub(answer.raw).result,
    turn: client.notifications.slice(startN, answeredN).filter((x) => x.msg.method === 'session/update').map((x) => scrub(x.raw).params),
    cycle: updatesFrom(answeredN).map((x) => scrub(x.raw).params),
    cycleRequest: cycleRequest && scrub(JSON.stringify(cycleRequest)),
  };
  await writeFile(path.join(out, 'background-cycle.json'), `${JSON.stringify(fixture, null, 2)}\n`);
  log(`background cycle: ${fixture.cycle.map((u) => u.update.sessionUpdate).join(' ')}`);
}

async function main() {
  const cache = await runtimeBinaries().catch(() => ({}));
  const nodeBin = arg('--node') ?? cache.node;
  const claudeBin = arg('--claude') ?? cache.claude;
  const adapter = arg('--adapter') ?? path.join(repo, 'build/bin/claude-agent-acp/dist/index.js');
  const out = path.resolve(arg('--out') ?? path.join(repo, 'tests/fixtures/installed-agent'));
  const only = arg('--only')?.split(',');
  if (!nodeBin || !claudeBin) throw new Error('no provisioned runtime: pass --node and --claude, or provision the cache first');

  const root = await mkdtemp(path.join(os.tmpdir(), 'corvane-record-'));
  const project = path.join(root, 'project');
  const home = path.join(root, 'home');
  await mkdir(project, { recursive: true });
  await mkdir(home, { recursive: true });
  await writeFile(path.join(project, 'notes.txt'), 'the notes\nneedle here\n');
  await writeFile(path.join(project, 'edit-me.txt'), 'old line\n');

  const mock = await startMock();
  await mock.post('/__script', { '/page.html': { body: '<html><body>The page says hello.</body></html>' } });
  const plans = toolPlans(project, mock.base).filter((p) => !only || only.includes(p.file));
  const turns = [
    { when: 'Subagent errand', replies: [{ text: 'The notes are fine.' }] },
    ...plans.map((p) => ({
      when: `Record the ${p.file} tool.`,
      replies: [
        ...(p.before ?? []).map((b, i) => ({ tool: { id: `toolu_before_${p.file}_${i}`, name: b.name, input: b.input } })),
        { tool: { id: `toolu_record_${p.file}`, name: p.tool, input: p.input } },
        { text: `Recorded ${p.file}.` },
      ],
    })),
  ];
  // The steering exchange: the turn's model reply is held until the input was steered in.
  turns.push(
    { when: STEER_PROMPT, replies: [{ text: 'Working on it.', holdUntil: 'steer' }, { text: 'Done.' }] },
    { when: STEER_TEXT, replies: [{ text: 'Taken into account.' }] },
  );
  // The compaction exchange: the summary the agent asks for (with or without tools offered),
  // and a reply whose usage fills the context so that the agent compacts by itself.
  const summary = { text: '<summary>\nThe notes were recorded.\n</summary>' };
  turns.push(
    { when: COMPACT_HISTORY_PROMPT, replies: [{ text: 'History recorded.' }] },
    { when: 'keep the notes', replies: [summary] },
    { when: 'keep the notes', side: true, replies: [summary] },
    { when: AUTO_FILL_PROMPT, replies: [{ text: 'Context filled.', usage: { input_tokens: 190000 } }] },
    { when: AUTO_AFTER_PROMPT, replies: [{ text: 'Compacted and answered.' }] },
    // 120 000 tokens written to a one-hour cache: above the idle compaction's minimum, below the
    // automatic compaction's threshold.
    { when: IDLE_FILL_PROMPT, replies: [{ text: 'Idle context filled.', usage: { input_tokens: 1000, cache_creation_input_tokens: 120000, cache_creation: { ephemeral_1h_input_tokens: 120000, ephemeral_5m_input_tokens: 0 } } }] },
    {
      when: BACKGROUND_PROMPT,
      replies: [
        { tool: { id: 'toolu_record_background', name: 'Bash', input: { command: 'sleep 1 && echo done > background.txt', description: 'Background command', run_in_background: true } } },
        { text: 'Started in the background.' },
      ],
    },
    { when: '<task-notification>', replies: [{ tool: { id: 'toolu_record_cycle_read', name: 'Read', input: { file_path: path.join(project, 'background.txt') } } }, { text: BACKGROUND_FOLLOW_UP }] },
    { when: RETRIED_PROMPT, replies: [{ error: { status: 529, message: 'Overloaded' }, errorTimes: 2, text: 'Answered after the retries.' }] },
    { when: OVERLOADED_PROMPT, replies: [{ error: { status: 529, message: 'Overloaded' } }] },
    { when: RATE_LIMITED_PROMPT, replies: [{ error: { status: 429, message: 'Rate limited', retryAfter: 0 } }] },
    // The agent's own compaction request names no prompt of ours.
    { when: 'summary', replies: [summary] },
    { when: 'summary', side: true, replies: [summary] },
  );
  await mock.post('/__turns', turns);

  const env = {
    ...process.env,
    HOME: home,
    CLAUDE_CODE_EXECUTABLE: claudeBin,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    CLAUDE_CODE_ATTRIBUTION_HEADER: '0',
    // A 200 000-token window for the automatic compaction, whatever the model's own.
    CLAUDE_CODE_AUTO_COMPACT_WINDOW: '200000',
    // The idle compaction a second after the last answer, from the lowest minimum it takes.
    CLAUDE_AGENT_ACP_IDLE_COMPACT_DELAY_MS: '1000',
    CLAUDE_CODE_IDLE_COMPACT_MIN_TOKENS: '100000',
    // Two retries of a failed model call instead of ten (minutes of back-off).
    CLAUDE_CODE_MAX_RETRIES: '2',
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
  };
  // Run as root, the native agent refuses the permission-bypass mode that the adapter offers
  // whenever IS_SANDBOX is set at all; without it the adapter leaves that mode out.
  delete env.IS_SANDBOX;
  const child = spawn(nodeBin, [adapter], { cwd: project, env, stdio: ['pipe', 'pipe', 'pipe'] });
  const client = new RawAcpClient(child, async (msg) => {
    if (msg.method === 'session/request_permission') {
      const options = msg.params.options ?? [];
      const allow = options.find((o) => o.kind === 'allow_once') ?? options.find((o) => o.kind?.startsWith('allow'));
      return { outcome: allow ? { outcome: 'selected', optionId: allow.optionId } : { outcome: 'cancelled' } };
    }
    throw new Error(`method not handled: ${msg.method}`);
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const substitutions = [];
  const scrub = (raw) => {
    let text = raw;
    for (const [from, to] of substitutions) text = text.split(from).join(to);
    return JSON.parse(text);
  };
  try {
    const init = await withTimeout(client.request('initialize', { protocolVersion: 1, clientCapabilities: CLIENT_CAPABILITIES }), 60_000, 'initialize');
    await client.request('authenticate', { methodId: 'gateway', _meta: { gateway: { baseUrl: mock.base, headers: { 'x-api-key': KEY } } } });
    const created = await withTimeout(
      client.request('session/new', {
        cwd: project,
        mcpServers: [{ name: 'echo', command: process.execPath, args: [path.join(here, 'mcp-echo-server.mjs')], env: [] }],
        _meta: { claudeCode: { options: { settingSources: ['project'], strictMcpConfig: true } } },
      }),
      60_000,
      'session/new',
    );
    const sessionId = created.result.sessionId;
    const newSession = async () => {
      const made = await withTimeout(client.request('session/new', { cwd: project, mcpServers: [] }), 60_000, 'session/new');
      substitutions.push([made.result.sessionId, 'SESSION2']);
      return made.result.sessionId;
    };
    // The agent starts in its "auto" mode, whose safety check needs the vendor's service: it
    // refuses most tools there without asking. Manual mode asks for each change, which is what
    // the permission fixtures are about.
    await client.request('session/set_mode', { sessionId, modeId: 'default' });
    substitutions.push([project, '/PROJECT'], [home, '/HOME'], [sessionId, 'SESSION']);
    // The canonical folders too, where the agent resolved a link in the temporary path.
    const realRoot = await import('node:fs').then((fs) => fs.realpathSync(root));
    if (realRoot !== root) substitutions.push([path.join(realRoot, 'project'), '/PROJECT'], [path.join(realRoot, 'home'), '/HOME']);

    await mkdir(path.join(out, 'tools'), { recursive: true });
    if (!only) {
      await writeFile(path.join(out, 'initialize.json'), `${JSON.stringify(scrub(init.raw).result, null, 2)}\n`);
      await writeFile(path.join(out, 'new-session.json'), `${JSON.stringify(scrub(created.raw).result, null, 2)}\n`);
    }

    for (const plan of plans) {
      const prompt = `Record the ${plan.file} tool.`;
      const toolId = `toolu_record_${plan.file}`;
      const startN = client.notifications.length;
      const startR = client.requests.length;
      const answer = await withTimeout(
        client.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: prompt }] }),
        TURN_TIMEOUT_MS,
        `the prompt for ${plan.file}`,
      ).catch((e) => ({ result: { stopReason: `error ${e.message}` } }));
      const updates = client.notifications
        .slice(startN)
        .filter((n) => n.msg.method === 'session/update' && n.msg.params?.update?.toolCallId === toolId)
        .map((n) => scrub(n.raw).params);
      const permissions = client.requests
        .slice(startR)
        .filter((r) => r.msg.method === 'session/request_permission' && r.msg.params?.toolCall?.toolCallId === toolId)
        .map((r) => scrub(r.raw).params);
      if (updates.length === 0) {
        log(`${plan.file}: no update named ${toolId} (stop reason ${answer.result?.stopReason})`);
        const kinds = client.notifications.slice(startN).map((n) => n.msg.params?.update?.sessionUpdate + ':' + (n.msg.params?.update?.toolCallId ?? ''));
        log(`  updates seen: ${kinds.join(' ')}`);
      }
      const fixture = { tool: plan.tool, prompt, updates, permission: permissions[0] ?? null };
      await writeFile(path.join(out, 'tools', `${plan.file}.json`), `${JSON.stringify(fixture, null, 2)}\n`);
      log(`${plan.file}: ${updates.length} updates, permission ${permissions.length ? 'asked' : 'not asked'}, stop ${answer.result?.stopReason}`);
    }

    if (!only || only.includes('steering')) await recordSteering(client, mock, sessionId, scrub, out);
    if (!only || only.includes('compaction')) await recordCompaction(client, sessionId, scrub, out);
    if (!only || only.includes('idle-compaction')) await recordIdleCompaction(client, sessionId, newSession, scrub, out);
    if (!only || only.includes('background')) await recordBackgroundCycle(client, mock, sessionId, scrub, out);
    if (!only || only.includes('failures')) await recordFailures(client, sessionId, scrub, out);

    // What reached the mock: every request carried the key.
    const seen = await mock.requests();
    const unkeyed = seen.filter((r) => r.headers['x-api-key'] !== KEY);
    log(`the mock saw ${seen.length} requests (${[...new Set(seen.map((r) => `${r.method} ${r.path}`))].join(', ')}); without the key: ${unkeyed.length}`);
  } catch (e) {
    log(`agent stderr:\n${client.stderr}`);
    throw e;
  } finally {
    if (args.includes('--dump-requests')) await writeFile(path.join(os.tmpdir(), 'corvane-record-requests.json'), JSON.stringify(await mock.requests(), null, 1));
    child.stdin.end();
    const ended = await withTimeout(exited, 10_000, 'agent exit').catch(() => null);
    if (!ended) child.kill('SIGKILL');
    mock.stop();
    await rm(root, { recursive: true, force: true });
  }
}

await main().catch((e) => {
  log(`record-installed-agent: ${e.stack ?? e}`);
  process.exit(1);
});
