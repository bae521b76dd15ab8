// End-to-end checks of remote prompts with the agent Corvane installs (its runtime from the
// real-agent suite's cache), the mock model API and the loopback relay (tests/peers/mock-gateway.mjs),
// read from what the relay and the model receive:
//   - a chat.message signed with the pairing secret is answered by the agent: the relay sees
//     "running", chat.stream frames (done false) carrying the model's text, "idle" and the final
//     frame (done true); no message row is stored for it;
//   - the same frame unsigned never reaches the agent (the model sees no request for it) and is
//     answered with the refusal;
//   - the next signed prompt is admitted once the turn ended; one arriving during its turn is
//     answered with GATEWAY_CHAT_BUSY and leaves the stream alone;
//   - a frame naming another project than the session's is refused.
// Remote control and a lost agent (a block of their own, below):
//   - another session's remote prompt during a remote turn gets a chat.stream error (done true)
//     and never reaches the model;
//   - a signed stop_agent ends the remote turn and a window turn, both held by the mock;
//   - kill -9 of the agent's native program mid-turn ends the remote stream exactly once (the
//     pool's "Gateway ACP connection closed", or the worker's ACP_AGENT_SESSION_LOST when it
//     tells first) and frees the slot for the next prompt;
//   - open_session answers the session, delete_session removes a stored one.

import { agentTurns, killNativePrograms } from './real-agent.mjs';
import { pageCall, startGatewayRoad, UNAUTHENTICATED } from './gateway-road.mjs';

const PROMPT = 'Remote prompt from the paired phone.';
const ANSWER = 'Answered remotely: GATEWAY-MARK-7.';
const UNSIGNED = 'Unsigned prompt that must not run.';
const SECOND = 'Second remote prompt.';
const SECOND_ANSWER = 'Answered remotely again: GATEWAY-MARK-8.';
const REMOTE_HELD = 'Remote turn the model holds open.';
const FOREIGN = 'Another session asks while the remote turn runs.';
const LOCAL_HELD = 'Window turn the model holds open.';
const KILLED = 'Remote turn whose agent is killed.';
const AFTER_KILL = 'Remote prompt after the kill.';
const AFTER_KILL_ANSWER = 'Answered after the kill: GATEWAY-MARK-9.';

export async function gatewayAgentSuite(h) {
  const { check, assert, log } = h;
  const problems = [];
  const road = await startGatewayRoad(h, 'gateway-agent', [
    { when: PROMPT, replies: [{ text: ANSWER }] },
    { when: SECOND, replies: [{ text: SECOND_ANSWER }] },
  ]);
  const { sandbox, projectDir, frames, until, modelSaw, send } = road;

  try {
    const { target, page } = await road.startPage(problems);
    let sessionId = '';
    let secret = '';
    const chat = (id, content, extra = {}) => road.chat(id, sessionId, content, extra);
    const ipc = (name, args) => pageCall(h, page, name, args);

    await check('gateway-agent: a session is open, remote access is on and a device is paired', async () => {
      sessionId = await road.openSession(page, target);
      await ipc('gateway_set_remote_access', { enabled: true });
      const pair = await ipc('gateway_pair_token', {});
      secret = String(pair.pairUrl).split('#secret=')[1] ?? '';
      assert(secret.length > 20, `the pairing URL carries no secret: ${pair.pairUrl}`);
      await until('the connection', async () => (await road.recorded()).some((r) => r.kind === 'upgrade' && r.status === 101));
      // The page stays on the session: the chat shows the remote turns and keeps none of them.
    }, { isFatal: true });

    await check('gateway-agent: an unsigned prompt is refused and never reaches the agent', async () => {
      const sent = await send([chat('unsigned-1', UNSIGNED)]);
      assert(sent.sent === 1, `the relay had ${sent.sent} connections`);
      const refusal = await until('the refusal', async () =>
        (await frames()).find((f) => f.type === 'chat.stream' && f.payload.event?.error === UNAUTHENTICATED));
      assert(refusal.payload.done === true && refusal.payload.session_id === sessionId, JSON.stringify(refusal));
    });

    await check('gateway-agent: a signed prompt is answered by the agent and its text streams to the relay', async () => {
      await send([chat('signed-1', PROMPT, { secret })]);
      const all = await until('the final chat.stream frame', async () => {
        const f = await frames();
        return f.some((x) => x.type === 'chat.stream' && x.payload.done === true && x.payload.event?.type === 'turn_complete') ? f : null;
      });
      const stream = all.filter((f) => f.type === 'chat.stream' && f.payload.session_id === sessionId && f.payload.event?.error !== UNAUTHENTICATED);
      const text = stream.filter((f) => f.payload.event.type === 'content_delta').map((f) => f.payload.event.text).join('');
      assert(text.includes(ANSWER), `the streamed text reads ${JSON.stringify(text)}`);
      assert(stream.slice(0, -1).every((f) => f.payload.done === false), 'a frame before the last says done');
      const statuses = all.filter((f) => f.type === 'status.update').map((f) => f.payload.agent_status);
      const running = statuses.indexOf('running');
      assert(running >= 0 && statuses.indexOf('idle', running) > running, `the statuses were ${statuses.join(', ')}`);
      assert(await modelSaw(PROMPT), 'the model saw no request for the remote prompt');
      assert(!(await modelSaw(UNSIGNED)), 'the unsigned prompt reached the model');
      const rows = road.sqlRows(`SELECT role || ': ' || substr(content, 1, 80) FROM messages WHERE session_id = '${sessionId}'`);
      assert(rows.length === 0, `messages stored: ${rows.join('\n')}`);
      log(`# gateway-agent: ${stream.length} chat.stream frames, statuses ${statuses.join(' ')}`);
    });

    await check('gateway-agent: after the turn the next prompt is admitted, and one sent during its turn is answered as busy', async () => {
      await send([chat('signed-2', SECOND, { secret }), chat('signed-3', SECOND, { secret })]);
      const busy = await until('the busy answer', async () =>
        (await frames()).find((f) => f.type === 'error' && f.payload.code === 'GATEWAY_CHAT_BUSY'));
      // The pool's own refusal of a session at work, or the stream check's.
      assert(/^(RUN_INPUT_PENDING|Already streaming)/.test(busy.payload.message), JSON.stringify(busy));
      log(`# gateway-agent: the prompt during the turn was answered ${busy.payload.message}`);
      const all = await until('the second turn\'s end', async () => {
        const f = await frames();
        return f.filter((x) => x.type === 'chat.stream' && x.payload.event?.type === 'turn_complete').length === 2 ? f : null;
      });
      const text = all.filter((f) => f.type === 'chat.stream' && f.payload.event?.type === 'content_delta').map((f) => f.payload.event.text).join('');
      assert(text.includes(SECOND_ANSWER), `the streamed text reads ${JSON.stringify(text)}`);
    });

    await check('gateway-agent: a prompt naming another project than the session\'s is refused', async () => {
      await send([{ ...chat('other-project', PROMPT, { secret }), payload: { session_id: sessionId, project_path: sandbox.root, content: PROMPT } }]);
      const refusal = await until('the project refusal', async () =>
        (await frames()).find((f) => f.type === 'chat.stream' && String(f.payload.event?.error).startsWith('GATEWAY_PROJECT_MISMATCH')));
      assert(refusal.payload.done === true, JSON.stringify(refusal));
    });

    // ---- remote control, another session and a killed agent ----------------------------------
    const frameCount = async () => (await frames()).length;
    const framesSince = async (from) => (await frames()).slice(from);
    const signed = (type, id, payload) => ({ type, id, payload, secret });
    const remoteChat = (id, session, content) => signed('chat.message', id, { session_id: session, project_path: projectDir, content });
    const control = (id, action, params) => signed('control.cmd', id, { action, params });
    const controlAnswer = (id) => until(`the answer to ${id}`, async () =>
      (await frames()).find((f) => f.type === 'control.response' && f.id === id));
    const streamEnds = (list, session) => list.filter((f) => f.type === 'chat.stream' && f.payload.session_id === session && f.payload.done === true);
    let localId = '';
    let remoteId = '';

    await check('gateway-agent (control): another session\'s remote prompt during a remote turn is refused and never reaches the model', async () => {
      await page.waitForSelector('[data-testid="chat-view"][data-session]', { timeout: h.UI_TIMEOUT_MS });
      localId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      remoteId = (await ipc('session_create', { title: '远程会话', project_path: projectDir })).id;
      assert(localId && remoteId && localId !== remoteId, `sessions ${localId} and ${remoteId}`);
      await road.addTurns([
        { when: REMOTE_HELD, replies: [{ text: 'Held remote answer.', holdUntil: 'remote-held' }] },
        { when: LOCAL_HELD, replies: [{ text: 'Held window answer.', holdUntil: 'local-held' }] },
        { when: KILLED, replies: [{ text: 'Never finished.', holdUntil: 'killed' }] },
        { when: AFTER_KILL, replies: [{ text: AFTER_KILL_ANSWER }] },
      ]);
      await send([remoteChat('held-1', remoteId, REMOTE_HELD)]);
      await until('the held remote prompt at the model', () => modelSaw(REMOTE_HELD));
      const from = await frameCount();
      await send([remoteChat('foreign-1', localId, FOREIGN)]);
      const refused = await until('the refusal of the other session', async () => streamEnds(await framesSince(from), localId)[0]);
      assert(refused.payload.event.type === 'error' && refused.payload.event.error, JSON.stringify(refused));
      log(`# gateway-agent: another session's prompt during the remote turn was answered ${refused.payload.event.error}`);
      assert(!(await modelSaw(FOREIGN)), 'the other session\'s prompt reached the model');
    });

    await check('gateway-agent (control): a signed stop_agent ends the remote turn and a window turn held by the mock', async () => {
      const turns = agentTurns(() => road.corvane);
      await turns.send(page, LOCAL_HELD);
      await until('the window turn at the model', () => modelSaw(LOCAL_HELD));
      const from = await frameCount();
      await send([control('stop-1', 'stop_agent', null)]);
      const answer = await controlAnswer('stop-1');
      assert(JSON.stringify(answer.payload) === JSON.stringify({ action: 'stop_agent', data: null, error: null, success: true }), JSON.stringify(answer));
      const ended = await until('the remote turn\'s end', async () => streamEnds(await framesSince(from), remoteId)[0]);
      assert(ended.payload.event.type === 'turn_complete', `the remote turn ended with ${JSON.stringify(ended.payload.event)}`);
      await turns.idle(page, 'the window turn stopped');
      await road.releaseHold('remote-held');
      await road.releaseHold('local-held');
      log(`# gateway-agent: stop_agent ended the remote turn (${ended.payload.event.stopReason}) and the window turn`);
    });

    await check('gateway-agent (control): kill -9 of the agent\'s native program mid-turn ends the remote stream once and frees the slot', async () => {
      const from = await frameCount();
      await send([remoteChat('killed-1', remoteId, KILLED)]);
      await until('the prompt to be killed at the model', () => modelSaw(KILLED));
      const { tree, killed } = await killNativePrograms(road.corvane.child.pid);
      assert(killed > 0, `no native program to kill: ${tree.map((p) => p.cmd.slice(0, 120)).join(' | ')}`);
      const end = await until('the stream\'s end after the kill', async () => streamEnds(await framesSince(from), remoteId)[0]);
      const error = String(end.payload.event.error ?? '');
      assert(end.payload.event.type === 'error' && (error === 'Gateway ACP connection closed' || error.startsWith('ACP_AGENT_SESSION_LOST')),
        `the stream ended with ${JSON.stringify(end.payload.event)}`);
      await road.releaseHold('killed');
      // The slot is free: the next prompt is admitted and answered on a new agent.
      await send([remoteChat('after-kill-1', remoteId, AFTER_KILL)]);
      const all = await until('the answer after the kill', async () => {
        const f = await framesSince(from);
        return streamEnds(f, remoteId).length >= 2 ? f : null;
      });
      const ends = streamEnds(all, remoteId);
      assert(ends.length === 2 && ends[1].payload.event.type === 'turn_complete', `the stream ends after the kill: ${JSON.stringify(ends.map((f) => f.payload.event))}`);
      const text = all.filter((f) => f.type === 'chat.stream' && f.payload.session_id === remoteId && f.payload.event?.type === 'content_delta').map((f) => f.payload.event.text).join('');
      assert(text.includes(AFTER_KILL_ANSWER), `the streamed text after the kill reads ${JSON.stringify(text)}`);
      log(`# gateway-agent: the killed turn ended with ${error.slice(0, 40)}`);
    });

    await check('gateway-agent (control): open_session answers the session and delete_session removes a stored one', async () => {
      await send([control('open-1', 'open_session', { session_id: localId })]);
      const opened = (await controlAnswer('open-1')).payload;
      assert(opened.success === true && opened.data?.session_id === localId, JSON.stringify(opened));
      await send([control('delete-1', 'delete_session', { session_id: remoteId })]);
      const deleted = (await controlAnswer('delete-1')).payload;
      assert(deleted.success === true && deleted.data?.session_id === remoteId, JSON.stringify(deleted));
      const rows = road.sqlRows(`SELECT count(*) FROM sessions WHERE id = '${remoteId}'`);
      assert(rows.join('') === '0', `the deleted session is still stored: ${rows.join('\n')}`);
    });
    // ---- end of remote control ---------------------------------------------------------------

    await check('gateway-agent: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await road.stop();
  }
}
