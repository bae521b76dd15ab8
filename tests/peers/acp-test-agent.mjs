// The ACP test agent: a real agent on the official SDK (@agentclientprotocol/sdk), driven by a
// JSON scenario, for the transport and every later agent-facing test.
//
//   node acp-test-agent.mjs [--scenario FILE] [--record FILE]
//
// --record appends every raw line received on standard input to FILE, exactly as received,
// before the SDK parses it (its schema checks may drop fields a test wants to see).
// The scenario (all keys optional; see README.md for the keys and the action list):
//   {"onStart": [ACTION...],                  run before the connection is served
//    "initialize": {"result": {...}} | {"fail": {"code": N, "message": "..."}} | {"stall": true},
//    "sessionId": "test-session-1",
//    "prompts": [[ACTION...], ...],           one list per session/prompt, in order; a prompt
//                                             beyond the list answers "ok" and end_turn
//    "onStdinEnd": {"exit": 0}}               what to do when standard input ends
import { agent, methods, ndJsonStream, RequestError, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { appendFileSync, existsSync, readFileSync, writeSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { spawn } from 'node:child_process';

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const scenarioPath = argValue('--scenario');
const recordPath = argValue('--record');
const scenario = scenarioPath ? JSON.parse(readFileSync(scenarioPath, 'utf8')) : {};
const sessionId = scenario.sessionId ?? 'test-session-1';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function writeStderrBytes(total, crlf) {
  const eol = crlf ? '\r\n' : '\n';
  let written = 0;
  let n = 0;
  const chunks = [];
  while (written < total) {
    const line = `stderr line ${String(n++).padStart(8, '0')} ${'x'.repeat(80)}${eol}`;
    chunks.push(line);
    written += Buffer.byteLength(line);
  }
  // Synchronous, so the bytes are in the pipe before any later action (an exit) runs.
  writeStderrSync(chunks.join(''));
}

function writeStderrSync(text) {
  let off = 0;
  const buf = Buffer.from(text);
  while (off < buf.length) {
    try {
      off += writeSync(2, buf, off, buf.length - off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

// ---- SDK diagnostic lines and line floods on standard error ---------------------------------
// The agent's SDK reports on its own logging with marked lines; Corvane must take them out of
// the plain stderr stream. `sdkDiagnostic` writes one marked line: the marker, then `payload`
// as given or `envelope` as JSON, padded with blanks to `padTo` bytes (a payload of an exact
// size). `stderrLines` writes `count` numbered lines "<prefix> <n>" in one synchronous write
// (throughput and rotation tests count them).

const SDK_MARKER = 'CORVANE_SDK_DIAGNOSTIC ';

function writeSdkDiagnostic(spec) {
  let payload = spec.payload !== undefined ? String(spec.payload) : JSON.stringify(spec.envelope ?? {});
  const pad = (spec.padTo ?? 0) - Buffer.byteLength(payload);
  if (pad > 0) payload += ' '.repeat(pad);
  writeStderrSync(`${SDK_MARKER}${payload}\n`);
}

function writeStderrLines(spec) {
  const prefix = spec.prefix ?? 'stderr line';
  const lines = [];
  for (let i = 0; i < (spec.count ?? 0); i++) lines.push(`${prefix} ${String(i).padStart(8, '0')}\n`);
  writeStderrSync(lines.join(''));
}

// ---- standard output: the SDK's messages and raw lines, in the order they were made ----------

let stdoutChain = Promise.resolve();
function writeStdout(text) {
  const done = stdoutChain.then(
    () => new Promise((resolve, reject) => process.stdout.write(text, (e) => (e ? reject(e) : resolve()))),
  );
  stdoutChain = done.catch(() => {});
  return done;
}
const stdoutStream = new WritableStream({ write: (chunk) => writeStdout(chunk) });

// ---- what the client sent that actions wait for ----------------------------------------------

const cancels = { count: 0, waiters: [] };
function onCancel() {
  cancels.count += 1;
  for (const w of cancels.waiters.splice(0)) w();
}
const cancelArrived = () => new Promise((resolve) => cancels.waiters.push(resolve));
let ignoreStdinEnd = false;

// ---- notifications ---------------------------------------------------------------------------

// ---- session queue: acknowledging the prompt's own input ------------------------------------
// `"ackInput": true` on an action acknowledges the input id Corvane put in the current prompt's
// `_meta.corvaneInput` (queued turns are delivered only to an agent that confirms them).
let promptInputId;

// The notification `_meta` an action asks for: "meta" as given, plus the named Corvane keys.
function notificationMeta(action) {
  const meta = { ...(action.meta ?? {}) };
  if (action.ackInput === true && promptInputId !== undefined) meta.corvaneInputAck = { v: 1, id: promptInputId };
  if (action.inputAck !== undefined)
    meta.corvaneInputAck = typeof action.inputAck === 'string' ? { v: 1, id: action.inputAck } : action.inputAck;
  if (action.background !== undefined) meta.corvaneBackground = action.background;
  if (action.compaction !== undefined) meta.corvaneCompaction = action.compaction;
  if (action.trace !== undefined) meta.corvaneTrace = action.trace;
  return Object.keys(meta).length ? meta : undefined;
}

async function sendUpdate(client, update, meta) {
  const params = { sessionId, update };
  if (meta) params._meta = meta;
  await client.notify(methods.client.session.update, params);
}

const textUpdate = (kind, text) => ({ sessionUpdate: kind, content: { type: 'text', text } });

// The session/update notifications of one action, in a fixed order; `meta` goes on the first.
async function runUpdates(action, client) {
  let meta = notificationMeta(action);
  const send = async (update) => {
    await sendUpdate(client, update, meta);
    meta = undefined;
  };
  if (action.chunks) {
    for (const [i, chunk] of action.chunks.entries()) {
      if (i && action.delayMs) await sleep(action.delayMs);
      await send(textUpdate('agent_message_chunk', chunk));
    }
  }
  if (action.stamped) {
    // Each chunk's text is the wall-clock time it was handed to the SDK, in microseconds, so a
    // reader on the same machine measures how long the chunk took to reach it.
    for (let i = 0; i < action.stamped; ++i) {
      if (i && action.delayMs) await sleep(action.delayMs);
      const us = Math.round((performance.timeOrigin + performance.now()) * 1000);
      await send(textUpdate('agent_message_chunk', String(us)));
    }
  }
  if (action.thought !== undefined) await send(textUpdate('agent_thought_chunk', action.thought));
  if (action.toolCall) await send({ sessionUpdate: 'tool_call', ...action.toolCall });
  if (action.toolUpdate) await send({ sessionUpdate: 'tool_call_update', ...action.toolUpdate });
  // Tool results of a size no scenario file should hold.
  if (action.largeToolText) {
    const { bytes, line, blocks = [], ...fields } = action.largeToolText;
    const text = line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes);
    await send({
      sessionUpdate: 'tool_call_update',
      ...fields,
      content: [...blocks, { type: 'content', content: { type: 'text', text } }],
    });
  }
  if (action.diff) {
    const { toolCallId, status, ...diff } = action.diff;
    await send({
      sessionUpdate: 'tool_call_update',
      toolCallId,
      ...(status ? { status } : {}),
      content: [{ type: 'diff', ...diff }],
    });
  }
  // ---- legacy questions: a question asked through an ordinary tool call ----
  // Shaped as the installed agent reports an MCP tool: the call first with an empty input,
  // then its input, then the call completed (the agent gets no answer inside the turn).
  if (action.legacyQuestion) {
    const q = action.legacyQuestion;
    const toolCallId = q.callId ?? 'legacy-1';
    const title = q.title ?? 'question';
    const input = { question: q.question ?? 'Which one?' };
    if (q.options !== undefined) input.options = q.options;
    await send({ sessionUpdate: 'tool_call', toolCallId, title, kind: 'other', status: 'pending', rawInput: {} });
    await send({ sessionUpdate: 'tool_call_update', toolCallId, rawInput: input });
    await send({ sessionUpdate: 'tool_call_update', toolCallId, status: 'completed' });
  }
  if (action.plan) await send({ sessionUpdate: 'plan', entries: action.plan });
  if (action.usage) await send({ sessionUpdate: 'usage_update', ...action.usage });
  if (action.model !== undefined)
    await send({
      sessionUpdate: 'config_option_update',
      configOptions: [modelOption(action.model)],
    });
  if (action.mode !== undefined) await send({ sessionUpdate: 'current_mode_update', currentModeId: action.mode });
  // Keys of the notification `_meta` alone still make one notification.
  if (meta) await send(textUpdate('agent_message_chunk', action.metaText ?? ''));
}

function modelOption(current) {
  const models = scenario.models ?? ['default', 'sonnet', 'opus'];
  return {
    id: 'model',
    name: 'Model',
    category: 'model',
    type: 'select',
    currentValue: current,
    options: models.map((m) => ({ value: m, name: m })),
  };
}

// ---- requests to the client ------------------------------------------------------------------

const defaultPermissionOptions = [
  { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
  { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
];

// Which branch the client's permission answer takes: "allow", "reject" or "cancel".
function permissionBranch(answer, options) {
  const outcome = answer?.outcome;
  if (!outcome || outcome.outcome !== 'selected') return 'cancel';
  const option = options.find((o) => o.optionId === outcome.optionId);
  return option && option.kind.startsWith('allow') ? 'allow' : 'reject';
}

async function report(client, action, label, value) {
  if (action.report) await sendUpdate(client, textUpdate('agent_message_chunk', `${label}: ${JSON.stringify(value)}`));
}

async function askPermission(step, client) {
  const options = step.options ?? defaultPermissionOptions;
  const answer = await client.request(methods.client.session.requestPermission, {
    sessionId,
    toolCall: step.toolCall ?? { toolCallId: 'call-1', title: 'Write file', kind: 'edit', status: 'pending' },
    options,
  });
  await report(client, step, 'permission', answer);
  const branch = permissionBranch(answer, options);
  return runAll(step[branch], client);
}

// A question in the form the client recognises: the tool call's `_meta` corvaneQuestion = 1
// (or the title "AskUserQuestion" when "byTitle" is set); answers come back in the response's
// `_meta` corvaneQuestionAnswers.
async function askQuestion(step, client) {
  const toolCall = {
    toolCallId: step.toolCallId ?? 'question-1',
    title: step.byTitle ? 'AskUserQuestion' : step.title ?? 'Question',
    kind: 'other',
    status: 'pending',
    rawInput: { questions: step.questions ?? [{ question: 'Continue?', options: ['yes', 'no'] }] },
  };
  if (!step.byTitle) toolCall._meta = { corvaneQuestion: 1 };
  const options = [
    { optionId: 'answer', name: 'Answer', kind: 'allow_once' },
    { optionId: 'reject', name: 'Decline', kind: 'reject_once' },
  ];
  const answer = await client.request(methods.client.session.requestPermission, { sessionId, toolCall, options });
  await report(client, step, 'question', answer);
  const outcome = answer?.outcome;
  const branch =
    !outcome || outcome.outcome !== 'selected' ? 'cancelled' : outcome.optionId === 'answer' ? 'answered' : 'declined';
  return runAll(step[branch], client);
}

async function hostAction(step, client) {
  const result = await client.request('_corvane/host_action', {
    version: step.version ?? 1,
    action: step.action ?? 'open_file',
    arguments: step.arguments ?? { path: 'README.md' },
  });
  await report(client, step, 'hostAction', result);
  return runAll(step.then, client);
}

// ---- holding a turn open ----------------------------------------------------------------------

// Waits until `file` exists (then the list goes on) or a session/cancel arrives (then the prompt
// is answered "cancelled"); without a file only the cancel ends the wait.
async function hold(step) {
  const seen = cancels.count;
  const cancelled = cancelArrived().then(() => 'cancel');
  const fileSeen = step.file
    ? (async () => {
        while (!existsSync(step.file)) {
          if (cancels.count !== seen) return 'cancel';
          await sleep(10);
        }
        return 'file';
      })()
    : new Promise(() => {});
  return Promise.race([cancelled, fileSeen]);
}

// ---- files in the session's folder ------------------------------------------------------------

// The cwd of the last session/new or session/load: where `writeFile` writes, as an agent that
// edits the project would.
let sessionCwd = null;

function noteSessionCwd(params) {
  if (typeof params?.cwd === 'string' && params.cwd !== '') sessionCwd = params.cwd;
}

// Writes {path, content} with `path` relative to the session's folder; a path that leaves it
// fails the prompt instead of writing anywhere else.
async function writeSessionFile(spec) {
  if (!sessionCwd) throw new RequestError(-32000, 'writeFile: no session folder yet');
  const target = path.resolve(sessionCwd, String(spec.path));
  const inside = path.relative(sessionCwd, target);
  if (path.isAbsolute(String(spec.path)) || inside === '' || inside.startsWith('..'))
    throw new RequestError(-32000, `writeFile: ${spec.path} is outside the session folder`);
  await mkdir(path.dirname(target), { recursive: true });
  await writeFile(target, String(spec.content ?? ''));
}

// ---- steering: prompts and steering requests the actions wait for and name --------------------
// Every session/prompt and every `_session/steering` request is kept, numbered from 1 in order of
// arrival. `"awaitPrompt": N` / `"awaitSteer": N` / `"awaitCancels": N` wait until that many
// prompts, steering requests or session/cancel notifications have arrived, then the action goes on. Strings of an
// action of the form "$prompt[N].inputId" (the `_meta.corvaneInput.id` of prompt N) or
// "$steer[N].text" (the first text block of steering request N) are replaced before it runs.
// A `_session/steering` request is answered as the installed agent answers it: "injected" while a
// prompt runs, else {"outcome": "promptRequired", "reason": "noRunningTurn"}; the scenario's
// "sessionSteering" (per call, like "inspectContext") decides instead when given.

const arrivals = { prompt: [], steer: [], waiters: [] };
let promptsRunning = 0;
function arrived(kind, params) {
  arrivals[kind].push(params ?? {});
  for (const w of arrivals.waiters.splice(0)) w();
}
async function awaitArrival(kind, n) {
  while (arrivals[kind].length < n) await new Promise((resolve) => arrivals.waiters.push(resolve));
}
// ---- compaction: notices naming the operation of a "/compact" prompt ------------------------
// "$prompt[N].compactionOperationId" is the `_meta.corvaneCompaction.operationId` Corvane put in
// prompt N (its native compaction request), so a scenario's `"compaction"` notices (sent under
// `_meta.corvaneCompaction`, with `"trace"` as `_meta.corvaneTrace`) can report that operation.
// "$prompt[N].corvaneTrace" is the `_meta.corvaneTrace` object of prompt N, so an automatic
// notice inside that turn can name the turn (its run) as the agent's trace does.
function compactionTemplate(value) {
  const m = /^\$prompt\[(\d+)\]\.(compactionOperationId|corvaneTrace)$/.exec(value);
  if (!m) return undefined;
  const params = arrivals.prompt[Number(m[1]) - 1];
  if (!params) throw new RequestError(-32000, `${value}: not arrived yet`);
  return m[2] === 'corvaneTrace' ? params._meta?.corvaneTrace : params._meta?.corvaneCompaction?.operationId;
}

function templated(value) {
  if (typeof value === 'string') {
    const compaction = compactionTemplate(value);
    if (compaction !== undefined) return compaction;
    const m = /^\$(prompt|steer)\[(\d+)\]\.(inputId|text)$/.exec(value);
    if (!m) return value;
    const params = arrivals[m[1]][Number(m[2]) - 1];
    if (!params) throw new RequestError(-32000, `${value}: not arrived yet`);
    return m[3] === 'inputId' ? params._meta?.corvaneInput?.id : params.prompt?.[0]?.text;
  }
  if (Array.isArray(value)) return value.map(templated);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, templated(v)]));
  return value;
}

// ---- actions -----------------------------------------------------------------------------------

// Runs one action; returns {answer} or {error} when it decides the request's outcome.
async function run(action, client) {
  if (action.awaitPrompt) await awaitArrival('prompt', action.awaitPrompt);
  if (action.awaitSteer) await awaitArrival('steer', action.awaitSteer);
  while (action.awaitCancels && cancels.count < action.awaitCancels) await cancelArrived();
  action = templated(action);
  // A test holds an answer for as long as it needs and lets it go by writing the file.
  while (action.awaitFile && !existsSync(action.awaitFile)) await sleep(10);
  if (action.sleepMs) await sleep(action.sleepMs);
  if (action.stderr !== undefined) process.stderr.write(`${action.stderr}\n`);
  if (action.stderrBytes) writeStderrBytes(action.stderrBytes, action.crlf);
  if (action.sdkDiagnostic) writeSdkDiagnostic(action.sdkDiagnostic);
  if (action.stderrLines) writeStderrLines(action.stderrLines);
  if (action.forkGrandchild) {
    // Stays in our process group; a transport that ends the group must end it too.
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
      stdio: 'ignore',
    });
    process.stderr.write(`GRANDCHILD ${child.pid}\n`);
    child.unref();
  }
  if (action.forkDetached) {
    // Leaves our session and process group (setsid), as a daemonising server does.
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
      stdio: 'ignore',
      detached: true,
    });
    process.stderr.write(`DETACHED ${child.pid}\n`);
    child.unref();
  }
  if (action.writeFile) await writeSessionFile(action.writeFile);
  if (action.text !== undefined && client)
    await sendUpdate(client, textUpdate('agent_message_chunk', action.text), notificationMeta(action));
  if (action.update && client) await sendUpdate(client, action.update, notificationMeta(action));
  if (client && action.text === undefined && !action.update) await runUpdates(action, client);
  const decided = await runProtocolActions(action, client);
  if (decided) return decided;
  if (action.exit !== undefined) process.exit(action.exit);
  if (action.stall) await new Promise(() => {});
  if (action.fail) return { error: new RequestError(action.fail.code ?? -32000, action.fail.message ?? 'failed', action.fail.data) };
  if (action.stopReason) return { answer: { stopReason: action.stopReason } };
  if (action.result !== undefined) return { answer: action.result };
  return {};
}

// The actions that talk to the client or misbehave; {answer}/{error} when one decides.
async function runProtocolActions(action, client) {
  if (action.garbage !== undefined) await writeStdout(`${action.garbage}\n`);
  if (action.raw !== undefined)
    await writeStdout(`${typeof action.raw === 'string' ? action.raw : JSON.stringify(action.raw)}\n`);
  if (action.permission && client) {
    for (let i = 1; i < (action.permission.repeat ?? 1); ++i) await askPermission(action.permission, client);
    const r = await askPermission(action.permission, client);
    if (r) return { answer: r };
  }
  if (action.request && client) {
    // A request of any method, `times` times one after another; answers and errors are ignored.
    for (let i = 0; i < (action.request.times ?? 1); ++i) {
      try {
        await client.request(action.request.method, action.request.params ?? {});
      } catch {}
    }
  }
  if (action.question && client) {
    const r = await askQuestion(action.question, client);
    if (r) return { answer: r };
  }
  if (action.hostAction && client) {
    const r = await hostAction(action.hostAction, client);
    if (r) return { answer: r };
  }
  // Work of the agent's own that outlives the prompt's answer (a cycle between prompts).
  if (action.detach && client) void runAll(action.detach, client).catch(() => {});
  if (action.parallel && client) {
    // Each list runs at once beside the others (requests that wait for the client together);
    // the first answer one of them gives, in list order, answers the prompt.
    const results = await Promise.all(action.parallel.map((list) => runAll(list, client)));
    const r = results.find((x) => x !== undefined);
    if (r) return { answer: r };
  }
  if (action.hold) {
    if ((await hold(action.hold)) === 'cancel') return { answer: { stopReason: 'cancelled' } };
  }
  if (action.awaitCancel) {
    await cancelArrived();
    return { answer: { stopReason: 'cancelled' } };
  }
  if (action.crash) process.kill(process.pid, action.crash === true ? 'SIGKILL' : action.crash);
  if (action.stopReading) {
    // Takes no more of its input: once the pipe is full, the client's writes wait.
    ignoreStdinEnd = true;
    process.stdin.pause();
  }
  // A slow agent: a polite end of its process group leaves it running; only a kill ends it.
  if (action.ignoreTerm) process.on('SIGTERM', () => {});
  if (action.hang) {
    // Answers nothing more and ignores the end of its input; only a kill ends it (the timer
    // keeps Node running once the connection has closed).
    ignoreStdinEnd = true;
    setInterval(() => {}, 1 << 30);
    await new Promise(() => {});
  }
  return undefined;
}

async function runAll(actions, client) {
  for (const a of actions ?? []) {
    const r = await run(a, client);
    if (r.error) throw r.error;
    if (r.answer) return r.answer;
  }
  return undefined;
}

// Standard input with every raw line recorded before the SDK sees it.
function recordedStdin() {
  let pending = '';
  return new ReadableStream({
    start(controller) {
      process.stdin.on('data', (chunk) => {
        if (recordPath) {
          pending += chunk.toString('utf8');
          let i;
          while ((i = pending.indexOf('\n')) >= 0) {
            appendFileSync(recordPath, pending.slice(0, i + 1));
            pending = pending.slice(i + 1);
          }
        }
        controller.enqueue(new Uint8Array(chunk));
      });
      process.stdin.on('end', () => {
        if (recordPath && pending) appendFileSync(recordPath, pending);
        controller.close();
        if (ignoreStdinEnd) return;
        const end = scenario.onStdinEnd ?? { exit: 0 };
        run(end).catch(() => process.exit(70));
      });
    },
  });
}

// The answer of a request whose scenario entry is a list of action lists (one per call, the
// last one repeating) or one {"result"}/{"fail"} object; `dflt` when nothing decides.
function perCall(entry) {
  let calls = 0;
  return async (client, dflt) => {
    let actions;
    if (Array.isArray(entry)) {
      actions = entry.length ? entry[Math.min(calls, entry.length - 1)] : undefined;
    } else if (entry) {
      actions = [entry];
    }
    calls += 1;
    const r = await runAll(actions, client);
    return r ?? dflt();
  };
}

await runAll(scenario.onStart);

const answerAuthenticate = perCall(scenario.authenticate);
const answerNewSession = perCall(scenario.newSession);
const answerSetConfigOption = perCall(scenario.setConfigOption);
const answerSetMode = perCall(scenario.setMode);
const answerCloseSession = perCall(scenario.closeSession);
const answerInspectContext = perCall(scenario.inspectContext);
// The model the agent's session is on: its "model" option as the last session answer or
// set_config_option left it. `inspectContextByModel` answers per model, each with its own calls.
let currentModel = null;
const noteModel = (answer) => {
  const option = answer?.configOptions?.find?.((o) => o?.id === 'model');
  if (option && typeof option.currentValue === 'string') currentModel = option.currentValue;
  return answer;
};
const answerInspectByModel = Object.fromEntries(Object.entries(scenario.inspectContextByModel ?? {}).map(([m, entry]) => [m, perCall(entry)]));
const answerCheckContextCapacity = perCall(scenario.checkContextCapacity);
const answerSessionSteering = perCall(scenario.sessionSteering);

let promptNo = 0;
const app = agent({ name: 'corvane-test-agent' })
  .onRequest(methods.agent.initialize, async () => {
    const init = scenario.initialize ?? {};
    if (init.fail) throw new RequestError(init.fail.code ?? -32000, init.fail.message ?? 'failed');
    if (init.sleepMs) await sleep(init.sleepMs);
    // Never answers: the client's own limit has to end the wait.
    if (init.stall) await new Promise(() => {});
    return init.result ?? { protocolVersion: PROTOCOL_VERSION, agentCapabilities: {}, authMethods: [] };
  })
  .onRequest(methods.agent.authenticate, async ({ client }) => answerAuthenticate(client, () => ({})))
  .onRequest(methods.agent.session.new, async ({ client, params }) => {
    noteSessionCwd(params);
    return noteModel(await answerNewSession(client, () => ({ sessionId })));
  })
  .onRequest(methods.agent.session.load, async ({ client, params }) => {
    noteSessionCwd(params);
    // Replays the history as updates before answering, as an agent restoring a session does.
    const load = scenario.loadSession ?? {};
    for (const [i, update] of (load.replay ?? []).entries()) {
      if (i && load.gapMs) await sleep(load.gapMs);
      await sendUpdate(client, update);
    }
    const r = await runAll(load.actions, client);
    if (load.fail) throw new RequestError(load.fail.code ?? -32000, load.fail.message ?? 'failed', load.fail.data);
    return noteModel(r ?? load.result ?? {});
  })
  .onRequest(methods.agent.session.setConfigOption, async ({ client, params }) =>
    noteModel(await answerSetConfigOption(client, () => ({ configOptions: [modelOption(params.value)] }))),
  )
  .onRequest(methods.agent.session.setMode, async ({ client }) => answerSetMode(client, () => ({})))
  .onRequest(methods.agent.session.close, async ({ client }) => answerCloseSession(client, () => ({})))
  .onRequest('corvane/inspect_context', (p) => p, async ({ client }) =>
    (answerInspectByModel[currentModel] ?? answerInspectContext)(client, () => {
      throw new RequestError(-32601, 'Method not found');
    }),
  )
  .onRequest('corvane/check_context_capacity', (p) => p, async ({ client }) =>
    answerCheckContextCapacity(client, () => ({})),
  )
  .onRequest('_session/steering', (p) => p, async ({ client, params }) => {
    const running = promptsRunning > 0;
    arrived('steer', params);
    return answerSessionSteering(client, () =>
      running ? { outcome: 'injected' } : { outcome: 'promptRequired', reason: 'noRunningTurn' },
    );
  })
  .onRequest(methods.agent.session.prompt, async ({ client, params }) => {
    promptInputId = params?._meta?.corvaneInput?.id;
    arrived('prompt', params);
    const actions = (scenario.prompts ?? [])[promptNo++];
    promptsRunning += 1;
    try {
      if (!actions) {
        await run({ text: 'ok' }, client);
        return { stopReason: 'end_turn' };
      }
      return (await runAll(actions, client)) ?? { stopReason: 'end_turn' };
    } finally {
      promptsRunning -= 1;
    }
  })
  .onNotification(methods.agent.session.cancel, async () => onCancel());

const connection = app.connect(ndJsonStream(stdoutStream, recordedStdin()));
await connection.closed;
