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

import { pageCall, startGatewayRoad, UNAUTHENTICATED } from './gateway-road.mjs';

const PROMPT = 'Remote prompt from the paired phone.';
const ANSWER = 'Answered remotely: GATEWAY-MARK-7.';
const UNSIGNED = 'Unsigned prompt that must not run.';
const SECOND = 'Second remote prompt.';
const SECOND_ANSWER = 'Answered remotely again: GATEWAY-MARK-8.';

export async function gatewayAgentSuite(h) {
  const { check, assert, log } = h;
  const problems = [];
  const road = await startGatewayRoad(h, 'gateway-agent', [
    { when: PROMPT, replies: [{ text: ANSWER }] },
    { when: SECOND, replies: [{ text: SECOND_ANSWER }] },
  ]);
  const { sandbox, frames, until, modelSaw, send } = road;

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

    await check('gateway-agent: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await road.stop();
  }
}
