// End-to-end checks of a session's compaction controls: the user compacts a session with
// instructions from its controls, sees the compaction under way, the closed record with the new
// context size (in the header's context figure too) and the history, and the next message goes
// out as usual; then the agent dies in the middle of a second compaction, the record says that
// its outcome is not known, and the user ends it as incomplete, which closes it and leaves the
// queue paused. Run by run.mjs with a Corvane of its own in a fresh home; the agent is the ACP
// test agent, announcing native compaction and reporting its steps.

import { writeFile } from 'node:fs/promises';
import { messageWith, queueWindowSuite } from './queue.mjs';

const INSTRUCTIONS = '保留接口说明';
const AT = (n) => `2026-12-19T08:00:0${n}Z`;

/** One compaction step of the operation that prompt `prompt` asked for. */
const step = (prompt, generation, sequence, event) => ({
  compaction: {
    v: 1,
    operationId: `$prompt[${prompt}].compactionOperationId`,
    generation,
    mode: 'manual',
    sourceSequence: sequence,
    observedAt: AT(sequence),
    event,
  },
});

function scenario(holdFile) {
  return {
    initialize: {
      result: {
        protocolVersion: 1,
        agentCapabilities: { loadSession: true, _meta: { corvaneInputAck: { v: 1 }, corvaneCompaction: { v: 1, lifecycle: true, manual: true, fence: 'native_idle', skipWithoutBoundary: 'manual_only' } } },
        authMethods: [{ id: 'gateway', name: 'gateway' }],
      },
    },
    prompts: [
      [{ usage: { used: 150000, size: 200000 } }, { chunks: ['First', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }],
      // The manual compaction: started, succeeded, the new context's boundary, the fence.
      [
        step(2, 1, 1, { kind: 'started' }),
        // Held until the window has been seen showing the compaction under way.
        { hold: { file: holdFile } },
        step(2, 1, 2, { kind: 'succeeded' }),
        step(2, 1, 3, { kind: 'boundary', before_tokens: 150000, after_tokens: 20000 }),
        step(2, 1, 4, { kind: 'fence', verified_skip: false }),
        { stopReason: 'end_turn' },
      ],
      [{ chunks: ['Next', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }],
      // The second compaction: the agent dies after its start.
      [step(4, 2, 5, { kind: 'started' }), { crash: true }],
    ],
  };
}

const textHas = (text) => new Function('sel', `return (document.querySelector(sel)?.textContent ?? '').includes(${JSON.stringify(text)});`);
const closedWith = (text) =>
  new Function('sel', `return (document.querySelector(sel)?.querySelector('[data-testid="compaction-closed"]')?.textContent ?? '').includes(${JSON.stringify(text)});`);
const idle = (sel) => document.querySelector(sel)?.dataset.busy !== 'true';
const present = (sel) => document.querySelector(sel) !== null;

export async function compactionSuite(h) {
  await queueWindowSuite(h, 'compaction', scenario, compactionChecks);
}

async function compactionChecks(w) {
  const { check, assert, waitForTestId } = w.h;

  await check('compaction: after a turn the session offers a manual compaction', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', 'First question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'message', messageWith('First answer'), 'the first answer');
    await waitForTestId(page, 'chat-view', idle, 'the first turn finalised');
    await waitForTestId(page, 'compact-open', present, 'the manual compaction entry');
    await waitForTestId(page, 'usage', textHas('150k/200k'), 'the context figure before');
  });

  await check('compaction: compacting from the controls shows the compaction under way', async () => {
    const { page } = w;
    await w.shot(page, 'compaction-offered');
    await page.click('[data-testid="compact-open"]');
    await page.fill('[data-testid="compact-instructions"]', `  ${INSTRUCTIONS}\n`);
    await w.shot(page, 'compaction-form');
    await page.click('[data-testid="compact-submit"]');
    await waitForTestId(page, 'compaction-indicator', textHas('正在压缩上下文…'), 'the compaction under way');
    await w.shot(page, 'compaction-running');
  });

  await check('compaction: while the record is open a prompt is refused as waiting for the compaction', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', 'Too early');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'composer-notice', textHas('会话压缩尚未结束，请在桌面端继续'), 'the prompt refused during the compaction');
    const prompts = await w.prompts();
    assert(!prompts.includes('Too early'), `the agent got ${JSON.stringify(prompts)}`);
  });

  await check('compaction: the compaction ends with the record closed and the new size', async () => {
    const { page } = w;
    await writeFile(w.holdFile, '');
    // Waited on the whole panel: a refusal shows beside the record, and a failure prints both.
    await waitForTestId(page, 'compaction-panel', closedWith('上下文已压缩'), 'the closed record');
    await w.shot(page, 'compaction-closed');
    const closed = await page.locator('[data-testid="compaction-closed"]').textContent();
    assert(closed.includes('压缩前 150,000 词元 → 压缩后 20,000 词元'), `the record reads ${closed}`);
    await waitForTestId(page, 'usage', textHas('20k/200k'), 'the context figure after');
    const history = await page.locator('[data-testid="compaction-history"] summary').textContent();
    assert(history.includes('压缩记录（1）'), `the history reads ${history}`);
    const prompts = await w.prompts();
    assert(prompts[1] === `/compact ${INSTRUCTIONS}`, `the agent got ${JSON.stringify(prompts)}`);
    const glyphs = await w.h.missingGlyphs(page);
    assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
  });

  await check('compaction: the next message after the compaction goes out as its own turn', async () => {
    const { page } = w;
    await page.fill('[data-testid="composer-input"]', 'Next question');
    await page.press('[data-testid="composer-input"]', 'Enter');
    await waitForTestId(page, 'message', messageWith('Next answer'), 'the next turn saved');
    await waitForTestId(page, 'chat-view', idle, 'the next turn finalised');
    const q = await w.listQueue();
    assert(!q.paused, `the queue: ${JSON.stringify(q)}`);
  });

  await check('compaction: an agent that dies mid-compaction leaves a record to settle, ended as incomplete', async () => {
    const { page } = w;
    await page.click('[data-testid="compaction-dismiss"]');
    await page.click('[data-testid="compact-open"]');
    await page.click('[data-testid="compact-submit"]');
    await waitForTestId(page, 'compaction-indicator', textHas('压缩执行或保存尚未确认，请核对原实例'), 'the uncertain record');
    await waitForTestId(page, 'compaction-uncertain', textHas('压缩状态尚未确认，请核对原执行'), 'the uncertain outcome at its operation');
    await w.shot(page, 'compaction-uncertain');
    const prompts = await w.prompts();
    assert(prompts[3] === '/compact', `the agent got ${JSON.stringify(prompts)}`);
    await page.click('[data-testid="compaction-finish"]');
    await waitForTestId(page, 'compaction-panel', closedWith('原压缩执行已结束，保留已确认的上下文证据'), 'the record closed as interrupted');
    await waitForTestId(page, 'queue-paused', textHas('上下文压缩被中断，队列已暂停'), 'the queue paused by the interruption');
    await w.shot(page, 'compaction-interrupted');
    const q = await w.listQueue();
    assert(q.paused && q.pauseReason === 'compaction_interrupted', `the queue: ${JSON.stringify(q)}`);
  });
}
