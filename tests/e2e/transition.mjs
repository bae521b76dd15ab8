// End-to-end checks of a move to a model with a smaller window: a session with history is
// switched from its 200k model to a 100k model of the same endpoint in the header's picker; the
// window follows the record phase by phase (the native compaction held open so it is seen under
// way) until the picker shows the new model. Then, each in a home of its own, the same switch where
// the conversation is still too large after the compaction (the view shows the rejection with its
// reason, the old model stays and the queue is paused), and a switch to a 100k model of another
// endpoint, which a new agent takes over, restoring the conversation. Run by run.mjs; the agent is
// the ACP test agent, announcing native compaction and answering each context inspection as
// scripted for the model it is on.

import { readFile, writeFile } from 'node:fs/promises';
import { recordedSessionStarts, waitUntil } from './chat.mjs';
import { messageWith, queueWindowSuite } from './queue.mjs';

const SOURCE = 'claude-sonnet-4-6';
const TARGET = 'claude-small-100k';
const AT = (n) => `2026-12-19T09:00:0${n}Z`;

// What the agent reports of the session's context: the model, its window and what is used.
const facts = (model, capacity, totalTokens) => ({
  result: {
    model,
    providerCapacity: capacity,
    totalTokens,
    nativeCapacity: capacity,
    effectiveCapacity: capacity - 20000,
    threshold: null,
    outputReserve: 32768,
    maintenanceReserve: 12000,
  },
});

/** One compaction step of the "/compact" turn (the second prompt). */
const step = (sequence, event) => ({
  compaction: {
    v: 1,
    operationId: '$prompt[2].compactionOperationId',
    generation: 1,
    mode: 'manual',
    sourceSequence: sequence,
    observedAt: AT(sequence),
    event,
  },
});

// `afterTokens`: the conversation after the compaction. 40k fits the 100k target; 70k does not.
// The agent on the 200k model reports the conversation before and after its compaction; on the
// 100k model (after the switch, or a new agent started on it) what is left.
function scenario(afterTokens, holdFile) {
  return {
    initialize: {
      result: {
        protocolVersion: 1,
        agentCapabilities: {
          loadSession: true,
          _meta: { corvaneInputAck: { v: 1 }, corvaneCompaction: { v: 1, lifecycle: true, manual: true, fence: 'native_idle', skipWithoutBoundary: 'manual_only' } },
        },
        authMethods: [{ id: 'gateway', name: 'gateway' }],
      },
    },
    models: [SOURCE, TARGET],
    // The session starts on the 200k model, as the agent's model option says.
    newSession: {
      result: {
        sessionId: 'test-session-1',
        configOptions: [{ id: 'model', name: 'Model', category: 'model', type: 'select', currentValue: SOURCE, options: [SOURCE, TARGET].map((m) => ({ value: m, name: m })) }],
      },
    },
    inspectContextByModel: {
      [SOURCE]: [[facts(SOURCE, 200000, 150000)], [facts(SOURCE, 200000, afterTokens)]],
      [TARGET]: [[facts(TARGET, 100000, afterTokens)]],
    },
    prompts: [
      [{ usage: { used: 150000, size: 200000 } }, { chunks: ['First', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }],
      [
        step(1, { kind: 'started' }),
        // Held until the window has been seen following the compaction.
        ...(holdFile ? [{ hold: { file: holdFile } }] : []),
        step(2, { kind: 'succeeded' }),
        step(3, { kind: 'boundary', before_tokens: 150000, after_tokens: afterTokens }),
        step(4, { kind: 'fence', verified_skip: false }),
        { stopReason: 'end_turn' },
      ],
    ],
  };
}

const textHas = (text) => new Function('sel', `return (document.querySelector(sel)?.textContent ?? '').includes(${JSON.stringify(text)});`);
const phaseIs = (phase) => new Function('sel', `return document.querySelector(sel)?.dataset.phase === ${JSON.stringify(phase)};`);
const pickerShows = (model) => new Function('sel', `return document.querySelector(sel)?.dataset.model === ${JSON.stringify(model)};`);
const idle = (sel) => document.querySelector(sel)?.dataset.busy !== 'true';

export async function transitionSuite(h) {
  await queueWindowSuite(h, 'transition', (holdFile) => scenario(40000, holdFile), completedChecks);
  await queueWindowSuite(h, 'transition-rejected', () => scenario(70000, null), rejectedChecks);
  await queueWindowSuite(h, 'transition-endpoint', () => scenario(40000, null), endpointChecks);
}

/** The phases the view lists, in order. */
const listedPhases = (page) => page.$$eval('[data-testid="transition-phase"]', (els) => els.map((e) => e.dataset.phase));

/** Where the agents record what they got: beside the scenario. */
const recordFile = (w) => w.scenarioFile.replace(/scenario\.json$/, 'agent-record.jsonl');

/** The methods and params of what Corvane sent the agent, in order. */
async function agentCalls(w, method) {
  return (await readFile(recordFile(w), 'utf8'))
    .split('\n')
    .filter((l) => l.includes(`"${method}"`))
    .map((l) => JSON.parse(l))
    .filter((m) => m.method === method);
}

const SMALL_MODEL = { id: TARGET, name: 'Claude Small 100k', contextWindow: 100000, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false };

// Gives the endpoint a second, smaller model (its window 100k beside the 200k default) — or,
// with `otherEndpoint`, a second endpoint on the same model API that offers it — then opens the
// session again so the picker lists it, and runs a first turn: the session has history. Answers
// the id of the endpoint that offers the smaller model.
async function sessionWithHistory(w, otherEndpoint = false) {
  const { check, assert, pageIpc, waitForTestId } = w.h;
  return check(`${w.name}: a session with history offers the smaller model`, async () => {
    let page = w.page;
    const added = await pageIpc(
      page,
      new Function(
        'call',
        otherEndpoint
          ? `return (async () => {
              const listed = await call('endpoint_list', {});
              if (!listed.ok) return listed;
              const first = listed.result.find((e) => e.id === ${JSON.stringify(w.endpointId)});
              return call('endpoint_save', { endpoint: { id: '', name: 'Mock Small', url: first.url, apiKey: 'test-key', protocol: 'anthropic', status: 'unverified',
                latency: null, models: [${JSON.stringify(SMALL_MODEL)}], defaultModel: '', defaultSubagentModel: '' }, set_as_default: false });
            })()`
          : `return call('endpoint_add_model', { id: ${JSON.stringify(w.endpointId)}, model: ${JSON.stringify(SMALL_MODEL)} })`,
      ),
      otherEndpoint ? 'endpoint_save' : 'endpoint_add_model',
    );
    assert(added.ok, `the endpoint change answered ${JSON.stringify(added)}`);
    assert(added.result.models.some((m) => m.id === TARGET && m.contextWindow === 100000), `the endpoint offers ${JSON.stringify(added.result.models)}`);
    // A changed model list reloads the session's runtime (started when the session opened).
    await waitUntil(w.h, 'the runtime reloaded for the new model list', async () => {
      const r = await pageIpc(page, new Function('call', `return call('chat_runtime_reload_status', { session_id: ${JSON.stringify(w.sessionId)} })`), 'chat_runtime_reload_status');
      return r.ok && r.result?.status === 'ready';
    });
    // The page opened again lists what was added; the session's agent, started before, keeps
    // running (a second endpoint's save asks for a reload this session is not part of).
    await w.page.reload({ waitUntil: 'load' });
    page = w.page;
    await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the session after the reload');
    await page.fill('[data-testid="composer-input"]', 'First question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'message', messageWith('First answer'), 'the first answer');
    await waitForTestId(page, 'chat-view', idle, 'the first turn finalised');
    await waitForTestId(page, 'model-picker', pickerShows(SOURCE), 'the picker on the 200k model');
    const labels = await page.$$eval('[data-testid="model-picker"] option', (els) => els.map((e) => e.textContent));
    assert(labels.some((l) => l.includes('Claude Small 100k') && l.includes('100k')), `the picker offers ${JSON.stringify(labels)}`);
    assert(labels.some((l) => l.includes(SOURCE) && l.includes('200k')), `the picker offers ${JSON.stringify(labels)}`);
    return added.result.id;
  });
}

/** Picks the smaller model in the header's picker. */
async function pickTarget(w) {
  const value = await w.page.$eval('[data-testid="model-picker"]', (el, id) => [...el.options].find((o) => o.value.endsWith(`\n${id}`))?.value ?? '', TARGET);
  w.h.assert(value !== '', 'the picker has no entry for the smaller model');
  await w.page.selectOption('[data-testid="model-picker"]', value);
}

async function completedChecks(w) {
  const { check, assert, waitForTestId } = w.h;
  await sessionWithHistory(w);

  await check('transition: picking the smaller model compacts first, and the view follows it', async () => {
    const { page } = w;
    await pickTarget(w);
    await waitForTestId(page, 'model-switching', textHas('正在切换到 Claude Small 100k'), 'the switch under way');
    await waitForTestId(page, 'transition-view', phaseIs('compacting'), 'the transition compacting');
    const line = await page.locator('[data-testid="transition-phase"][data-state="current"]').textContent();
    assert(line === '正在整理原会话上下文', `the current line reads ${line}`);
    const head = await page.locator('[data-testid="transition-selection"]').textContent();
    assert(head.includes('200k') && head.includes('Claude Small 100k（100k）'), `the view names ${head}`);
    // The old model stays shown while the switch runs; nothing offers to cancel it.
    assert((await page.locator('[data-testid="model-picker"]').getAttribute('data-model')) === SOURCE, 'the picker left the old model early');
    assert((await page.locator('[data-testid="transition-view"] button').count()) === 0, 'the running transition offers a button');
    assert((await page.locator('[data-testid="compaction-stop"]').count()) === 0, 'the running transition offers a stop');
    const prompts = await w.prompts();
    assert(prompts[1] === '/compact', `the agent got ${JSON.stringify(prompts)}`);
    await w.shot(page, 'compacting');
  });

  await check('transition: a page opened again mid-transition finds it at its phase, and a check does not end it', async () => {
    const { page } = w;
    await page.reload({ waitUntil: 'load' });
    await waitForTestId(page, 'transition-view', phaseIs('compacting'), 'the transition found compacting after the reload');
    const buttons = await page.$$eval('[data-testid="transition-view"] button', (els) => els.map((e) => e.dataset.testid));
    assert(JSON.stringify(buttons) === '["compaction-recover"]', `the found transition offers ${JSON.stringify(buttons)}`);
    assert(await page.locator('[data-testid="model-picker"]').isDisabled(), 'the picker offers another switch during the transition');
    await page.click('[data-testid="compaction-recover"]');
    await waitForTestId(page, 'compaction-error', (sel) => (document.querySelector(sel)?.textContent ?? '') !== '', 'the check refused');
    const refused = await page.locator('[data-testid="compaction-error"]').textContent();
    assert(/[\u4e00-\u9fff]/.test(refused), `the refusal reads ${refused}`);
    const view = page.locator('[data-testid="transition-view"]');
    assert((await view.getAttribute('data-phase')) === 'compacting' && (await view.getAttribute('data-closed')) === 'false', 'the check changed the transition');
    await w.shot(page, 'found-after-reload');
  });

  await check('transition: the compaction confirmed, the session moves to the smaller model and the picker shows it', async () => {
    const { page } = w;
    await writeFile(w.holdFile, '');
    await waitForTestId(page, 'transition-view', phaseIs('completed'), 'the transition completed');
    await waitForTestId(page, 'model-picker', pickerShows(TARGET), 'the picker on the smaller model');
    const phases = await listedPhases(page);
    assert(phases[0] === 'compacting' || phases[0] === 'preparing', `the view lists ${JSON.stringify(phases)}`);
    assert(phases.at(-1) === 'completed' && phases.indexOf('compacting') < phases.indexOf('completed'), `the view lists ${JSON.stringify(phases)}`);
    const order = ['preparing', 'compacting', 'checking', 'applying', 'completed'];
    assert(phases.every((p, i) => i === 0 || order.indexOf(p) > order.indexOf(phases[i - 1])), `the phases out of order: ${JSON.stringify(phases)}`);
    const last = await page.locator('[data-testid="transition-phase"]').last().textContent();
    assert(last === '已切换到目标模型', `the last line reads ${last}`);
    assert((await page.locator('[data-testid="model-error"]').count()) === 0, 'a model error is shown');
    await waitForTestId(page, 'transition-queue', textHas('队列未暂停'), 'the queue after the transition');
    const switched = await agentCalls(w, 'session/set_config_option');
    assert(switched.some((m) => m.params.value === TARGET), `the agent was switched with ${JSON.stringify(switched.map((m) => m.params))}`);
    const glyphs = await w.h.missingGlyphs(page);
    assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
    await w.shot(page, 'completed');
  });

  await check('transition: the next message goes out under the smaller model', async () => {
    const { page } = w;
    await page.click('[data-testid="transition-dismiss"]');
    await page.fill('[data-testid="composer-input"]', 'After the switch');
    await page.press('[data-testid="composer-input"]', 'Enter');
    const prompts = await waitUntil(w.h, 'the prompt after the switch at the agent', async () => {
      const got = await w.prompts();
      return got.includes('After the switch') ? got : null;
    });
    assert(prompts.at(-1) === 'After the switch', `the agent got ${JSON.stringify(prompts)}`);
    await waitForTestId(page, 'chat-view', idle, 'the turn after the switch finalised');
    // Nothing moved the agent back to the old model for this prompt.
    const switched = await agentCalls(w, 'session/set_config_option');
    assert(switched.at(-1)?.params.value === TARGET, `the agent was switched with ${JSON.stringify(switched.map((m) => m.params))}`);
    const q = await w.listQueue();
    assert(!q.paused, `the queue: ${JSON.stringify(q)}`);
  });
}

async function rejectedChecks(w) {
  const { check, assert, waitForTestId } = w.h;
  await sessionWithHistory(w);

  await check('transition-rejected: a conversation still too large after compaction keeps the old model and pauses the queue', async () => {
    const { page } = w;
    await pickTarget(w);
    await waitForTestId(page, 'transition-view', phaseIs('failed'), 'the transition ended');
    const reason = page.locator('[data-testid="transition-reason"]');
    assert((await reason.getAttribute('data-code')) === 'CONTEXT_WINDOW_TOO_LARGE', `the reason's code is ${await reason.getAttribute('data-code')}`);
    const text = await reason.textContent();
    assert(text.includes('原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择'), `the reason reads ${text}`);
    await waitForTestId(page, 'model-error', textHas('上下文未有效缩减至目标安全范围'), 'the refusal at the picker');
    await waitForTestId(page, 'transition-queue', textHas('上下文迁移超出预算，队列已暂停'), 'the paused queue in the view');
    await waitForTestId(page, 'queue-paused', textHas('上下文迁移超出预算，队列已暂停'), 'the paused queue in the strip');
    assert((await page.locator('[data-testid="model-picker"]').getAttribute('data-model')) === SOURCE, 'the picker left the old model');
    const q = await w.listQueue();
    assert(q.paused && q.pauseReason === 'context_transition_budget_rejected', `the queue: ${JSON.stringify(q)}`);
    const switched = await agentCalls(w, 'session/set_config_option');
    assert(!switched.some((m) => m.params.value === TARGET), `the agent was switched with ${JSON.stringify(switched.map((m) => m.params))}`);
    const prompts = await w.prompts();
    assert(prompts[1] === '/compact', `the agent got ${JSON.stringify(prompts)}`);
    const glyphs = await w.h.missingGlyphs(page);
    assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
    await w.shot(page, 'rejected');
  });
}

async function endpointChecks(w) {
  const { check, assert, waitForTestId } = w.h;
  const otherId = await sessionWithHistory(w, true);

  await check('transition-endpoint: a smaller model of another endpoint is taken over by a new agent that restores the conversation', async () => {
    const { page } = w;
    const groups = await page.$$eval('[data-testid="model-picker"] optgroup', (els) => els.map((e) => e.label));
    assert(groups.includes('Mock API') && groups.includes('Mock Small'), `the picker groups ${JSON.stringify(groups)}`);
    const startsBefore = (await recordedSessionStarts(recordFile(w))).length;
    await pickTarget(w);
    await waitForTestId(page, 'transition-view', phaseIs('completed'), 'the transition completed');
    await waitForTestId(page, 'model-picker', pickerShows(TARGET), 'the picker on the smaller model');
    assert((await page.locator('[data-testid="model-picker"]').getAttribute('data-endpoint')) === otherId, 'the picker is not on the other endpoint');
    const phases = await listedPhases(page);
    assert(phases.includes('compacting') && phases.at(-1) === 'completed', `the view lists ${JSON.stringify(phases)}`);
    // The new agent loaded the conversation the first one compacted, and was put on the model.
    const starts = (await recordedSessionStarts(recordFile(w))).slice(startsBefore);
    assert(starts.some((m) => m.method === 'session/load' && m.params.sessionId === 'test-session-1'), `the session starts after the switch: ${JSON.stringify(starts.map((m) => m.method))}`);
    const switched = await agentCalls(w, 'session/set_config_option');
    assert(switched.at(-1)?.params.value === TARGET, `the agent was switched with ${JSON.stringify(switched.map((m) => m.params))}`);
    await waitForTestId(page, 'transition-queue', textHas('队列未暂停'), 'the queue after the transition');
    await w.shot(page, 'completed');
  });

  await check('transition-endpoint: the next message goes out to the new agent', async () => {
    const { page } = w;
    await page.click('[data-testid="transition-dismiss"]');
    await page.fill('[data-testid="composer-input"]', 'On the new endpoint');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitUntil(w.h, 'the prompt after the switch at the agent', async () => (await w.prompts()).includes('On the new endpoint'));
    await waitForTestId(page, 'chat-view', idle, 'the turn after the switch finalised');
  });
}

