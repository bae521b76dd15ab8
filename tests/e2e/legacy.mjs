// End-to-end checks of the agent's older question tool in the window: a turn that asks through
// it ends with the question shown above the composer; answering it with a choice and a typed
// addition starts the follow-up turn with that text, after which the next message is admitted;
// a cancelled question leaves the queue paused with the native reason. Run by run.mjs with a
// Corvane of its own in a fresh home; the agent is the ACP test agent.

import { queueWindowSuite } from './queue.mjs';

const QUESTION = '用哪种数据库？';
const OPTIONS = ['SQLite', { id: 'pg', label: 'Postgres', description: '服务器部署' }, 3];

function scenario() {
  const ask = (callId, question) => [
    { chunks: ['Let me', ' ask'], delayMs: 20 },
    { legacyQuestion: { callId, question, options: OPTIONS } },
    { stopReason: 'end_turn' },
  ];
  const answer = (text) => [{ chunks: [text, ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }];
  return {
    initialize: {
      result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] },
    },
    prompts: [ask('legacy-1', QUESTION), answer('Follow-up'), answer('Third'), ask('legacy-2', '要继续吗？')],
  };
}

const messageWith = (text) =>
  new Function('sel', `return [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(${JSON.stringify(text)}));`);
const idle = (sel) => document.querySelector(sel)?.dataset.busy !== 'true';

export async function legacySuite(h) {
  await queueWindowSuite(h, 'legacy', scenario, legacyChecks);
}

async function legacyChecks(w) {
  const { check, assert, waitForTestId } = w.h;
  const send = async (text) => {
    await w.page.fill('[data-testid="composer-input"]', text);
    await w.page.press('[data-testid="composer-input"]', 'Enter');
  };

  await check('legacy: a turn that asks through the older question tool ends with the question and its choices shown', async () => {
    const { page } = w;
    await send('First question');
    await waitForTestId(page, 'legacy-question', (sel) => document.querySelector(sel)?.dataset.state === 'pending', 'the open question');
    await waitForTestId(page, 'chat-view', idle, 'the asking turn finalised');
    const card = page.locator('[data-testid="legacy-question"]');
    const text = await card.locator('.question-text').textContent();
    assert(text === QUESTION, `the question reads ${text}`);
    const choices = await card.locator('.question-choice').allTextContents();
    assert(JSON.stringify(choices) === JSON.stringify(['SQLite', 'Postgres服务器部署']), `the choices read ${JSON.stringify(choices)}`);
    const glyphs = await w.h.missingGlyphs(page);
    assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
    await w.shot(page, 'question');
  });

  await check('legacy: the answer goes to the agent as the next prompt and its turn is saved; the question goes', async () => {
    const { page } = w;
    const card = page.locator('[data-testid="legacy-question"]');
    await card.locator('[data-testid="legacy-choice"]').nth(1).check();
    await card.locator('[data-testid="legacy-text"]').fill('版本 16');
    await card.locator('[data-testid="legacy-answer"]').click();
    await waitForTestId(page, 'message', messageWith('Follow-up answer'), 'the follow-up turn saved');
    await waitForTestId(page, 'chat-view', idle, 'the follow-up turn finalised');
    await waitForTestId(page, 'legacy-questions', (sel) => document.querySelector(sel) === null, 'the question gone');
    const prompts = await w.prompts();
    assert(prompts.length === 2 && prompts[1] === 'Postgres\n\n补充：版本 16', `the agent got ${JSON.stringify(prompts)}`);
    const texts = await page.locator('[data-testid="message"]').allTextContents();
    assert(texts.some((t) => t.includes('补充：版本 16')), `the messages read ${JSON.stringify(texts)}`);
  });

  await check('legacy: after the answer the next message is admitted as its own turn', async () => {
    const { page } = w;
    await send('Third question');
    await waitForTestId(page, 'message', messageWith('Third answer'), 'the third turn saved');
    await waitForTestId(page, 'chat-view', idle, 'the third turn finalised');
    const prompts = await w.prompts();
    assert(prompts[2] === 'Third question', `the agent got ${JSON.stringify(prompts)}`);
  });

  await check('legacy: a cancelled question leaves the queue paused with its reason', async () => {
    const { page } = w;
    await send('Fourth question');
    await waitForTestId(page, 'legacy-question', (sel) => document.querySelector(sel)?.dataset.state === 'pending', 'the second question');
    await waitForTestId(page, 'chat-view', idle, 'the asking turn finalised');
    await page.click('[data-testid="legacy-cancel"]');
    await waitForTestId(page, 'legacy-questions', (sel) => document.querySelector(sel) === null, 'the question gone');
    await waitForTestId(page, 'queue-paused', (sel) => document.querySelector(sel)?.textContent.includes('已取消待答，队列保持暂停'), 'the pause banner');
    const q = await w.listQueue();
    assert(q.paused && q.pauseReason === '已取消待答，队列保持暂停', `the queue: ${JSON.stringify(q)}`);
    await w.shot(page, 'cancelled');
  });
}
