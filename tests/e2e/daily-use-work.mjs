// A day's work in the window with the agent Corvane installs (its model API the mock on
// 127.0.0.1): what the user types is never lost, the view follows what the user has to act on,
// and a stop leaves no empty pause banner behind. A section of the daily-use suite.

import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { inPage, openProjectByPath, useMockEndpoint, waitUntil } from './chat.mjs';
import { TURN_TIMEOUT_MS, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const PROMPTS = {
  greet: '请慢慢地打个招呼。',
  story: '讲一个很长的故事。',
  write: '写下问候文件。',
  slow: '慢慢想一想。',
  after: '马上回答。',
  other: '另一个会话里写到一半的话',
};

// A Chinese answer long enough to scroll the conversation several screens.
const STORY = Array.from({ length: 60 }, (_, i) => `第 ${i + 1} 段：故事还在继续，主人公走过了又一座山。`).join('\n\n');

function turns(projectDir) {
  return [
    { when: PROMPTS.greet, replies: [{ text: '你好，我已经读到了你附上的笔记。', chunkSize: 4, chunkDelayMs: 30 }] },
    { when: PROMPTS.story, replies: [{ text: STORY }] },
    {
      when: PROMPTS.write,
      replies: [
        // Held until the user has scrolled away again: the card must come to them.
        { holdUntil: 'daily-write', tool: { id: 'toolu_daily_write', name: 'Write', input: { file_path: path.join(projectDir, 'greeting.txt'), content: '你好\n' } } },
        { text: '问候文件已经写好。' },
      ],
    },
    { when: PROMPTS.slow, replies: [{ blocks: [{ text: '正在仔细考虑' }, { hold: 'never' }] }] },
    { when: PROMPTS.after, replies: [{ text: '这就回答你。' }] },
    { when: PROMPTS.other, replies: [{ text: '另一个会话也收到了。' }] },
  ];
}

export async function dailyUseWorkSection(h) {
  const options = {
    viewport: { width: 1280, height: 860 },
    setup: ({ projectDir }) => writeFile(path.join(projectDir, 'notes.txt'), '笔记：今天要写问候文件。\n'),
    beforeStart: async ({ base, projectDir }) => {
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns(projectDir)) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use', options, (s) => dayOfWork(h, s));
}

async function dayOfWork(h, { projectDir, mockApi, base, page, problems, shots, shot, corvane: running, restart, target: firstTarget }) {
  const { check, assert, log, pageIpc, waitForTestId } = h;
  const release = (id) => fetch(`${base}/__hold?release=${encodeURIComponent(id)}`);
  const waitTurn = (page, what, predicate, arg) =>
    page.waitForFunction(predicate, arg, { timeout: TURN_TIMEOUT_MS, polling: 50 }).catch(async () => {
      const chat = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.innerText.slice(-1500) ?? '(no chat)').catch(() => '(page gone)');
      throw new Error(`${what} not seen within ${TURN_TIMEOUT_MS} ms; the chat reads ${JSON.stringify(chat)}\n${running()?.stderrTail().slice(-3000)}`);
    });
  const saved = (page, text, what) =>
    waitTurn(page, what, ([sel, t]) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(t)), ['[data-testid="message"]', text]);
  const idle = (page, what) => waitTurn(page, what, () => document.querySelector('[data-testid="chat-view"]')?.dataset.busy !== 'true');
  const box = (page) => page.locator('[data-testid="composer-input"]').inputValue();
  const chips = (page) => page.locator('[data-testid="composer-file"]').allTextContents();
  const sessionId = (page) => page.locator('[data-testid="chat-view"]').getAttribute('data-session');
  const openSession = async (page, id) => {
    await page.evaluate((sid) => (location.hash = `#/s/${encodeURIComponent(sid)}`), id);
    await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.dataset.session === v.id', { id }), `the session ${id}`);
  };
  const glyphsDrawn = async (page) => {
    const glyphs = await h.withTimeout(h.missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
  };
  const queueOf = async (page, id) => {
    const listed = await pageIpc(page, new Function('call', `return call('chat_queue_list', { session_id: ${JSON.stringify(id)} })`), 'chat_queue_list');
    assert(listed.ok, `chat_queue_list answered ${JSON.stringify(listed)}`);
    return typeof listed.result === 'string' ? JSON.parse(listed.result) : listed.result;
  };
  /** Where the message column stands: how far from its end, and whether `selector` (inside it) is in view. */
  const column = (page, selector = null) =>
    page.evaluate((sel) => {
      const el = document.querySelector('[data-testid="message-list"]');
      if (!el) return null;
      const r = el.getBoundingClientRect();
      const target = sel ? el.querySelector(sel) : null;
      const t = target?.getBoundingClientRect();
      return {
        fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
        scrollTop: el.scrollTop,
        inView: t ? t.top >= r.top - 1 && t.bottom <= r.bottom + 1 : null,
      };
    }, selector);
  /** Scrolls the column up the way a user does (the wheel over it), until it stands far from its end. */
  const scrollUp = async (page) => {
    const r = await page.locator('[data-testid="message-list"]').boundingBox();
    await page.mouse.move(r.x + r.width / 2, r.y + r.height / 2);
    await waitUntil(h, 'the column scrolled up', async () => {
      await page.mouse.wheel(0, -1200);
      const c = await column(page);
      return c && c.fromEnd > 800 ? c : null;
    });
    await waitForTestId(page, 'jump-latest', (sel) => document.querySelector(sel) !== null, 'the jump back chip');
  };

  {
    let target = firstTarget;
    let first = '';
    // The session of the day's work once the endpoint is there.
    let work = '';

    await check(
      'daily-use: a project opens before any endpoint exists, the runtime ready',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await openProjectByPath(h, page, projectDir);
        first = await sessionId(page);
      },
      { isFatal: true },
    );

    await check('daily-use: a prompt refused for want of an endpoint stays in the composer with its attached file', async () => {
      await page.fill('[data-testid="composer-input"]', `${PROMPTS.greet} @notes`);
      await waitForTestId(page, 'picker-item', (sel) => [...document.querySelectorAll(sel)].some((i) => i.dataset.path === 'notes.txt'), 'notes.txt in the file picker');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'composer-file', (sel) => document.querySelector(sel)?.textContent.includes('notes.txt'), 'the attached file');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'composer-notice', (sel) => document.querySelector(sel)?.textContent.includes('未配置 API 端点'), 'the refusal');
      const notice = await page.locator('[data-testid="composer-notice"]').textContent();
      assert(!/[A-Z_]{6,}/.test(notice), `the refusal shows a code: ${notice}`);
      assert((await box(page)).trim() === PROMPTS.greet, `the composer holds ${JSON.stringify(await box(page))}`);
      assert((await chips(page)).some((c) => c.includes('notes.txt')), 'the attached file is gone');
      await shot(page, 'refused-no-endpoint');
      await glyphsDrawn(page);
    });

    await check('daily-use: the prompt survives the trip to the settings to add the endpoint, and a reload', async () => {
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'settings-page', (sel) => document.querySelector(sel) !== null, 'the settings page');
      await shot(page, 'settings');
      const restored = async (what) => {
        await waitForTestId(page, 'composer-input', inPage('(sel, v) => document.querySelector(sel)?.value.trim() === v.text', { text: PROMPTS.greet }), what);
        assert((await chips(page)).some((c) => c.includes('notes.txt')), `${what}: the attachments read ${JSON.stringify(await chips(page))}`);
      };
      await page.click('[data-testid="settings-back"]');
      await restored('the prompt back from the settings');
      // The endpoint is added (through the page's own connection) and the page reloaded.
      await useMockEndpoint(h, page, mockApi);
      await openSession(page, first);
      await restored('the prompt after the endpoint was added and the page reloaded');
      await shot(page, 'prompt-restored');
    });

    await check('daily-use: each conversation keeps its own unsent text across switches', async () => {
      await page.click('[data-testid="session-new"]');
      await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.session === '', 'the new conversation');
      assert((await box(page)) === '', `the new conversation's composer holds ${JSON.stringify(await box(page))}`);
      assert((await chips(page)).length === 0, 'the other session\'s attachment came along');
      await page.fill('[data-testid="composer-input"]', PROMPTS.other);
      await openSession(page, first);
      assert((await box(page)).trim() === PROMPTS.greet, `back in the first session the composer holds ${JSON.stringify(await box(page))}`);
      assert((await chips(page)).some((c) => c.includes('notes.txt')), 'the first session lost its attachment');
      await page.click('[data-testid="session-new"]');
      await waitForTestId(page, 'composer-input', (sel) => document.querySelector(sel)?.value === '另一个会话里写到一半的话', 'the new conversation\'s own text');
      await shot(page, 'draft-of-new-conversation');
      await openSession(page, first);
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'composer-input', inPage('(sel, v) => document.querySelector(sel)?.value.trim() === v.text', { text: PROMPTS.greet }), 'the prompt after a reload');
      // The text comes back with the page; the files once the session's project is known.
      await waitForTestId(page, 'composer-file', (sel) => [...document.querySelectorAll(sel)].some((c) => c.textContent.includes('notes.txt')), 'the attachment after the reload');
    });

    await check('daily-use: the kept prompt is sent with its file and never lost; the composer is empty after', async () => {
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitTurn(page, 'the answer or a refused send', () =>
        document.querySelector('[data-testid="send-failed"]') !== null ||
        [...document.querySelectorAll('[data-testid="message"]')].some((m) => m.textContent.includes('你好，我已经读到了你附上的笔记。')));
      const users = await page.locator('[data-testid="message"][data-role="user"]').allTextContents();
      assert(users.some((u) => u.includes('notes.txt') && u.includes(PROMPTS.greet)), `the user message reads ${JSON.stringify(users)}`);
      const refused = page.locator('[data-testid="send-failed"]');
      // A refusal of the send itself keeps the message in the conversation with a way to send it again.
      if ((await refused.count()) > 0) log(`# daily-use: the first send of a session opened before any endpoint existed was refused: ${JSON.stringify(await refused.innerText())}`);
      else await idle(page, 'the turn closed');
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'message', inPage('(sel, v) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(v.text))', { text: PROMPTS.greet }), 'the sent message after a reload');
      assert((await box(page)) === '' && (await chips(page)).length === 0, 'the sent prompt came back into the composer');
      await shot(page, 'sent');
    });

    await check('daily-use: the new conversation\'s kept text starts its session and is answered by the installed agent', async () => {
      await page.click('[data-testid="session-new"]');
      await waitForTestId(page, 'composer-input', inPage('(sel, v) => document.querySelector(sel)?.value === v.text', { text: PROMPTS.other }), 'the new conversation\'s text');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'chat-view', inPage('(sel, v) => { const s = document.querySelector(sel)?.dataset.session; return !!s && s !== v.first; }', { first }), 'the new session');
      work = await sessionId(page);
      await saved(page, '另一个会话也收到了。', 'the answer in the new session');
      await idle(page, 'the turn closed');
      assert((await box(page)) === '', `the composer holds ${JSON.stringify(await box(page))}`);
    });

    await check('daily-use: a send while scrolled up brings the view to the new message', async () => {
      await page.fill('[data-testid="composer-input"]', PROMPTS.story);
      await page.press('[data-testid="composer-input"]', 'Enter');
      await saved(page, '第 60 段', 'the long answer');
      await idle(page, 'the long turn closed');
      await scrollUp(page);
      await shot(page, 'scrolled-up');
      await page.fill('[data-testid="composer-input"]', PROMPTS.write);
      await page.press('[data-testid="composer-input"]', 'Enter');
      const sent = inPage('(sel, v) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes(v.text))', { text: PROMPTS.write });
      await waitForTestId(page, 'message', sent, 'the sent message');
      const at = await waitUntil(h, 'the view at the sent message', async () => {
        const c = await column(page, '[data-testid="message"][data-role="user"]:last-of-type');
        return c && c.fromEnd < 60 ? c : null;
      });
      const mine = await page.evaluate((t) => {
        const el = document.querySelector('[data-testid="message-list"]');
        const r = el.getBoundingClientRect();
        const m = [...el.querySelectorAll('[data-testid="message"][data-role="user"]')].find((x) => x.textContent.includes(t));
        const b = m?.getBoundingClientRect();
        return b ? b.top >= r.top - 1 && b.bottom <= r.bottom + 1 : false;
      }, PROMPTS.write);
      assert(mine, `the sent message is not in view (${JSON.stringify(at)})`);
      assert((await page.locator('[data-testid="jump-latest"]').count()) === 0, 'the jump chip still shows at the end');
      await shot(page, 'send-followed');
    });

    await check('daily-use: a permission card arriving while scrolled up is brought into view', async () => {
      await scrollUp(page);
      await release('daily-write');
      await waitTurn(page, 'the permission card', (sel) => document.querySelector(sel) !== null, '[data-testid="message-list"] [data-testid="permission-card"]');
      const c = await waitUntil(h, 'the card in view', async () => {
        const got = await column(page, '[data-testid="permission-card"]');
        return got?.inView ? got : null;
      });
      log(`# daily-use: the card came into view ${Math.round(c.fromEnd)} px from the column's end`);
      await shot(page, 'permission-followed');
      await glyphsDrawn(page);
      await page.locator('[data-testid="permission-card"] [data-testid="permission-option"][data-kind="allow_once"]').first().click();
      await saved(page, '问候文件已经写好。', 'the turn after the allowed write');
      await idle(page, 'the write turn closed');
    });

    await check('daily-use: a stopped turn leaves no empty pause banner, while the stop\'s pause is kept', async () => {
      await page.fill('[data-testid="composer-input"]', PROMPTS.slow);
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitTurn(page, 'the long turn', () => document.querySelector('[data-testid="live-turn"]')?.textContent?.includes('正在仔细考虑'));
      await page.click('[data-testid="stop"]');
      await idle(page, 'the stopped turn');
      const q = await waitUntil(h, 'the stop\'s pause', async () => {
        const got = await queueOf(page, work);
        return got.paused ? got : null;
      });
      assert(q.pauseReason === 'user', `the queue is paused for ${q.pauseReason}`);
      // Given the banner time to come, were it to.
      await page.waitForTimeout(300);
      assert((await page.locator('[data-testid="queue-paused"]').count()) === 0, `the strip reads ${await page.locator('[data-testid="queue-strip"]').innerText().catch(() => '')}`);
      await shot(page, 'stopped-no-banner');
    });

    await check('daily-use: a restart comes back to the open session, its empty paused queue still shows nothing, and the next message goes out', async () => {
      target = await restart();
      // The bare address, as the window opens after a restart: the chat left open comes back.
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the restart');
      await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.dataset.session === v.id', { id: work }), 'the session open before the restart');
      assert((await page.locator('[data-testid="welcome"]').count()) === 0, 'the welcome page shows after the restart');
      await saved(page, '问候文件已经写好。', 'the history after the restart');
      const q = await queueOf(page, work);
      assert(q.paused && q.inputs.every((i) => !i.unsettled), `the queue after the restart: ${JSON.stringify({ paused: q.paused, reason: q.pauseReason })}`);
      await page.waitForTimeout(300);
      assert((await page.locator('[data-testid="queue-paused"]').count()) === 0, 'the empty pause banner is back after the restart');
      await shot(page, 'restarted-no-banner');
      await page.fill('[data-testid="composer-input"]', PROMPTS.after);
      await page.press('[data-testid="composer-input"]', 'Enter');
      await saved(page, '这就回答你。', 'the answer after the restart');
      await idle(page, 'the turn after the restart closed');
      assert((await page.locator('[data-testid="queue-row"]').count()) === 0, 'the message was queued instead of sent');
      assert(!(await queueOf(page, work)).paused, 'the queue is still paused after the message went out');
      await glyphsDrawn(page);
    });

    await check('daily-use: the page raised no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
    log(`# daily-use screenshots: ${shots.map((s) => path.basename(s)).join(', ')}`);
  }
}
