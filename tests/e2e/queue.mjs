// End-to-end checks of the session queue in the window: an input typed while a turn runs goes
// to the queue strip under the composer and is delivered as its own turn once the first one is
// finalised; the strip pauses and resumes the queue. Run by run.mjs with a Corvane of its own in
// a fresh home; the agent is the ACP test agent, once confirming each queued input and once
// shaped as the agent Corvane installs, which confirms none.

import { execFile } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { provisionAgent, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';

/** The first file called `name` below `dir`, or null. */
async function findFile(dir, name) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return full;
    if (entry.isDirectory()) {
      const found = await findFile(full, name);
      if (found) return found;
    }
  }
  return null;
}

/** One answer of the sqlite3 program, read-only, on the running Corvane's database. */
async function sqlite(file, sql) {
  const { stdout } = await promisify(execFile)('sqlite3', ['-readonly', file, sql]);
  return stdout.trim();
}

function agentScenario(holdFile, neverFile) {
  return {
    initialize: {
      result: {
        protocolVersion: 1,
        agentCapabilities: { loadSession: true, _meta: { corvaneInputAck: { v: 1 } } },
        authMethods: [{ id: 'gateway', name: 'gateway' }],
      },
    },
    prompts: [
      [{ chunks: ['First', ' answer'], delayMs: 20 }, { hold: { file: holdFile } }, { stopReason: 'end_turn' }],
      [{ ackInput: true }, { chunks: ['Second', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }],
      // The third turn never ends: Corvane is killed while it is on its way.
      [{ chunks: ['Third', ' on its way'], delayMs: 20 }, { hold: { file: neverFile } }],
    ],
  };
}

// The agent Corvane installs answers `initialize` (as recorded) without "corvaneInputAck": its
// answer to each prompt is all that shows an input reached it.
async function stockScenario(holdFile, neverFile) {
  const recorded = await readFile(new URL('../fixtures/installed-agent/initialize.json', import.meta.url), 'utf8');
  const answer = (text) => [{ chunks: [text, ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }];
  return {
    initialize: { result: JSON.parse(recorded) },
    prompts: [
      [{ chunks: ['First', ' answer'], delayMs: 20 }, { hold: { file: holdFile } }, { stopReason: 'end_turn' }],
      answer('Second'),
      answer('Third'),
      answer('Fourth'),
      // The fifth turn never ends: Corvane is killed while it is on its way.
      [{ chunks: ['Fifth', ' on its way'], delayMs: 20 }, { hold: { file: neverFile } }],
    ],
  };
}

// The queue suite: first with an agent that confirms each queued input, then with one shaped as
// the agent Corvane installs, which confirms none.
export async function queueSuite(h) {
  await queueWindowSuite(h, 'queue', agentScenario, confirmingChecks);
  await queueWindowSuite(h, 'queue-stock', stockScenario, stockChecks);
  await queueWindowSuite(h, 'queue-recovery', recoveryScenario, recoveryChecks);
}

// Before the kill: one turn that streams and never ends. The scenario is written again before
// the restart (the agent started then reads it): the turns after it.
export const ACK_INITIALIZE = agentScenario('', '').initialize;
function recoveryScenario(_holdFile, neverFile) {
  return { initialize: ACK_INITIALIZE, prompts: [[{ chunks: ['First', ' part'], delayMs: 20 }, { hold: { file: neverFile } }]] };
}
const afterRestartScenario = {
  initialize: ACK_INITIALIZE,
  prompts: [
    [{ ackInput: true }, { chunks: ['Second', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }],
    [{ ackInput: true }, { chunks: ['Third', ' on its way'], delayMs: 20 }, { awaitCancel: true }],
    [{ ackInput: true }, { chunks: ['Fourth', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }],
  ],
};

// The predicate runs in the page, where a closure's variables do not exist: the text is written into it.
export const messageWith = (text) =>
  new Function('sel', `return [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(${JSON.stringify(text)}));`);
const rowStatus = (status) => new Function('sel', `return document.querySelector(sel)?.dataset.status === ${JSON.stringify(status)};`);

// One Corvane in a fresh home with the scenario's agent, a window on a project with the mock
// model API as its endpoint, then the suite's own checks (`checks(w)`) and a check that the page
// logged no errors.
export async function queueWindowSuite(h, name, scenarioFor, checks) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const holdFile = path.join(sandbox.root, 'release-hold');
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  const { recordFile, scenarioFile } = await provisionAgent(h, sandbox, await scenarioFor(holdFile, path.join(sandbox.root, 'never')));

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, name);

  try {
    const target = await check(
      `${name}: corvane starts in a home with a provisioned agent runtime`,
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check(`${name}: chromium starts`, () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const w = {
      h,
      name,
      page: await context.newPage(),
      projectDir,
      holdFile,
      scenarioFile,
      root: sandbox.root,
      endpointId: '',
      sessionId: '',
      shot,
      // The text of every prompt the agent got, in order.
      prompts: async () =>
        (await readFile(recordFile, 'utf8'))
          .split('\n')
          .filter((l) => l.includes('"session/prompt"'))
          .map((l) => JSON.parse(l).params.prompt.map((b) => b.text ?? '').join('')),
      listQueue: async () => {
        const listed = await pageIpc(w.page, new Function('call', `return call('chat_queue_list', { session_id: ${JSON.stringify(w.sessionId)} })`), 'chat_queue_list');
        assert(listed.ok, `chat_queue_list answered ${JSON.stringify(listed)}`);
        return typeof listed.result === 'string' ? JSON.parse(listed.result) : listed.result;
      },
      // Types the first question and waits for its turn, which the agent holds open.
      startHeldTurn: async () => {
        await w.page.fill('[data-testid="composer-input"]', 'First question');
        await w.page.press('[data-testid="composer-input"]', 'Enter');
        await waitForTestId(w.page, 'live-turn', messageWith('First answer'), 'the held first turn');
      },
      // Queues `content` over /ipc, waits until its turn shows `liveText`, kills Corvane with
      // SIGKILL and starts it again; the prompts the agent had got before the kill, the queue after
      // the restart and the input in it.
      killWhileOnItsWay: async (content, liveText) => {
        const inputId = crypto.randomUUID();
        const queued = await pageIpc(
          w.page,
          new Function('call', `return call('chat_queue_enqueue', { request: { sessionId: ${JSON.stringify(w.sessionId)}, inputId: ${JSON.stringify(inputId)},
            projectPath: ${JSON.stringify(projectDir)}, content: ${JSON.stringify(content)}, blocks: null, endpointId: ${JSON.stringify(w.endpointId)},
            modelId: 'claude-sonnet-4-6', auto: false } })`),
          'chat_queue_enqueue',
        );
        assert(queued.ok, `the enqueue answered ${JSON.stringify(queued)}`);
        await waitForTestId(w.page, 'live-turn', messageWith(liveText), 'the queued turn under way');
        const sentBefore = await w.prompts();
        await w.restart();
        await waitForTestId(w.page, 'queue-paused', (sel) => document.querySelector(sel)?.textContent.includes('重新启动'), 'the restart pause in the strip');
        const q = await w.listQueue();
        return { sentBefore, q, kept: q.inputs.find((i) => i.draft.inputId === inputId) };
      },
      // Kills Corvane with SIGKILL, runs `between` while it is down, starts it again and opens
      // the session in a new page.
      restart: async (between = async () => undefined) => {
        await w.page.close();
        await corvane.kill();
        await between();
        corvane = new Corvane(h.BIN, env);
        const again = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
        w.page = await context.newPage();
        w.page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
        await w.page.goto(again.url, { waitUntil: 'load' });
        await w.page.evaluate((id) => (location.hash = `#/s/${id}`), w.sessionId);
      },
    };
    watchPage(w.page, problems);

    await check(
      `${name}: a project opens with the mock model API as the default endpoint`,
      async () => {
        const { page } = w;
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        const settings = await useMockEndpoint(h, page, mockApi);
        w.endpointId = settings.defaultEndpointId ?? '';
        await page.fill('[data-testid="project-path"]', projectDir);
        await page.click('[data-testid="project-open"]');
        await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the session');
        w.sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      },
      { isFatal: true },
    );

    await checks(w);

    await check(`${name}: the page logged no errors`, async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# ${name} screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}

async function confirmingChecks(w) {
  const { check, assert, waitForTestId } = w.h;
  await check('queue: a second input typed during a turn shows in the strip as waiting', async () => {
    const { page } = w;
    await w.startHeldTurn();
    const label = await page.locator('[data-testid="send"]').textContent();
    assert(label.includes('加入队列'), `the send button reads ${label}`);
    await page.fill('[data-testid="composer-input"]', 'Second question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'queue-row', rowStatus('pending'), 'the queued input');
    const row = await page.locator('[data-testid="queue-row"]').first().textContent();
    assert(row.includes('Second question') && row.includes('待发送'), `the strip row reads ${row}`);
    await w.shot(page, 'queued');
  });

  await check('queue: the strip pauses the queue; the first turn ends and the second still waits', async () => {
    const { page } = w;
    await page.click('[data-testid="queue-pause"]');
    await waitForTestId(page, 'queue-paused', (sel) => document.querySelector(sel)?.textContent.includes('已暂停'), 'the pause banner');
    await writeFile(w.holdFile, 'go');
    await waitForTestId(page, 'message', messageWith('First answer'), 'the first turn saved');
    await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the first turn finalised');
    const status = await page.locator('[data-testid="queue-row"]').first().getAttribute('data-status');
    assert(status === 'pending', `the queued input is ${status} while paused`);
    await w.shot(page, 'paused');
  });

  await check('queue: resuming from the strip delivers the queued input as its own turn', async () => {
    const { page } = w;
    await page.click('[data-testid="queue-resume"]');
    await waitForTestId(page, 'message', messageWith('Second answer'), 'the queued turn answered and saved');
    await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the queued turn finalised');
    const texts = await page.locator('[data-testid="message"]').allTextContents();
    const order = ['First question', 'First answer', 'Second question', 'Second answer'].map((t) => texts.findIndex((x) => x.includes(t)));
    assert(order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1])), `the messages read ${JSON.stringify(texts)}`);
    await waitForTestId(page, 'queue-strip', (sel) => document.querySelector(sel) === null, 'the strip emptied');
    await w.shot(page, 'delivered');
  });

  await check('queue: the queued input was sent once, after the first turn', async () => {
    const prompts = await w.prompts();
    assert(prompts.length >= 2 && prompts[0].includes('First question') && prompts[1].includes('Second question'), `the agent got ${JSON.stringify(prompts)}`);
  });

  await check('queue: Corvane killed while a queued input is on its way restarts with that queue paused, the input kept and not sent again', async () => {
    const { sentBefore, q, kept } = await w.killWhileOnItsWay('Third question', 'Third on its way');
    assert(sentBefore.length === 3, 'the third prompt did not reach the agent');
    assert(q.paused && q.pauseReason === 'restart', `the queue after the restart: ${JSON.stringify(q)}`);
    assert(kept && kept.unsettled && kept.status !== 'pending', `the input after the restart: ${JSON.stringify(kept)}`);
    assert((await w.prompts()).length === 3, 'the input was sent again after the restart');
    await w.shot(w.page, 'restarted-paused');
  });
}

async function stockChecks(w) {
  const { check, assert, pageIpc, waitForTestId } = w.h;
  await check('queue-stock: three inputs typed during a turn are delivered in order, each as its own turn', async () => {
    const { page } = w;
    await w.startHeldTurn();
    for (const text of ['Second question', 'Third question', 'Fourth question']) {
      // Typed at once: an Enter while the previous input's enqueue is still unanswered is held
      // and sent after it, in order.
      await page.fill('[data-testid="composer-input"]', text);
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'queue-row', messageWith(text), `${text} in the strip`);
    }
    await w.shot(page, 'queued');
    await writeFile(w.holdFile, 'go');
    await waitForTestId(page, 'message', messageWith('Fourth answer'), 'the last queued turn answered and saved');
    await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the last queued turn finalised');
    const texts = await page.locator('[data-testid="message"]').allTextContents();
    const order = ['First', 'Second', 'Third', 'Fourth']
      .flatMap((word) => [`${word} question`, `${word} answer`])
      .map((t) => texts.findIndex((x) => x.includes(t)));
    assert(order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1])), `the messages read ${JSON.stringify(texts)}`);
    const sent = await w.prompts();
    assert(
      JSON.stringify(sent) === JSON.stringify(['First question', 'Second question', 'Third question', 'Fourth question']),
      `the agent got ${JSON.stringify(sent)}`,
    );
    const q = await w.listQueue();
    const runs = new Set(q.inputs.map((i) => i.runId));
    assert(!q.paused && q.inputs.length === 3 && runs.size === 3, `the queue: ${JSON.stringify(q)}`);
    assert(q.inputs.every((i) => i.status === 'delivered' && !i.unsettled), `the inputs: ${JSON.stringify(q.inputs)}`);
    await waitForTestId(page, 'queue-strip', (sel) => document.querySelector(sel) === null, 'the strip emptied');
    await w.shot(page, 'delivered');
  });

  await check('queue-stock: Corvane killed while a queued input is on its way restarts with it held for review and not sent again', async () => {
    const { sentBefore, q, kept } = await w.killWhileOnItsWay('Fifth question', 'Fifth on its way');
    assert(sentBefore.at(-1) === 'Fifth question', 'the fifth prompt did not reach the agent');
    assert(q.paused && q.pauseReason === 'restart', `the queue after the restart: ${JSON.stringify(q)}`);
    // The prompt had gone out: the input is in doubt, neither delivered nor waiting to be sent.
    assert(kept && kept.unsettled && kept.dispatched && !['pending', 'delivered'].includes(kept.status), `the input after the restart: ${JSON.stringify(kept)}`);
    const sent = (await w.prompts()).filter((t) => t === 'Fifth question');
    assert(sent.length === 1, `the agent got the fifth question ${sent.length} times`);
    await w.shot(w.page, 'restarted-paused');

    // The user ends the interrupted turn: its input is then known to be in doubt, and the queue
    // still sends nothing by itself.
    const runs = await pageIpc(w.page, (call) => call('chat_execution_list', {}), 'chat_execution_list');
    assert(runs.ok, `chat_execution_list answered ${JSON.stringify(runs)}`);
    const open = runs.result.find((v) => v.run.runId === kept.runId);
    assert(open, `the interrupted run is not listed: ${JSON.stringify(runs.result)}`);
    const finished = await pageIpc(
      w.page,
      new Function('call', `return call('chat_execution_recover', { session_id: ${JSON.stringify(w.sessionId)}, run_id: ${JSON.stringify(kept.runId)},
        revision: ${open.run.revision}, finish_incomplete: true })`),
      'chat_execution_recover',
    );
    assert(finished.ok, `the recovery answered ${JSON.stringify(finished)}`);
    const after = (await w.listQueue()).inputs.find((i) => i.draft.inputId === kept.draft.inputId);
    assert(after?.status === 'delivery_unknown', `the input after the recovery: ${JSON.stringify(after)}`);
    assert((await w.prompts()).filter((t) => t === 'Fifth question').length === 1, 'the fifth question was sent again');
  });
}

async function recoveryChecks(w) {
  const { check, assert, pageIpc, waitForTestId } = w.h;
  const idle = (page, what) => waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy === 'false', what);
  const openRuns = async () => {
    const runs = await pageIpc(w.page, (call) => call('chat_execution_list', {}), 'chat_execution_list');
    assert(runs.ok, `chat_execution_list answered ${JSON.stringify(runs)}`);
    return runs.result.filter((v) => v.run.sessionId === w.sessionId);
  };
  const send = async (text) => {
    await w.page.fill('[data-testid="composer-input"]', text);
    await w.page.press('[data-testid="composer-input"]', 'Enter');
  };

  await check('queue-recovery: after a kill -9 mid-turn, one click on 结束回合并保留已收到的内容 closes the run and keeps the streamed part marked incomplete, and the next message goes out', async () => {
    await send('First question');
    await waitForTestId(w.page, 'live-turn', messageWith('First part'), 'the first turn under way');
    // The streamed part is written with the run at most about once a second, on the database's
    // own thread: the kill waits until the database holds it.
    const db = await findFile(w.root, 'corvane.db');
    assert(db, 'no corvane.db in the home');
    const sql = "SELECT count(*) FROM session_run_turn_events WHERE events_json LIKE '%part%'";
    for (const deadline = Date.now() + w.h.UI_TIMEOUT_MS; (await sqlite(db, sql)) !== '1'; ) {
      assert(Date.now() < deadline, `the streamed part was not stored with the run within ${w.h.UI_TIMEOUT_MS} ms`);
      await new Promise((r) => setTimeout(r, 100));
    }
    await w.restart(() => writeFile(w.scenarioFile, JSON.stringify(afterRestartScenario)));
    const { page } = w;
    await waitForTestId(page, 'recovery-banner', messageWith('上一回合需要核对'), 'the recovery banner');
    assert((await page.locator('[data-testid="recover-keep"]').count()) === 1, 'the banner offers no 结束回合并保留已收到的内容');
    // The part read back is shown, but nothing runs: no 停止, no spinner.
    await waitForTestId(page, 'live-turn', messageWith('First part'), 'the streamed part read back');
    assert((await page.locator('[data-testid="stop"]').count()) === 0, '停止 shows for a run without a runtime');
    assert((await page.locator('[data-testid="session-row"][data-active="true"]').count()) === 0, 'the sidebar shows a run without a runtime running');
    await w.shot(page, 'recovery-offered');
    // One click ends the run and keeps what it had received.
    await page.click('[data-testid="recover-keep"]');
    await waitForTestId(page, 'recovery-banner', (sel) => document.querySelector(sel) === null, 'the banner gone once the part is kept');
    const open = await openRuns();
    assert(open.length === 0, `runs still open: ${JSON.stringify(open)}`);
    assert((await page.locator('[data-testid="stop"]').count()) === 0, '停止 shows for a run that has ended');
    await w.shot(page, 'recovery-kept');
    await waitForTestId(page, 'message', messageWith('First part'), 'the kept part in the history');
    const history = await pageIpc(page, new Function('call', `return call('chat_history', { session_id: ${JSON.stringify(w.sessionId)} })`), 'chat_history');
    assert(history.ok, `chat_history answered ${JSON.stringify(history)}`);
    const kept = history.result.find((m) => m.role === 'assistant');
    assert(kept?.content === 'First part' && JSON.stringify(kept.blocks).includes('结果不完整'), `the kept answer: ${JSON.stringify(kept)}`);
    await send('Second question');
    await waitForTestId(page, 'message', messageWith('Second answer'), 'the next turn answered and saved');
    await idle(page, 'the next turn finalised');
    const prompts = await w.prompts();
    assert(JSON.stringify(prompts) === JSON.stringify(['First question', 'Second question']), `the agent got ${JSON.stringify(prompts)}`);
    const q = await w.listQueue();
    assert(!q.paused, `the queue stayed paused: ${JSON.stringify(q)}`);
    await w.shot(page, 'recovered-next-sent');
  });

  await check('queue-recovery: Esc, then the next message and Enter: it goes out as soon as the stopped turn ends', async () => {
    const { page } = w;
    await send('Third question');
    await waitForTestId(page, 'live-turn', messageWith('Third on its way'), 'the third turn under way');
    await waitForTestId(page, 'stop', (sel) => document.querySelector(sel) !== null, '停止 while the turn streams');
    await page.press('[data-testid="composer-input"]', 'Escape');
    await send('Fourth question');
    await waitForTestId(page, 'message', messageWith('Fourth answer'), 'the message after the stop answered and saved');
    await idle(page, 'the turn after the stop finalised');
    const prompts = await w.prompts();
    assert(prompts.slice(-2).join('|') === 'Third question|Fourth question' && prompts.filter((p) => p === 'Fourth question').length === 1, `the agent got ${JSON.stringify(prompts)}`);
    const q = await w.listQueue();
    assert(!q.paused && q.inputs.every((i) => !i.unsettled), `the queue after the stop: ${JSON.stringify(q)}`);
    assert((await page.locator('[data-testid="queue-strip"]').count()) === 0, 'the strip still shows');
    assert((await page.locator('[data-testid="stop"]').count()) === 0, '停止 shows with no turn');
    const spinning = await page.locator('[data-testid="session-row"][data-active="true"]').count();
    assert(spinning === 0, 'the sidebar still shows the session running');
    await w.shot(page, 'stopped-next-sent');
  });

  await check('queue-recovery: a queued input the dispatch refuses leaves no busy window and stays in the strip, marked, with 取消', async () => {
    const { page } = w;
    // The session's agent goes away between turns, and the one started in its place refuses to
    // start: the queued input is admitted, handed to the window, then cannot go out.
    await writeFile(w.scenarioFile, JSON.stringify({ initialize: { fail: { code: -32603, message: 'agent refuses to start' } } }));
    const { stdout } = await promisify(execFile)('ps', ['-eo', 'pid=,args=']);
    const agents = stdout.split('\n').filter((l) => l.includes('acp-test-agent.mjs') && l.includes(w.scenarioFile));
    assert(agents.length === 1, `agent processes: ${JSON.stringify(agents)}`);
    process.kill(Number(agents[0].trim().split(/\s+/)[0]), 'SIGKILL');
    await waitForTestId(page, 'connection', (sel) => document.querySelector(sel)?.dataset.state === 'disconnected', 'the agent gone');
    await idle(page, 'the window after its idle agent went away');
    const inputId = crypto.randomUUID();
    const queued = await pageIpc(
      page,
      new Function('call', `return call('chat_queue_enqueue', { request: { sessionId: ${JSON.stringify(w.sessionId)}, inputId: ${JSON.stringify(inputId)},
        projectPath: ${JSON.stringify(w.projectDir)}, content: 'Refused question', blocks: null, endpointId: ${JSON.stringify(w.endpointId)},
        modelId: 'claude-sonnet-4-6', auto: false } })`),
      'chat_queue_enqueue',
    );
    assert(queued.ok, `the enqueue answered ${JSON.stringify(queued)}`);
    const row = `[data-testid="queue-row"][data-input="${inputId}"]`;
    await waitForTestId(page, 'queue-strip', new Function('sel', `return document.querySelector(${JSON.stringify(row)})?.dataset.status === 'failed';`), 'the refused input marked in the strip');
    await idle(page, 'the window after the refusal');
    const text = await page.locator(row).textContent();
    assert(text.includes('Refused question') && text.includes('未发送'), `the row reads ${text}`);
    assert((await page.locator('[data-testid="stop"]').count()) === 0, '停止 shows after the refusal');
    const prompts = await w.prompts();
    assert(!prompts.includes('Refused question'), 'the refused input reached the agent');
    await w.shot(page, 'refused-kept');
    await page.click(`${row} [data-testid="queue-cancel"]`);
    await waitForTestId(page, 'queue-strip', new Function('sel', `return document.querySelector(${JSON.stringify(row)}) === null;`), 'the refused input let go');
    const after = (await w.listQueue()).inputs.find((i) => i.draft.inputId === inputId);
    assert(after?.status === 'cancelled', `the input after 取消: ${JSON.stringify(after)}`);
  });
}
