// A conversation whose agent history is gone, with the agent Corvane installs (its model API the
// mock on 127.0.0.1): a chat imported with messages but no agent session of its own, and a chat
// whose agent folder was removed. Both start a new agent conversation, say in the chat that the
// agent does not remember the messages above (a notice kept across a reload, shown once), keep
// those messages, send none of them again, and answer the next prompt. A section of the daily-use
// suite.

import { execFile } from 'node:child_process';
import { readdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { inPage, openProjectByPath, useMockEndpoint } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const PROMPTS = {
  first: '记住暗号：青色的船。',
  imported: '导入之后的第一个问题。',
  lost: '目录丢失之后的问题。',
};
const REPLIES = {
  first: '好的，暗号是青色的船。',
  imported: '这是新对话里的回答。',
  lost: '目录丢失后，新对话照常回答。',
};
// What the imported chat holds: text the new agent conversation must not be sent again.
const IMPORTED = { question: '导入前的旧问题：周报写完了吗？', answer: '导入前的旧回答：周报已经写完。' };
const NOTICE = '智能体已开始新的对话';

const sql = (file, statement) => promisify(execFile)('sqlite3', [file, statement]).then((r) => r.stdout.trim());
const quote = (text) => `'${String(text).replace(/'/g, "''")}'`;

async function findFile(dir, name) {
  for (const entry of await readdir(dir, { recursive: true }).catch(() => [])) {
    if (path.basename(entry) === name) return path.join(dir, entry);
  }
  return null;
}

export async function dailyUseHistorySection(h) {
  const options = {
    beforeStart: async ({ base }) => {
      const turns = Object.keys(PROMPTS).map((k) => ({ when: PROMPTS[k], replies: [{ text: REPLIES[k] }] }));
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use-history', options, (s) => checks(h, s));
}

async function checks(h, { sandbox, projectDir, mockApi, base, target, page, problems, shots, shot, corvane, restart }) {
  const { check, assert, log, waitForTestId, withTimeout, missingGlyphs } = h;
  const { saved, idle, send } = agentTurns(corvane);
  const sessionId = (page) => page.locator('[data-testid="chat-view"]').getAttribute('data-session');
  const openSession = async (id) => {
    await page.evaluate((sid) => (location.hash = `#/s/${encodeURIComponent(sid)}`), id);
    await waitForTestId(page, 'chat-view', inPage('(sel, v) => document.querySelector(sel)?.dataset.session === v.id', { id }), `the session ${id}`);
  };
  const notices = () => page.locator('[data-testid="chat-notice"]').allTextContents();
  /** The order of the chat's rows: "notice", or the role and the first characters of a message. */
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="message-list"] [data-testid="message"], [data-testid="message-list"] [data-testid="chat-notice"]')].map((el) =>
        el.dataset.testid === 'chat-notice' ? 'notice' : `${el.dataset.role}:${(el.querySelector('.user-text') ?? el).textContent.slice(0, 12)}`,
      ),
    );
  const screenOk = async () => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    const text = (await notices()).join('\n');
    assert(!/[A-Za-z]{3,}/.test(text), `the notice holds English or a code: ${text}`);
  };
  /** The bodies of the model calls that carry `text`. */
  const callsWith = async (text) => (await (await fetch(`${base}/__requests`)).json()).filter((r) => r.path === '/v1/messages' && r.body.includes(text)).map((r) => r.body);
  /** Sends the prompt, waits for the notice above it and the installed agent's answer below. */
  const sendAfterNotice = async (prompt, reply, what) => {
    await send(page, prompt);
    await saved(page, reply, `the answer ${what}`);
    await idle(page, `the turn ${what} closed`);
    const order = await rows();
    const notice = order.indexOf('notice');
    const asked = order.findIndex((r) => r.startsWith('user:') && prompt.startsWith(r.slice(5)));
    assert(notice >= 0 && asked > notice, `${what}: the rows read ${JSON.stringify(order)}`);
    assert(order.filter((r) => r === 'notice').length === 1, `${what}: more than one notice: ${JSON.stringify(order)}`);
  };

  let db = null;
  let first = '';
  const imported = 'imported-session-1';
  {
    await check(
      'daily-use-history: a first conversation is answered by the installed agent',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
        await send(page, PROMPTS.first);
        await saved(page, REPLIES.first, 'the first answer');
        await idle(page, 'the first turn closed');
        first = await sessionId(page);
        assert(first, 'no session');
      },
      { isFatal: true },
    );

    await check(
      'daily-use-history: an imported chat (messages, no agent session) and a chat whose agent folder was removed',
      async () => {
        let agentSession = '';
        let removed = '';
        const next = await restart(async () => {
          db = await findFile(sandbox.root, 'corvane.db');
          assert(db, 'no corvane.db in the sandbox');
          agentSession = await sql(db, `SELECT acp_session_id FROM sessions WHERE id = ${quote(first)}`);
          assert(agentSession, 'the first chat has no stored agent session');
          const transcript = await findFile(sandbox.root, `${agentSession}.jsonl`);
          assert(transcript, `no transcript of the agent session ${agentSession} in the sandbox`);
          removed = path.dirname(transcript);
          await rm(removed, { recursive: true, force: true });
          // The import's row: the first chat's own settings, its own messages, no agent session.
          await sql(
            db,
            `CREATE TEMP TABLE imported AS SELECT * FROM sessions WHERE id = ${quote(first)};
             UPDATE imported SET id = ${quote(imported)}, title = '导入的会话', acp_session_id = NULL;
             INSERT INTO sessions SELECT * FROM imported;
             INSERT INTO messages (id, session_id, role, content, created_at) VALUES
               ('imported-m1', ${quote(imported)}, 'user', ${quote(IMPORTED.question)}, '2026-01-05T09:00:00.000Z'),
               ('imported-m2', ${quote(imported)}, 'assistant', ${quote(IMPORTED.answer)}, '2026-01-05T09:00:05.000Z');`,
          );
        });
        assert(next, 'Corvane did not start again');
        log(`# daily-use-history: removed the agent folder ${path.relative(sandbox.root, removed)} of ${agentSession}`);
        await page.goto(next.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the restart');
      },
      { isFatal: true },
    );

    await check('daily-use-history: the imported chat starts a new agent conversation with the notice, its messages kept and not sent again', async () => {
      await openSession(imported);
      await saved(page, IMPORTED.answer, 'the imported messages');
      await sendAfterNotice(PROMPTS.imported, REPLIES.imported, 'in the imported chat');
      const [notice] = await notices();
      assert(notice.includes(NOTICE) && notice.includes('不记得上面的消息'), `the notice reads ${notice}`);
      const calls = await callsWith(PROMPTS.imported);
      assert(calls.length > 0, 'the prompt never reached the model API');
      assert(calls.every((b) => !b.includes(IMPORTED.question) && !b.includes(IMPORTED.answer)), 'the imported messages were sent to the model again');
      await shot(page, 'imported-notice');
      await screenOk();
    });

    await check('daily-use-history: the chat whose agent folder was removed goes on in a new agent conversation with the notice', async () => {
      await openSession(first);
      await saved(page, REPLIES.first, 'the first chat\'s messages');
      await sendAfterNotice(PROMPTS.lost, REPLIES.lost, 'after the agent folder was removed');
      const calls = await callsWith(PROMPTS.lost);
      assert(calls.length > 0 && calls.every((b) => !b.includes(REPLIES.first)), 'the earlier answer was sent to the model again');
      await shot(page, 'lost-folder-notice');
      await screenOk();
    });

    await check('daily-use-history: after a reload each chat still shows its one notice above the new answer', async () => {
      for (const [id, reply] of [[imported, REPLIES.imported], [first, REPLIES.lost]]) {
        await page.reload({ waitUntil: 'load' });
        await openSession(id);
        await saved(page, reply, `the answer after the reload of ${id}`);
        const order = await rows();
        assert(order.filter((r) => r === 'notice').length === 1, `${id} after the reload: ${JSON.stringify(order)}`);
        const stored = await sql(db, `SELECT COUNT(*) FROM messages WHERE session_id = ${quote(id)} AND role = 'system'`);
        assert(stored === '1', `${id} holds ${stored} stored notices`);
      }
      await shot(page, 'notice-after-reload');
    });

    await check('daily-use-history: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# daily-use-history screenshots: ${shots.length} under ${h.artifacts}`);
    });
  }
}
