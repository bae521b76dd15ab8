// End-to-end checks of what the agent asks of the user, with a Corvane of its own in a fresh
// home and the ACP test agent as the real agent (its runtime provisioned as the chat suite
// does): permission cards answered by click and by key, the question form, the rules settings
// changing what is asked, a request still pending after a page reload, a background request
// in the notice stack, and a host action answered by the window.

import { mkdir, readFile, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, provisionAgent, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';

const QUESTIONS = [
  { question: '用哪种颜色？', header: '颜色', options: [{ label: '红色', description: '暖色' }, { label: '蓝色', description: '冷色' }], multiSelect: false },
  { question: '要哪些文件？', header: '文件', options: ['a.txt', 'b.txt'], multiSelect: true },
  { question: '还有别的要求吗？' },
];

const RECORDED = new URL('../fixtures/installed-agent/tools/', import.meta.url);

/**
 * What the installed agent sent about one tool (tools/<name>.json), moved into this project
 * and given a tool call id of its own: its session/update params and its permission request.
 */
async function recorded(name, projectDir, id) {
  const text = await readFile(new URL(`${name}.json`, RECORDED), 'utf8');
  const rec = JSON.parse(text.replaceAll('/PROJECT', JSON.stringify(projectDir).slice(1, -1)));
  const own = (v) => ({ ...v, toolCallId: id });
  return { updates: rec.updates.map((u) => own(u.update)), permission: { ...rec.permission, toolCall: own(rec.permission.toolCall) } };
}

/** The recorded Bash request for another command: the agent writes the command as the title. */
function withCommand(rec, command) {
  const toolCall = { ...rec.permission.toolCall, title: command, rawInput: { ...rec.permission.toolCall.rawInput, command } };
  return { ...rec, permission: { ...rec.permission, toolCall } };
}

// An update that reports the tool's result: sent once the tool may run.
const ran = (u) => u.status === 'completed' || u.status === 'failed' || u.rawOutput !== undefined || u._meta?.claudeCode?.toolResponse !== undefined;

/** One prompt: the agent's updates of the tool call, its permission request, reported back as text, then its result. */
function askAbout(rec, extra = {}) {
  const before = rec.updates.filter((u) => !ran(u));
  const after = rec.updates.filter(ran);
  const id = rec.permission.toolCall.toolCallId;
  return [
    ...before.map((update) => ({ update })),
    {
      permission: {
        toolCall: rec.permission.toolCall,
        options: rec.permission.options,
        report: true,
        allow: after.map((update) => ({ update })),
        reject: [{ toolUpdate: { toolCallId: id, status: 'failed' } }],
        ...extra,
      },
    },
  ];
}

async function scenario(projectDir) {
  const at = (name, id) => recorded(name, projectDir, id);
  const bash = await at('Bash', 'bash-1');
  return {
    initialize: {
      result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] },
    },
    prompts: [
      // 1. answered by a click
      [...askAbout(await at('Edit', 'edit-1')), { text: '\n\n第一步完成。' }, { stopReason: 'end_turn' }],
      // 2. answered by a key
      [...askAbout(await at('Write', 'write-2')), { text: '\n\n第二步完成。' }, { stopReason: 'end_turn' }],
      // 3. a question
      [{ question: { questions: QUESTIONS, byTitle: true, report: true } }, { text: '\n\n问题已回答。' }, { stopReason: 'end_turn' }],
      // 4. with a rule for writes in the project: the write is not asked, the command still is
      [...askAbout(await at('Write', 'write-3')), ...askAbout(bash), { text: '\n\n规则检查完成。' }, { stopReason: 'end_turn' }],
      // 5. with the MCP and command categories: the MCP tool and the command are not asked; a
      //    command that begins with mcp__ under the MCP category alone is (prompt 6)
      [...askAbout(await at('mcp', 'mcp-1')), ...askAbout(await at('Bash', 'bash-3')), { text: '\n\n类别检查完成。' }, { stopReason: 'end_turn' }],
      [...askAbout(withCommand(await at('Bash', 'bash-4'), 'mcp__x=1 true')), { text: '\n\n命令检查完成。' }, { stopReason: 'end_turn' }],
      // 7. left pending across a page reload, then stopped
      [...askAbout(await at('Bash', 'bash-2'), { cancel: [{ text: '权限已取消' }, { stopReason: 'cancelled' }] })],
      // 8. a host action
      [{ hostAction: { action: 'open_file', arguments: { path: 'README.md' }, report: true } }, { stopReason: 'end_turn' }],
    ],
  };
}

/** Every report `label: {json}` the agent streamed into `text`, in order. */
function reportsIn(text, label) {
  const out = [];
  for (let from = text.indexOf(`${label}: {`); from !== -1; from = text.indexOf(`${label}: {`, from + 1)) {
    const at = from + label.length + 2;
    let depth = 0;
    let end = -1;
    for (let i = at; i < text.length && end === -1; i++) {
      if (text[i] === '{') depth++;
      if (text[i] === '}' && --depth === 0) end = i;
    }
    if (end === -1) throw new Error(`the report is cut: ${JSON.stringify(text.slice(at, at + 300))}`);
    out.push(JSON.parse(text.slice(at, end + 1)));
  }
  return out;
}

export async function permissionsSuite(h) {
  const { check, assert, log, makeSandbox, pageIpc, waitForTestId } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  await mkdir(path.join(sandbox.root, 'project'), { recursive: true });
  // The folder as the agent names it: every link resolved.
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  await writeFile(path.join(projectDir, 'README.md'), '# 说明\n');
  await writeFile(path.join(projectDir, 'edit-me.txt'), 'old line\n');
  await provisionAgent(h, sandbox, await scenario(projectDir));

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'permissions');
  // What the turn started by the last send shows: the live turn, or its saved message.
  // (The list is virtual: it holds the rows on screen, and it follows the bottom.)
  let sentAt = [];
  const turnText = (page) =>
    page.evaluate((old) => {
      const live = document.querySelector('[data-testid="live-turn"]')?.textContent ?? '';
      const saved = [...document.querySelectorAll('[data-testid="message"]')].filter((m) => !old.includes(m.dataset.id)).map((m) => m.textContent).join('\n');
      return `${saved}\n${live}`;
    }, sentAt);
  // The agent's report of the answer it got, streamed as the text `label: {json}`.
  const reported = async (page, label, what) => {
    await page
      .waitForFunction(
        ([old, mark]) => {
          const live = document.querySelector('[data-testid="live-turn"]')?.textContent ?? '';
          const saved = [...document.querySelectorAll('[data-testid="message"]')].filter((m) => !old.includes(m.dataset.id)).map((m) => m.textContent).join('\n');
          return live.includes(mark) || saved.includes(mark);
        },
        [sentAt, `${label}: {`],
        { timeout: h.UI_TIMEOUT_MS, polling: 50 },
      )
      .catch(() => {
        throw new Error(`${what} not seen within ${h.UI_TIMEOUT_MS} ms`);
      });
    return reportsIn(await turnText(page), label)[0];
  };
  const send = async (page, text) => {
    // Messages from here on belong to this turn (the user's message first).
    sentAt = await page.evaluate(() => [...document.querySelectorAll('[data-testid="message"]')].map((m) => m.dataset.id));
    await page.fill('[data-testid="composer-input"]', text);
    await page.press('[data-testid="composer-input"]', 'Enter');
  };
  // The reports in the saved message that ends with `mark` (the virtual list may bring older
  // turns back into the page, so the message itself is read).
  const reportsOfTurn = async (page, mark, label) => {
    const saved = (m) => [...document.querySelectorAll('[data-testid="message"]')].some((e) => e.textContent.includes(m));
    await page.waitForFunction(saved, mark, { timeout: h.UI_TIMEOUT_MS, polling: 50 }).catch(() => {
      throw new Error(`the turn with ${mark} not saved within ${h.UI_TIMEOUT_MS} ms`);
    });
    const text = await page.evaluate((m) => [...document.querySelectorAll('[data-testid="message"]')].find((e) => e.textContent.includes(m))?.textContent ?? '', mark);
    return reportsIn(text, label);
  };
  const turnClosed = (page, what) =>
    waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', what);

  try {
    const { target, page } = await startSuitePage(h, 'permissions', 'in a home with a provisioned agent runtime', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check(
      'permissions: a project with the agent is open',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('permissions: a card under its tool card shows the diff and the options in order, and a click answers it', async () => {
      await send(page, '写入笔记');
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(`[data-testid="live-turn"] ${sel}`) !== null, 'the permission card under its tool card');
      const seen = await page.evaluate(() => {
        const card = document.querySelector('[data-testid="permission-card"]');
        return {
          underTool: card?.previousElementSibling?.dataset.testid === 'tool-card' && card.previousElementSibling.dataset.tool === 'Edit',
          inLiveTurn: card?.closest('[data-testid="live-turn"]') !== null,
          options: [...card.querySelectorAll('[data-testid="permission-option"]')].map((b) => b.textContent.trim()),
          added: card.querySelector('[data-testid="diff-view"] tr[data-kind="add"]')?.textContent ?? '',
          removed: card.querySelector('[data-testid="diff-view"] tr[data-kind="del"]')?.textContent ?? '',
          title: card.querySelector('.permission-title')?.textContent ?? '',
        };
      });
      assert(seen.underTool && seen.inLiveTurn, `the card is not under the Edit tool card: ${JSON.stringify(seen)}`);
      assert(JSON.stringify(seen.options) === JSON.stringify(['1 允许', '2 允许，同类不再询问', '3 拒绝']), `the options read ${JSON.stringify(seen.options)}`);
      assert(seen.added.includes('new line') && seen.removed.includes('old line'), `the diff shows ${JSON.stringify(seen)}`);
      await shot(page, 'card');
      await page.click('[data-testid="permission-option"][data-option="allow-once"]');
      const answer = await reported(page, 'permission', 'the agent\'s report of the answer');
      assert(answer?.outcome?.outcome === 'selected' && answer.outcome.optionId === 'allow-once', `the agent got ${JSON.stringify(answer)}`);
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) === null, 'the card removed on its resolution');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('第一步完成')), 'the turn saved');
      await turnClosed(page, 'the first turn closed');
    });

    await check('permissions: key 3 in the composer chooses the third option and stays out of the text', async () => {
      await send(page, '再写一次');
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) !== null, 'the second card');
      // A digit past the card's options answers nothing and is not typed either: while a card
      // waits, the digits are its keys.
      await page.focus('[data-testid="composer-input"]');
      await page.keyboard.press('4');
      const typed = await page.inputValue('[data-testid="composer-input"]');
      assert(typed === '', `a digit past the options landed in the composer: ${JSON.stringify(typed)}`);
      assert((await page.locator('[data-testid="permission-card"][data-state="open"]').count()) === 1, 'a digit past the options answered the card');
      await page.keyboard.press('3');
      await waitForTestId(page, 'permission-option', (sel) => [...document.querySelectorAll(sel)].every((b) => b.disabled) || document.querySelector(sel) === null, 'the options disabled after the answer');
      const kept = await page.inputValue('[data-testid="composer-input"]');
      assert(kept === '', `the answering key landed in the composer: ${JSON.stringify(kept)}`);
      const answer = await reported(page, 'permission', 'the agent\'s report of the key answer');
      assert(answer?.outcome?.optionId === 'reject', `the agent got ${JSON.stringify(answer)}`);
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) === null, 'the second card removed');
      await waitForTestId(page, 'tool-card', (sel) => [...document.querySelectorAll(sel)].some((c) => c.dataset.status === 'failed' && c.textContent.includes('已拒绝')), 'the rejected tool call read as refused');
      await turnClosed(page, 'the second turn closed');
    });

    await check('permissions: the question form answers with choices, "其他" and free text', async () => {
      await send(page, '问我几个问题');
      await waitForTestId(page, 'question-form', (sel) => document.querySelector(sel) !== null, 'the question form');
      const form = page.locator('[data-testid="question-form"]');
      const legends = await form.locator('legend').allTextContents();
      assert(legends.length === 3 && legends[0].includes('颜色') && legends[0].includes('用哪种颜色？'), `the questions read ${JSON.stringify(legends)}`);
      assert(await form.locator('[data-testid="question-submit"]').isDisabled(), 'the form can be sent unanswered');
      const q = form.locator('[data-testid="question"]');
      await q.nth(0).getByText('蓝色', { exact: true }).click();
      await q.nth(1).getByText('a.txt', { exact: true }).click();
      await q.nth(1).locator('[data-testid="question-other-text"]').fill('c.txt');
      await q.nth(2).locator('[data-testid="question-free"]').fill('没有');
      await shot(page, 'question');
      await form.locator('[data-testid="question-submit"]').click();
      const answer = await reported(page, 'question', 'the agent\'s report of the answers');
      assert(answer?.outcome?.optionId === 'answer', `the agent got ${JSON.stringify(answer)}`);
      const got = answer?._meta?.corvaneQuestionAnswers;
      const want = { '用哪种颜色？': '蓝色', '要哪些文件？': 'a.txt、c.txt', '还有别的要求吗？': '没有' };
      assert(JSON.stringify(got) === JSON.stringify(Object.fromEntries(Object.entries(want).sort())), `the answers were ${JSON.stringify(got)}`);
      await waitForTestId(page, 'question-form', (sel) => document.querySelector(sel) === null, 'the form removed');
      await turnClosed(page, 'the question turn closed');
    });

    await check('permissions: a rule added in the settings approves writes in the project; a command is still asked', async () => {
      const sid = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.dataset.session);
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'permission-rules', (sel) => document.querySelector(sel) !== null, 'the rules settings');
      const before = await page.getAttribute('[data-testid="permission-rules-sync"]', 'data-synced');
      assert(before !== '', 'the rules were not pushed after the start');
      await page.fill('[data-testid="permission-rule-tool"]', 'Write');
      await page.fill('[data-testid="permission-rule-pattern"]', 'src/*');
      await page.click('[data-testid="permission-rule-add"]');
      await waitForTestId(page, 'permission-rule-problem', (sel) => document.querySelector(sel)?.textContent.includes('绝对路径'), 'a relative pattern refused');
      await page.fill('[data-testid="permission-rule-pattern"]', `${projectDir}/*`);
      await page.click('[data-testid="permission-rule-add"]');
      await waitForTestId(page, 'permission-rule', (sel) => document.querySelector(sel)?.dataset.tool === 'write', 'the rule listed, lower-cased');
      await page.waitForFunction((was) => document.querySelector('[data-testid="permission-rules-sync"]')?.dataset.synced !== was, before, { timeout: h.UI_TIMEOUT_MS });
      await page.locator('[data-testid="permission-rules-help"]').scrollIntoViewIfNeeded();
      await shot(page, 'rules');
      await page.evaluate((id) => (location.hash = `#/s/${id}`), sid);
      await waitForTestId(page, 'composer-input', (sel) => document.querySelector(sel) !== null, 'the session again');
      await page.evaluate(() => {
        window.__cards = [];
        new MutationObserver(() => {
          for (const c of document.querySelectorAll('[data-testid="permission-card"]'))
            if (!window.__cards.includes(c.dataset.request + ' ' + c.querySelector('.permission-title')?.textContent)) window.__cards.push(c.dataset.request + ' ' + c.querySelector('.permission-title')?.textContent);
        }).observe(document.body, { childList: true, subtree: true });
      });
      await send(page, '按规则来');
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) !== null, 'the card of the command');
      const auto = await reported(page, 'permission', 'the report of the approved write');
      assert(auto?.outcome?.optionId === 'allow-once', `the write was answered ${JSON.stringify(auto)} (allow once expected)`);
      const shown = await page.evaluate(() => window.__cards);
      assert(shown.length === 1 && shown[0].endsWith(' touch made-by-bash.txt'), `cards shown: ${JSON.stringify(shown)}`);
      await page.click('[data-testid="permission-option"][data-option="allow-once"]');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('规则检查完成')), 'the rules turn saved');
      await turnClosed(page, 'the rules turn closed');
    });

    // Turns a category of the rules tab on or off and waits for the set to reach the native side.
    const setCategory = async (id, on) => {
      const sid = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.dataset.session);
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'permission-rules', (sel) => document.querySelector(sel) !== null, 'the rules settings');
      const before = await page.getAttribute('[data-testid="permission-rules-sync"]', 'data-synced');
      const box = page.locator(`[data-testid="permission-category-${id}"]`);
      if ((await box.isChecked()) !== on) {
        await box.click();
        await page.waitForFunction((was) => document.querySelector('[data-testid="permission-rules-sync"]')?.dataset.synced !== was, before, { timeout: h.UI_TIMEOUT_MS });
      }
      await page.evaluate((s) => (location.hash = `#/s/${s}`), sid);
      await waitForTestId(page, 'composer-input', (sel) => document.querySelector(sel) !== null, 'the session again');
      await page.evaluate(() => (window.__cards = []));
    };

    await check('permissions: the MCP and command categories approve the agent\'s MCP tool and its shell command', async () => {
      await setCategory('mcp', true);
      await setCategory('execute', true);
      await send(page, '按类别来');
      const answers = await reportsOfTurn(page, '类别检查完成', 'permission');
      assert(answers.length === 2 && answers.every((a) => a?.outcome?.optionId === 'allow-once'), `the agent got ${JSON.stringify(answers)}`);
      const shown = await page.evaluate(() => window.__cards);
      assert(shown.length === 0, `cards shown: ${JSON.stringify(shown)}`);
      await turnClosed(page, 'the category turn closed');
    });

    await check('permissions: under the MCP category alone a shell command that begins with mcp__ is asked', async () => {
      await setCategory('execute', false);
      await send(page, '再运行一个命令');
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel)?.querySelector('.permission-title')?.textContent === 'mcp__x=1 true', 'the card of the mcp__ command');
      await page.click('[data-testid="permission-option"][data-option="reject"]');
      const answers = await reportsOfTurn(page, '命令检查完成', 'permission');
      assert(answers.length === 1 && answers[0]?.outcome?.optionId === 'reject', `the agent got ${JSON.stringify(answers)}`);
      await turnClosed(page, 'the command turn closed');
      await setCategory('mcp', false);
    });

    await check('permissions: a request pending across a page reload is asked again with its turn, and Stop ends it', async () => {
      await send(page, '清理一下');
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) !== null, 'the pending card');
      await page.reload({ waitUntil: 'load' });
      // The page reads the running turn back, the request with it: its card is there again.
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) !== null, 'the pending card after the reload');
      assert((await page.locator('[data-testid="permission-waiting"]').count()) === 0, 'the turn is shown waiting beside its own card');
      await shot(page, 'waiting');
      await page.click('[data-testid="stop"]');
      await waitForTestId(page, 'permission-card', (sel) => document.querySelector(sel) === null, 'the card gone after Stop');
      const runs = await pageIpc(page, (call) => call('chat_execution_list', {}), 'chat_execution_list');
      assert(runs.ok, `chat_execution_list answered ${JSON.stringify(runs)}`);
      const open = runs.result.filter((v) => v.run.phase !== 'closed' && (v.run.blockers ?? []).length > 0);
      assert(open.length === 0, `runs still waiting: ${JSON.stringify(open.map((v) => [v.run.phase, v.run.blockers]))}`);
      await turnClosed(page, 'the stopped turn closed');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('权限已取消')), 'the stopped turn saved');
      assert((await page.locator('[data-testid="permission-waiting"]').count()) === 0, 'the waiting turn came back after the stopped turn was saved');
      await shot(page, 'stopped');
    });

    await check('permissions: a background request waits in the notice stack until its resolution', async () => {
      const sid = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.dataset.session);
      const emit = (type, members) =>
        pageIpc(
          page,
          new Function('call', `return call('plugin:event|emit', { event: 'acp://background-event', payload: JSON.stringify(${JSON.stringify({ seq: 90_000 + (type === 'permission_resolved' ? 1 : 0), connectionId: sid, instanceId: 1, type, ...members })}) })`),
          type,
        );
      const bg = (await recorded('Write', projectDir, 'bg-call')).permission;
      const req = { requestId: 'bg-1', toolCall: { ...bg.toolCall, _meta: { corvaneBackground: '6f9619ff-8b86-4d11-b42d-00c04fc964ff' } }, options: bg.options };
      assert((await emit('permission_request', req)).ok, 'the background request was not sent');
      await waitForTestId(page, 'notice-stack', (sel) => document.querySelector(sel)?.textContent.includes('后台任务请求权限'), 'the notice stack');
      const inChat = await page.locator('[data-testid="chat-view"] [data-request="bg-1"]').count();
      assert(inChat === 0, 'the background request is shown in the chat');
      await shot(page, 'background');
      assert((await emit('permission_resolved', { requestId: 'bg-1' })).ok, 'the resolution was not sent');
      await waitForTestId(page, 'notice-stack', (sel) => document.querySelector(sel) === null, 'the notice removed');
    });

    await check('permissions: a host action opens the project panel and the window answers the agent', async () => {
      await send(page, '打开说明');
      const result = await reported(page, 'hostAction', 'the report of the host action');
      // The files tab answers "displayed" once it shows files; until then the window says the panel could not.
      assert(result?.status === 'displayed' || result?.status === 'unavailable', `the agent got ${JSON.stringify(result)}`);
      assert(result.action === 'open_file' && typeof result.requestId === 'string', `the result is ${JSON.stringify(result)}`);
      const tab = await page.getAttribute('[data-testid="project-panel"]', 'data-tab');
      assert(tab === 'files', `the panel shows ${tab}`);
      log(`# host action answered "${result.status}" (${result.message ?? ''})`);
      await turnClosed(page, 'the host-action turn closed');
      await shot(page, 'host-action');
    });

    await check('permissions: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# permissions screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
