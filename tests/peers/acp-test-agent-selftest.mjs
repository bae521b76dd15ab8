// Self-test of the ACP test agent: a scripted client on the same official SDK starts the agent
// as a child process for each scenario and checks what it does. Exits 0 when every check
// passes, 1 (with the failed checks on standard output) otherwise.
//
//   node acp-test-agent-selftest.mjs
import { client, methods, ndJsonStream } from '@agentclientprotocol/sdk';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable, Writable } from 'node:stream';

const here = new URL('.', import.meta.url).pathname;
const dir = mkdtempSync(join(tmpdir(), 'acp-agent-selftest-'));
let scenarioNo = 0;

// Starts the agent with `scenario`; `answers` maps request methods to the client's handlers.
function start(scenario, answers = {}) {
  const file = join(dir, `scenario-${++scenarioNo}.json`);
  const record = join(dir, `record-${scenarioNo}.jsonl`);
  writeFileSync(file, JSON.stringify(scenario));
  const child = spawn(process.execPath, [join(here, 'acp-test-agent.mjs'), '--scenario', file, '--record', record], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const updates = [];
  const requests = [];
  let app = client({ name: 'selftest' }).onNotification(methods.client.session.update, async ({ params }) => {
    updates.push(params);
  });
  app = app.onRequest(methods.client.session.requestPermission, async ({ params }) => {
    requests.push(params);
    return answers.permission ? answers.permission(params) : { outcome: { outcome: 'cancelled' } };
  });
  app = app.onRequest('_corvane/host_action', (p) => p, async ({ params }) => {
    requests.push(params);
    return { version: 1, requestId: 'r1', action: params.action, status: 'displayed', message: null, details: null };
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const connection = app.connect(ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
  const recorded = () =>
    readFileSync(record, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  const stop = () => {
    child.stdin.end();
    return exited;
  };
  return { agent: connection.agent, updates, requests, exited, recorded, stop, child };
}

const texts = (updates) =>
  updates.filter((u) => u.update.sessionUpdate === 'agent_message_chunk').map((u) => u.update.content.text);

async function init(a, extra = {}) {
  return a.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {}, ...extra });
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check('default prompt streams ok and ends the turn', async () => {
  const t = start({});
  const i = await init(t.agent);
  assert.equal(i.protocolVersion, 1);
  const s = await t.agent.request(methods.agent.session.new, { cwd: '/', mcpServers: [] });
  assert.equal(s.sessionId, 'test-session-1');
  const r = await t.agent.request(methods.agent.session.prompt, { sessionId: s.sessionId, prompt: [] });
  assert.equal(r.stopReason, 'end_turn');
  assert.deepEqual(texts(t.updates), ['ok']);
  assert.equal((await t.stop()).code, 0);
  assert.deepEqual(t.recorded().map((m) => m.method), ['initialize', 'session/new', 'session/prompt']);
});

check('chunks, thought, tool call, diff, plan, usage, model and meta keys', async () => {
  const t = start({
    prompts: [
      [
        { chunks: ['a', 'b', 'c'], delayMs: 5 },
        { thought: 'thinking' },
        { toolCall: { toolCallId: 't1', title: 'Edit x', kind: 'edit', status: 'pending' } },
        { diff: { toolCallId: 't1', path: '/p/x', oldText: 'old', newText: 'new', status: 'completed' } },
        { plan: [{ content: 'step', priority: 'high', status: 'pending' }] },
        { usage: { used: 10, size: 100 } },
        { model: 'opus' },
        { inputAck: 'in-1' },
        { text: 'traced', trace: { v: 1, turnId: 'T', turnNo: 1, stepNo: 2 } },
        { result: { stopReason: 'max_tokens', _meta: { corvaneSteering: { v: 1, inputId: 'in-1', kind: 'final' } } } },
      ],
    ],
  });
  await init(t.agent);
  const r = await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.equal(r.stopReason, 'max_tokens');
  const kinds = t.updates.map((u) => u.update.sessionUpdate);
  assert.deepEqual(kinds, [
    'agent_message_chunk', 'agent_message_chunk', 'agent_message_chunk', 'agent_thought_chunk', 'tool_call',
    'tool_call_update', 'plan', 'usage_update', 'config_option_update', 'agent_message_chunk', 'agent_message_chunk',
  ]);
  assert.deepEqual(t.updates[5].update.content[0], { type: 'diff', path: '/p/x', oldText: 'old', newText: 'new' });
  assert.equal(t.updates[8].update.configOptions[0].currentValue, 'opus');
  assert.deepEqual(t.updates[9]._meta, { corvaneInputAck: { v: 1, id: 'in-1' } });
  assert.equal(t.updates[10]._meta.corvaneTrace.turnId, 'T');
  await t.stop();
});

check('permission branches allow, reject and cancel', async () => {
  const branches = (tag) => ({
    permission: {
      allow: [{ text: `${tag} allowed` }],
      reject: [{ text: `${tag} rejected` }],
      cancel: [{ text: `${tag} cancelled` }],
    },
  });
  const answers = [
    { outcome: { outcome: 'selected', optionId: 'allow' } },
    { outcome: { outcome: 'selected', optionId: 'reject' } },
    { outcome: { outcome: 'cancelled' } },
  ];
  let n = 0;
  const t = start({ prompts: [[branches('p1')], [branches('p2')], [branches('p3')]] }, { permission: () => answers[n++] });
  await init(t.agent);
  for (let i = 0; i < 3; ++i)
    await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.deepEqual(texts(t.updates), ['p1 allowed', 'p2 rejected', 'p3 cancelled']);
  assert.equal(t.requests.length, 3);
  await t.stop();
  const answered = t.recorded().filter((m) => m.result && m.result.outcome);
  assert.deepEqual(answered.map((m) => m.result), answers);
});

check('a question carries the corvaneQuestion marker and gets the answers back', async () => {
  const t = start(
    { prompts: [[{ question: { report: true, answered: [{ text: 'thanks' }] } }]] },
    { permission: () => ({ outcome: { outcome: 'selected', optionId: 'answer' }, _meta: { corvaneQuestionAnswers: { 'Continue?': 'yes' } } }) },
  );
  await init(t.agent);
  await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.deepEqual(t.requests[0].toolCall._meta, { corvaneQuestion: 1 });
  assert.deepEqual(t.requests[0].options.map((o) => o.optionId), ['answer', 'reject']);
  const said = texts(t.updates);
  assert.match(said[0], /^question: .*corvaneQuestionAnswers/);
  assert.equal(said[1], 'thanks');
  await t.stop();
});

check('parallel requests wait together; repeat and request send one after another', async () => {
  let pending = 0;
  let most = 0;
  const t = start(
    {
      prompts: [
        [{ parallel: [[{ permission: { allow: [{ text: 'a' }] } }], [{ question: { answered: [{ text: 'q' }] } }]] }],
        [{ permission: { repeat: 3 } }, { request: { method: 'x/echo', times: 2 } }],
      ],
    },
    {
      permission: async (params) => {
        most = Math.max(most, ++pending);
        await new Promise((r) => setTimeout(r, 50));
        --pending;
        const id = params.options[0].optionId;
        return { outcome: { outcome: 'selected', optionId: id } };
      },
    },
  );
  await init(t.agent);
  await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.equal(most, 2, 'both requests were open at once');
  assert.deepEqual(texts(t.updates).sort(), ['a', 'q']);
  await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.equal(t.requests.length, 5);
  const echoes = t.recorded().filter((m) => m.error && m.error.code === -32601);
  assert.equal(echoes.length, 2, 'the unknown method was answered twice');
  await t.stop();
});

check('host action request and session/load replay', async () => {
  const replay = [1, 2, 3].map((i) => ({ sessionUpdate: 'user_message_chunk', content: { type: 'text', text: `h${i}` } }));
  const t = start({ loadSession: { replay, gapMs: 2 }, prompts: [[{ hostAction: { action: 'open_file', arguments: { path: 'a.md' } } }]] });
  await init(t.agent);
  await t.agent.request(methods.agent.session.load, { sessionId: 'old', cwd: '/', mcpServers: [] });
  assert.equal(t.updates.length, 3);
  await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.deepEqual(t.requests[0], { version: 1, action: 'open_file', arguments: { path: 'a.md' } });
  await t.stop();
});

check('set_config_option, authenticate, close and the extension requests', async () => {
  const t = start({
    setConfigOption: [[{ fail: { code: -32000, message: 'no such model' } }], []],
    authenticate: { fail: { code: -32000, message: 'bad key' } },
    inspectContext: { result: { model: 'm', providerCapacity: 1 } },
  });
  await init(t.agent);
  await assert.rejects(
    t.agent.request(methods.agent.session.setConfigOption, { sessionId: 's', configId: 'model', value: 'x' }),
    /no such model/,
  );
  const ok = await t.agent.request(methods.agent.session.setConfigOption, { sessionId: 's', configId: 'model', value: 'opus' });
  assert.equal(ok.configOptions[0].currentValue, 'opus');
  await assert.rejects(t.agent.request(methods.agent.authenticate, { methodId: 'gateway' }), /bad key/);
  await t.agent.request(methods.agent.session.close, { sessionId: 's' });
  assert.deepEqual(await t.agent.request('corvane/inspect_context', { sessionId: 's' }), { model: 'm', providerCapacity: 1 });
  assert.deepEqual(await t.agent.request('corvane/check_context_capacity', { sessionId: 's', capacity: 5 }), {});
  await t.stop();
});

check('inspect_context answers per model, each model counting its own calls', async () => {
  const option = (current) => ({ id: 'model', name: 'Model', type: 'select', currentValue: current, options: [{ value: 'big', name: 'big' }, { value: 'small', name: 'small' }] });
  const t = start({
    newSession: { result: { sessionId: 'test-session-1', configOptions: [option('big')] } },
    inspectContext: { result: { model: 'other' } },
    inspectContextByModel: { big: [[{ result: { model: 'big', n: 1 } }], [{ result: { model: 'big', n: 2 } }]], small: { result: { model: 'small' } } },
  });
  await init(t.agent);
  const inspect = () => t.agent.request('corvane/inspect_context', { sessionId: 'test-session-1' });
  // Before any session: no model, the plain answer.
  assert.deepEqual(await inspect(), { model: 'other' });
  await t.agent.request(methods.agent.session.new, { cwd: dir, mcpServers: [] });
  assert.deepEqual(await inspect(), { model: 'big', n: 1 });
  await t.agent.request(methods.agent.session.setConfigOption, { sessionId: 'test-session-1', configId: 'model', value: 'small' });
  assert.deepEqual(await inspect(), { model: 'small' });
  await t.agent.request(methods.agent.session.setConfigOption, { sessionId: 'test-session-1', configId: 'model', value: 'big' });
  assert.deepEqual(await inspect(), { model: 'big', n: 2 });
  await t.agent.request(methods.agent.session.setConfigOption, { sessionId: 'test-session-1', configId: 'model', value: 'opus' });
  assert.deepEqual(await inspect(), { model: 'other' });
  await t.stop();
});

check('a held turn ends with a cancel, or goes on when its file appears', async () => {
  const flag = join(dir, 'go');
  const t = start({ prompts: [[{ hold: {} }], [{ hold: { file: flag } }, { text: 'went on' }]] });
  await init(t.agent);
  const first = t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  setTimeout(() => t.agent.notify(methods.agent.session.cancel, { sessionId: 'test-session-1' }), 30);
  assert.equal((await first).stopReason, 'cancelled');
  const second = t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  setTimeout(() => writeFileSync(flag, ''), 30);
  assert.equal((await second).stopReason, 'end_turn');
  assert.deepEqual(texts(t.updates), ['went on']);
  await t.stop();
});

check('writeFile writes below the session folder and refuses a path that leaves it', async () => {
  const folder = mkdtempSync(join(dir, 'cwd-'));
  const t = start({
    prompts: [
      [{ writeFile: { path: 'sub/a.txt', content: '你好\n' } }, { text: 'written' }],
      [{ writeFile: { path: '../outside.txt', content: 'x' } }],
      [{ writeFile: { path: '/tmp/abs.txt', content: 'x' } }],
    ],
  });
  await init(t.agent);
  await t.agent.request(methods.agent.session.new, { cwd: folder, mcpServers: [] });
  const ok = await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] });
  assert.equal(ok.stopReason, 'end_turn');
  assert.equal(readFileSync(join(folder, 'sub', 'a.txt'), 'utf8'), '你好\n');
  for (const _ of [1, 2])
    await assert.rejects(t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] }), /outside the session folder/);
  assert.equal(existsSync(join(dir, 'outside.txt')), false);
  await t.stop();
});

check('a crash mid-turn ends the process by a signal', async () => {
  const t = start({ prompts: [[{ text: 'before' }, { crash: true }]] });
  await init(t.agent);
  const r = t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] }).catch((e) => e);
  const ended = await t.exited;
  assert.equal(ended.signal, 'SIGKILL');
  await r;
});

check('a hang outlives the end of its input until it is killed', async () => {
  const t = start({ prompts: [[{ hang: true }]] });
  await init(t.agent);
  void t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] }).catch(() => {});
  await new Promise((r) => setTimeout(r, 50));
  t.child.stdin.end();
  const early = await Promise.race([t.exited, new Promise((r) => setTimeout(() => r('alive'), 300))]);
  assert.equal(early, 'alive');
  t.child.kill('SIGKILL');
  assert.equal((await t.exited).signal, 'SIGKILL');
});

check('malformed output is written as it stands', async () => {
  const t = start({ prompts: [[{ garbage: 'not json' }]] });
  const lines = [];
  t.child.stdout.on('data', (d) => lines.push(...d.toString().split('\n').filter(Boolean)));
  await init(t.agent);
  await t.agent.request(methods.agent.session.prompt, { sessionId: 'test-session-1', prompt: [] }).catch(() => {});
  assert.ok(lines.includes('not json'), lines.join('|'));
  await t.stop();
});

let failed = 0;
for (const { name, fn } of checks) {
  try {
    await Promise.race([fn(), new Promise((_, reject) => setTimeout(() => reject(new Error('timed out')), 10000))]);
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAILED - ${name}: ${e.stack ?? e}`);
  }
}
rmSync(dir, { recursive: true, force: true });
console.log(`${checks.length - failed}/${checks.length} passed`);
process.exit(failed ? 1 : 0);
