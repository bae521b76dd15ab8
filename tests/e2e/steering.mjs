// End-to-end checks of steering in the window: while a turn runs on an agent that can take input
// into it, the composer offers 引导; the text sent with Ctrl+Enter reaches the agent inside that
// turn (as its second prompt, after which the first ends as a hand-over), shows in the chat as
// the user's message, and the turn ends once and is saved. Run by run.mjs with a Corvane of its
// own in a fresh home; the agent is the ACP test agent with the steering capabilities.

import { queueWindowSuite } from './queue.mjs';

const STEER_TEXT = '改用增量构建';

function scenario() {
  return {
    initialize: {
      result: {
        protocolVersion: 1,
        agentCapabilities: {
          loadSession: true,
          _meta: { corvaneInputAck: { v: 1 }, corvaneSteering: { v: 1, handoff: true, finalBoundary: 'native_idle' } },
        },
        authMethods: [{ id: 'gateway', name: 'gateway' }],
      },
    },
    prompts: [
      // The first turn streams and waits for the steering prompt, then ends as its hand-over.
      [
        { chunks: ['First', ' part'], delayMs: 20 },
        { awaitPrompt: 2 },
        {
          result: {
            stopReason: 'end_turn',
            _meta: { corvaneSteering: { v: 1, inputId: '$prompt[1].inputId', kind: 'handoff', nextInputId: '$prompt[2].inputId' } },
          },
        },
      ],
      [
        { inputAck: '$prompt[2].inputId' },
        { chunks: [' then', ' steered'], delayMs: 20 },
        { result: { stopReason: 'end_turn', _meta: { corvaneSteering: { v: 1, inputId: '$prompt[2].inputId', kind: 'final' } } } },
      ],
      // An agent that steers ends every prompt with its boundary.
      [
        { chunks: ['Next', ' answer'], delayMs: 20 },
        { result: { stopReason: 'end_turn', _meta: { corvaneSteering: { v: 1, inputId: '$prompt[3].inputId', kind: 'final' } } } },
      ],
      // Held again for an input moved from the queue into it.
      [
        { chunks: ['Fourth', ' part'], delayMs: 20 },
        { awaitPrompt: 5 },
        {
          result: {
            stopReason: 'end_turn',
            _meta: { corvaneSteering: { v: 1, inputId: '$prompt[4].inputId', kind: 'handoff', nextInputId: '$prompt[5].inputId' } },
          },
        },
      ],
      [
        { inputAck: '$prompt[5].inputId' },
        { chunks: [' then', ' the queued one'], delayMs: 20 },
        { result: { stopReason: 'end_turn', _meta: { corvaneSteering: { v: 1, inputId: '$prompt[5].inputId', kind: 'final' } } } },
      ],
    ],
  };
}

const messageWith = (text) =>
  new Function('sel', `return [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(${JSON.stringify(text)}));`);
// In the turn as it streams or, once it is saved, in its message: a fast turn may be saved before the page looks.
const shownWith = (text) =>
  new Function(
    '_sel',
    `return [...document.querySelectorAll('[data-testid="live-turn"], [data-testid="message"]')].some((m) => m.textContent.includes(${JSON.stringify(text)}));`,
  );
const idle = (sel) => document.querySelector(sel)?.dataset.busy !== 'true';

export async function steeringSuite(h) {
  await queueWindowSuite(h, 'steering', scenario, steeringChecks);
}

async function steeringChecks(w) {
  const { check, assert, waitForTestId } = w.h;

  await check('steering: while the turn runs the composer offers to send into it', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', 'First question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'live-turn', messageWith('First part'), 'the running first turn');
    await waitForTestId(page, 'steer', (sel) => document.querySelector(sel) !== null, 'the steering button');
    const glyphs = await w.h.missingGlyphs(page);
    assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
  });

  await check('steering: Ctrl+Enter sends the text into the running turn, which ends once with it', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', STEER_TEXT);
    await page.press('[data-testid="composer-input"]', 'Control+Enter');
    await waitForTestId(page, 'message', shownWith('then steered'), 'the steered part of the turn');
    await w.shot(page, 'steered');
    await waitForTestId(page, 'chat-view', idle, 'the turn finalised');
    const prompts = await w.prompts();
    assert(JSON.stringify(prompts) === JSON.stringify(['First question', STEER_TEXT]), `the agent got ${JSON.stringify(prompts)}`);
    // The steering input stands inside the turn, after what was answered before it and before
    // its answer, which begins a block of its own; it is not a row of its own as well.
    const texts = await page.locator('[data-testid="message"]').allTextContents();
    const column = texts.join('\n');
    const order = ['First question', 'First part', STEER_TEXT, 'then steered'].map((t) => column.indexOf(t));
    assert(order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1])), `the messages read ${JSON.stringify(texts)}`);
    assert(texts.filter((t) => t.includes(STEER_TEXT)).length === 1, `the steering input shows more than once: ${JSON.stringify(texts)}`);
    const blocks = await page.locator('[data-testid="message"][data-role="assistant"]').last().evaluate((el) =>
      [...el.querySelectorAll('.turn > *')].map((n) => (n.matches('[data-testid="steer-message"]') ? 'steer' : n.textContent.trim())),
    );
    assert(JSON.stringify(blocks) === JSON.stringify(['First part', 'steer', 'then steered']), `the turn reads ${JSON.stringify(blocks)}`);
    // Read again from the store, the saved turn keeps that order.
    const sid = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
    await page.reload({ waitUntil: 'load' });
    await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the reload');
    if ((await page.locator('[data-testid="chat-view"]').getAttribute('data-session').catch(() => null)) !== sid)
      await page.click(`[data-testid="session-row"][data-id="${sid}"] [data-testid="session-link"]`);
    await waitForTestId(page, 'message', messageWith('then steered'), 'the steered turn after the reload');
    const reread = await page.locator('[data-testid="message"][data-role="assistant"]').last().evaluate((el) =>
      [...el.querySelectorAll('.turn > *')].map((n) => (n.matches('[data-testid="steer-message"]') ? 'steer' : n.textContent.trim())),
    );
    assert(JSON.stringify(reread) === JSON.stringify(blocks), `after a reload the turn reads ${JSON.stringify(reread)}`);
    const rows = await page.locator('[data-testid="message"]').allTextContents();
    assert(rows.filter((t) => t.includes(STEER_TEXT)).length === 1, `after a reload the steering input shows ${JSON.stringify(rows)}`);
    // It went out inside that turn: nothing offers to send it again.
    const notice = await page.locator('[data-testid="composer-notice"]').allTextContents();
    assert(notice.length === 0, `after a reload the composer says ${JSON.stringify(notice)}`);
    await w.shot(page, 'steered-after-reload');
    const q = await w.listQueue();
    assert(!q.paused && q.inputs.length === 0, `the queue: ${JSON.stringify(q)}`);
    // Delivered: nothing is left to review.
    await waitForTestId(page, 'steering-panel', (sel) => document.querySelector(sel) === null, 'the steering panel gone');
  });

  await check('steering: the next message after the steered turn is admitted as its own turn', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', 'Next question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'message', messageWith('Next answer'), 'the next turn saved');
    await waitForTestId(page, 'chat-view', idle, 'the next turn finalised');
  });

  await check('steering: a queued input moved from the queue strip goes into the running turn', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', 'Fourth question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'live-turn', messageWith('Fourth part'), 'the running fourth turn');
    await page.fill('[data-testid="composer-input"]', 'Queued steer');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'queue-steer', (sel) => document.querySelector(sel) !== null, 'the queued input offered for steering');
    await page.click('[data-testid="queue-steer"]');
    await waitForTestId(page, 'message', shownWith('then the queued one'), 'the steered part of the fourth turn');
    await waitForTestId(page, 'chat-view', idle, 'the fourth turn finalised');
    const prompts = await w.prompts();
    assert(prompts.length === 5 && prompts[4] === 'Queued steer', `the agent got ${JSON.stringify(prompts)}`);
    await waitForTestId(page, 'queue-strip', (sel) => document.querySelector(sel) === null, 'the strip emptied');
    const texts = await page.locator('[data-testid="message"]').allTextContents();
    assert(texts.filter((t) => t.includes('Queued steer')).length === 1, `the messages read ${JSON.stringify(texts)}`);
  });
}
