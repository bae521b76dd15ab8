// End-to-end checks of a turn that does not answer at once, with the agent Corvane installs (its
// runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1:
//   - the model API answers 529 and the agent retries (a short budget here): the window counts
//     the wait, then shows the agent's final error in Chinese with its text on a details line,
//     keeps the connection, and its 重试 sends the prompt again to the same agent;
//   - a Bash command that runs for seconds: its card says it runs and counts its time while it
//     runs (the agent sends nothing of it until it ends), and shows the output at its end;
//   - a model API that answers 529 and then recovers: the window shows the agent's retry with its
//     attempt count in Chinese, then the answer; a rate limit that outlasts the agent's retries
//     ends in a Chinese card with the agent's text on its details line.

import { openProjectByPath, useMockEndpoint } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const OVERLOADED = 'Answer while the model is overloaded.';
const RECOVERED = 'The model answers again.';
const SLOW = 'Run the slow count.';
const COUNTED = 'The count is done.';
const HOLD = 'overloaded';
const RECOVERING = 'Answer once the model recovers.';
const RECOVERED_ANSWER = 'The model recovered.';
const RECOVERY_HOLD = 'recovered';
const RATE_LIMITED = 'Answer while the model is rate limited.';
const SLOW_COMMAND = 'for i in 1 2 3 4 5; do echo tick $i; sleep 1; done';

function overloaded() {
  return [{ when: OVERLOADED, replies: [{ holdUntil: HOLD, error: { status: 529, message: 'Overloaded' } }] }];
}

function slowCount() {
  return [
    {
      when: SLOW,
      replies: [
        { tool: { id: 'toolu_live_count', name: 'Bash', input: { command: SLOW_COMMAND, description: 'Count slowly' } } },
        { text: COUNTED },
      ],
    },
  ];
}

// The first call answered 529, the agent's retry held mid-answer until the window has shown the
// retry, then answered; every call of the other prompt answered 429.
function recovering() {
  return [
    { when: RECOVERING, replies: [{ error: { status: 529, message: 'Overloaded' }, errorTimes: 1, blocks: [{ hold: RECOVERY_HOLD }, { text: RECOVERED_ANSWER }] }] },
    { when: RATE_LIMITED, replies: [{ error: { status: 429, message: 'Rate limited', retryAfter: 0 } }] },
  ];
}

/** The mock's turns from now on: what it answered before is forgotten. */
async function setTurns(h, base, list) {
  await fetch(`${base}/__reset`, { method: 'POST' });
  const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(list) });
  h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
}

export async function dailyUseLiveSection(h) {
  const options = {
    // Two retries instead of the agent's ten (about three minutes of back-off): the same path, short.
    env: { CLAUDE_CODE_MAX_RETRIES: '2' },
    beforeStart: ({ base }) => setTurns(h, base, overloaded()),
  };
  await dailyUseSection(h, 'daily-use-live', options, (s) => checks(h, s));
}

async function checks(h, { projectDir, mockApi, base, target, page, problems, shots, shot, corvane }) {
  const { check, assert, log, waitForTestId, withTimeout, missingGlyphs } = h;
  const { waitTurn, saved, idle, send, permissionCard, answer } = agentTurns(corvane);
  const glyphsOk = async (page) => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
  };
  const connection = (page) => page.locator('[data-testid="connection"]').textContent();

  const mainCalls = async (text) =>
    (await (await fetch(`${base}/__requests`)).json()).filter((r) => r.path === '/v1/messages' && r.body.includes(text) && r.body.includes('"tools"')).length;
  {
    await check(
      'daily-use-live: the project opens with the mock endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('daily-use-live: while the model API does not answer, the window counts the wait', async () => {
      await send(page, OVERLOADED);
      await waitTurn(page, 'the wait counted past 2 s', (sel) => Number(document.querySelector(sel)?.dataset.seconds ?? 0) >= 2, '[data-testid="turn-waiting"]');
      const wait = await page.locator('[data-testid="turn-waiting"]').textContent();
      assert(/正在等待模型回复… 已等待 \d+ 秒/.test(wait), `the wait reads ${wait}`);
      assert((await connection(page)) === '运行中…', `the header reads ${await connection(page)}`);
      await shot(page, 'model-wait-counted');
      await glyphsOk(page);
    });

    await check('daily-use-live: after its retries the agent\'s error reads in Chinese with its text below, and the connection stands', async () => {
      await fetch(`${base}/__hold?release=${HOLD}`);
      await waitTurn(page, 'the turn error', (sel) => document.querySelector(sel) !== null, '[data-testid="turn-error"]');
      await idle(page, 'the failed turn closed');
      const shown = await page.locator('[data-testid="turn-error"] p').first().textContent();
      assert(shown.startsWith('模型 API 返回错误 529（服务过载）'), `the error reads ${shown}`);
      const detail = await page.locator('[data-testid="turn-error-detail"]').textContent();
      assert(detail.includes('API Error') && detail.includes('529'), `the details line reads ${detail}`);
      // The agent's own retries: the first call and more, each answered 529.
      const calls = await mainCalls(OVERLOADED);
      assert(calls >= 3, `the mock saw ${calls} calls of the prompt`);
      const state = await connection(page);
      assert(state === '已连接', `the header reads ${state}`);
      assert(!(await page.locator('[data-testid="turn-end"][data-reason="disconnected"]').count()), 'the turn ends as a lost connection');
      assert(await page.locator('[data-testid="turn-retry"]').isVisible(), 'no 重试 on the error');
      await shot(page, 'model-error-chinese');
      await glyphsOk(page);
    });

    await check('daily-use-live: 重试 sends the prompt again to the same agent, which answers', async () => {
      await setTurns(h, base, [{ when: OVERLOADED, replies: [{ text: RECOVERED }] }, ...slowCount()]);
      await page.click('[data-testid="turn-retry"]');
      await saved(page, RECOVERED, 'the answer after 重试');
      await idle(page, 'the retried turn closed');
      assert((await connection(page)) === '已连接', `the header reads ${await connection(page)}`);
      const again = await mainCalls(OVERLOADED);
      assert(again >= 1, `the mock saw ${again} calls of the retried prompt`);
      await shot(page, 'model-error-retried');
    });

    await check('daily-use-live: a running Bash command shows that it runs, and for how long, before its output comes', async () => {
      await send(page, SLOW);
      await permissionCard(page, 'Bash');
      await answer(page, 'allow_once');
      const card = '[data-testid="tool-card"][data-tool="Bash"]';
      await waitTurn(page, 'the running card counted past 2 s', (sel) => {
        const el = document.querySelector(sel);
        const t = el?.querySelector('[data-testid="tool-elapsed"]')?.textContent ?? '';
        return Number(/已运行 (\d+) 秒/.exec(t)?.[1] ?? 0) >= 2;
      }, card);
      const status = await page.locator(`${card} [data-testid="tool-status"]`).textContent();
      assert(status === '运行中', `the running card says ${status}`);
      await page.click(`${card} .tool-head`);
      const note = await page.locator(`${card} [data-testid="bash-running"]`).textContent();
      assert(note.includes('命令运行中'), `the running card's body reads ${note}`);
      await shot(page, 'bash-running');
      await glyphsOk(page);
      await saved(page, COUNTED, 'the turn after the count');
      await idle(page, 'the count turn closed');
      const done = await page.locator(card).last();
      const text = await done.textContent();
      assert(text.includes('已完成') && !text.includes('已运行'), `the ended card reads ${text}`);
      if ((await done.getAttribute('data-open')) !== 'true') await done.locator('.tool-head').click();
      await waitForTestId(page, 'tool-card', (sel) => [...document.querySelectorAll(sel)].some((c) => c.textContent.includes('tick 5')), 'the output after the end');
      await shot(page, 'bash-ended');
    });

    await check('daily-use-live: a 529 shows the agent\'s retry with its attempt count in Chinese, then the answer', async () => {
      await setTurns(h, base, recovering());
      const errorsBefore = await page.locator('[data-testid="turn-error"]').count();
      await send(page, RECOVERING);
      const status = '[data-testid="turn-retry-status"], [data-testid="api-retry"]';
      await waitTurn(page, 'the retry status', (sel) => document.querySelector(sel) !== null, status);
      const shown = await page.locator(status).first().textContent();
      assert(/智能体正在第 1\/2 次重试/.test(shown), `the retry status reads ${shown}`);
      assert(shown.includes('模型服务暂时不可用'), `the retry status names no cause: ${shown}`);
      assert(!/Retrying|attempt/i.test(shown), `English in the retry status: ${shown}`);
      await shot(page, 'model-retry-status');
      await glyphsOk(page);
      await fetch(`${base}/__hold?release=${RECOVERY_HOLD}`);
      await saved(page, RECOVERED_ANSWER, 'the answer after the retry');
      await idle(page, 'the recovered turn closed');
      assert((await page.locator('[data-testid="turn-error"]').count()) === errorsBefore, 'the recovered turn shows an error');
      assert(!(await page.locator(status).count()), 'the retry status outlived the answer');
      const calls = await mainCalls(RECOVERING);
      assert(calls >= 2, `the mock saw ${calls} calls of the prompt`);
    });

    await check('daily-use-live: a rate limit that outlasts the agent\'s retries ends in a Chinese card', async () => {
      await send(page, RATE_LIMITED);
      await waitTurn(page, 'the turn error', (sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes('429')), '[data-testid="turn-error"]');
      await idle(page, 'the failed turn closed');
      const card = page.locator('[data-testid="turn-error"]').last();
      const shown = await card.locator('p').first().textContent();
      assert(shown.startsWith('模型 API 返回错误 429（请求过于频繁）'), `the error reads ${shown}`);
      const detail = await card.locator('[data-testid="turn-error-detail"]').textContent();
      assert(detail.includes('MODEL_RATE_LIMITED') && detail.includes('Rate limited'), `the details line reads ${detail}`);
      // The answer's body, without its error card: the agent's text is only on the details line.
      const body = await page.evaluate(() => {
        const all = [...document.querySelectorAll('[data-testid="message"]')];
        const last = all[all.length - 1]?.cloneNode(true);
        last?.querySelectorAll('[data-testid="turn-error"]').forEach((e) => e.remove());
        return last?.textContent ?? '';
      });
      assert(!body.includes('API Error') && !body.includes('Rate limited'), `the agent's English text stands as the answer: ${body}`);
      assert((await connection(page)) === '已连接', `the header reads ${await connection(page)}`);
      await shot(page, 'model-rate-limited');
      await glyphsOk(page);
    });

    await check('daily-use-live: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# daily-use-live screenshots: ${shots.length} under ${h.artifacts}`);
    });
  }
}
