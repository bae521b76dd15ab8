// The ACP test agent: a real agent on the official SDK (@agentclientprotocol/sdk), driven by a
// JSON scenario, for the transport and every later agent-facing test.
//
//   node acp-test-agent.mjs [--scenario FILE] [--record FILE]
//
// --record appends every raw line received on standard input to FILE, exactly as received,
// before the SDK parses it (its schema checks may drop fields a test wants to see).
// The scenario (all keys optional; see README.md for the action list):
//   {"onStart": [ACTION...],                  run before the connection is served
//    "initialize": {"result": {...}} | {"fail": {"code": N, "message": "..."}},
//    "sessionId": "test-session-1",
//    "prompts": [[ACTION...], ...],           one list per session/prompt, in order; a prompt
//                                             beyond the list answers "ok" and end_turn
//    "onStdinEnd": {"exit": 0}}               what to do when standard input ends
import { agent, methods, ndJsonStream, RequestError, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { appendFileSync, readFileSync, writeSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { Writable } from 'node:stream';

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
  const text = chunks.join('');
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

// Runs one action; returns {answer} or {error} when it decides the request's outcome.
async function run(action, client) {
  if (action.sleepMs) await sleep(action.sleepMs);
  if (action.stderr !== undefined) process.stderr.write(`${action.stderr}\n`);
  if (action.stderrBytes) writeStderrBytes(action.stderrBytes, action.crlf);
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
  if (action.text !== undefined && client)
    await client.notify(methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: action.text } },
    });
  if (action.update && client)
    await client.notify(methods.client.session.update, { sessionId, update: action.update });
  if (action.exit !== undefined) process.exit(action.exit);
  if (action.stall) await new Promise(() => {});
  if (action.fail) return { error: new RequestError(action.fail.code ?? -32000, action.fail.message ?? 'failed', action.fail.data) };
  if (action.stopReason) return { answer: { stopReason: action.stopReason } };
  return {};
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
        const end = scenario.onStdinEnd ?? { exit: 0 };
        run(end).catch(() => process.exit(70));
      });
    },
  });
}

await runAll(scenario.onStart);

let promptNo = 0;
const app = agent({ name: 'corvane-test-agent' })
  .onRequest(methods.agent.initialize, async () => {
    const init = scenario.initialize ?? {};
    if (init.fail) throw new RequestError(init.fail.code ?? -32000, init.fail.message ?? 'failed');
    return init.result ?? { protocolVersion: PROTOCOL_VERSION, agentCapabilities: {}, authMethods: [] };
  })
  .onRequest(methods.agent.session.new, async () => ({ sessionId }))
  .onRequest(methods.agent.session.prompt, async ({ client }) => {
    const actions = (scenario.prompts ?? [])[promptNo++];
    if (!actions) {
      await run({ text: 'ok' }, client);
      return { stopReason: 'end_turn' };
    }
    return (await runAll(actions, client)) ?? { stopReason: 'end_turn' };
  })
  .onNotification(methods.agent.session.cancel, async () => {});

const connection = app.connect(ndJsonStream(Writable.toWeb(process.stdout), recordedStdin()));
await connection.closed;
