// End-to-end checks of the rules and memory switches with the agent Corvane installs (its
// runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1, read from what
// the model receives:
//   - a project with an AGENTS.md and no CLAUDE.md: with the AGENTS.md switch off, no request
//     carries the file (the agent would load it by itself);
//   - a global rule switched off in a chat that already has history is gone from the system
//     prompt of that chat's next request, while the rule left on stays and the history is still
//     sent;
//   - a project rule switched off there says, in the settings tab, that conversations which
//     already hold it still send it (they do: it is in the history's first message);
//   - with the AGENTS.md switch on, the next request of the same chat carries the file once.

import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { inPage, openProjectByPath, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

// The texts the model requests are searched for.
const MARKS = {
  keep: 'Global rule kept: RULES-AGENT-KEEP-1',
  drop: 'Global rule dropped: RULES-AGENT-DROP-2',
  project: 'Project rule: RULES-AGENT-PROJECT-3',
  agents: 'Agents file: RULES-AGENT-AGENTS-4',
};

const PROMPTS = ['First rules turn.', 'Second rules turn.', 'Third rules turn.'];
const answerOf = (prompt) => `Answered: ${prompt}`;

/** The text of a request's system prompt and of its messages. */
function textOf(v) {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(textOf).join('\n');
  if (v && typeof v === 'object') return [v.text, v.content].filter((x) => x !== undefined).map(textOf).join('\n');
  return '';
}
const count = (text, mark) => text.split(mark).length - 1;

export async function rulesAgentSuite(h) {
  const { check, assert, log, makeSandbox, pageIpc, waitForTestId, withTimeout, missingGlyphs } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const env = scenarioEnv(h, sandbox);
  const projectDir = path.join(sandbox.root, 'project');
  const globalRules = path.join(sandbox.dirs.HOME, '.claude', 'rules');
  const projectRules = path.join(projectDir, '.claude', 'rules');
  await mkdir(globalRules, { recursive: true });
  await mkdir(projectRules, { recursive: true });
  await writeFile(path.join(globalRules, 'keep.md'), `${MARKS.keep}\n`);
  await writeFile(path.join(globalRules, 'drop.md'), `${MARKS.drop}\n`);
  await writeFile(path.join(projectRules, 'project.md'), `${MARKS.project}\n`);
  // No CLAUDE.md: the case in which the agent loads AGENTS.md by itself.
  await writeFile(path.join(projectDir, 'AGENTS.md'), `${MARKS.agents}\n`);

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'rules-agent');
  const { saved, idle, send } = agentTurns(() => corvane);
  const base = await mockApi.ready;

  /** The main request (tools offered, first step) of the turn whose prompt is `prompt`: its system and message texts. */
  const requestOf = async (prompt) => {
    const all = await (await fetch(`${base}/__requests`)).json();
    for (const r of all) {
      if (r.path !== '/v1/messages') continue;
      const body = JSON.parse(r.body);
      if (!Array.isArray(body.tools) || body.tools.length === 0) continue;
      const users = body.messages.filter((m) => m.role === 'user');
      if (!textOf(users[users.length - 1]?.content).includes(prompt)) continue;
      return { system: textOf(body.system), messages: body.messages.map((m) => textOf(m.content)).join('\n') };
    }
    throw new Error(`the mock saw no main request for ${JSON.stringify(prompt)}`);
  };
  const turn = async (page, prompt) => {
    await send(page, prompt);
    await saved(page, answerOf(prompt), `the answer to ${prompt}`);
    await idle(page, `the turn of ${prompt} closed`);
    return requestOf(prompt);
  };
  const reloadStatus = async (page, id) => {
    const got = await pageIpc(page, new Function('call', `return call('chat_runtime_reload_status', { session_id: ${JSON.stringify(id)} })`), 'chat_runtime_reload_status');
    assert(got.ok, `chat_runtime_reload_status answered ${JSON.stringify(got)}`);
    return typeof got.result === 'string' ? JSON.parse(got.result) : got.result;
  };
  /** Waits until the session has switched to the runtime of a generation after `before`. */
  const reloaded = async (page, id, before, what) => {
    const until = Date.now() + h.UI_TIMEOUT_MS;
    for (;;) {
      const s = await reloadStatus(page, id);
      if (s.generation > before && s.status === 'ready') return s;
      assert(s.status !== 'failed', `${what}: the reload failed: ${s.error}`);
      if (Date.now() > until) throw new Error(`${what}: the reload is ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const ruleRow = (scope, name, enabled) =>
    inPage((sel, v) => document.querySelector(`[data-testid="rules-${v.scope}"] [data-name="${v.name}"]`)?.dataset.enabled === v.enabled, { scope, name, enabled: String(enabled) });
  const openSettings = async (page) => {
    await page.click('[data-testid="open-settings"]');
    await waitForTestId(page, 'rules-project-select', inPage((sel, v) => document.querySelector(sel)?.value === v, projectDir), 'the project chosen');
    await waitForTestId(page, 'rules-project', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project rules listed');
    await waitForTestId(page, 'rules-global', (sel) => document.querySelector(`${sel} [data-name="keep.md"]`) !== null, 'the global rules listed');
  };
  const backToChat = async (page, id) => {
    await page.evaluate((s) => (location.hash = `#/s/${s}`), id);
    await waitForTestId(page, 'chat-view', inPage((sel, s) => document.querySelector(sel)?.dataset.session === s, id), 'the chat again');
  };

  try {
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(PROMPTS.map((p) => ({ when: p, replies: [{ text: answerOf(p) }] }))) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const { target, page } = await startSuitePage(h, 'rules-agent', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    let sessionId = '';

    await check(
      'rules-agent: the project opens with the mock endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
        sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
        assert(sessionId, 'the chat names no session');
      },
      { isFatal: true },
    );

    await check('rules-agent: with the AGENTS.md switch off, the first request carries both global rules and no AGENTS.md', async () => {
      const r = await turn(page, PROMPTS[0]);
      assert(count(r.system, MARKS.keep) === 1 && count(r.system, MARKS.drop) === 1, 'the global rules are not in the system prompt once each');
      assert(count(r.system + r.messages, MARKS.agents) === 0, `AGENTS.md reached the model ${count(r.system + r.messages, MARKS.agents)} times with its switch off`);
      assert(count(r.messages, MARKS.project) === 1, 'the project rule the agent loads is not in the conversation');
    });

    await check('rules-agent: switching a global and a project rule off in a chat with history reloads it, and the project rule says it stays in the history', async () => {
      await openSettings(page);
      const before = (await reloadStatus(page, sessionId)).generation;
      await page.click('[data-testid="rules-global"] [data-name="drop.md"] [data-testid="rule-enabled"]');
      await waitForTestId(page, 'rules-global', ruleRow('global', 'drop.md', false), 'the global rule, off');
      await page.click('[data-testid="rules-project"] [data-name="project.md"] [data-testid="rule-enabled"]');
      await waitForTestId(page, 'rules-project', ruleRow('project', 'project.md', false), 'the project rule, off');
      const notice = await waitForTestId(
        page,
        'rule-history-notice',
        (sel) => document.querySelector(`[data-testid="rules-project"] [data-name="project.md"] ${sel}`) !== null,
        'the history notice of the switched-off project rule',
      );
      const text = await notice.textContent();
      assert(text.includes('1 个会话') && text.includes('对话历史'), `the notice reads ${text}`);
      assert(
        (await page.locator('[data-testid="rules-global"] [data-testid="rule-history-notice"]').count()) === 0,
        'a global rule, which leaves the system prompt at once, shows the history notice',
      );
      await shot(page, 'rule-off-history-notice');
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
      await reloaded(page, sessionId, before, 'the chat after the rule changes');
    });

    await check('rules-agent: the chat\'s next request has the switched-off global rule no more, the other one still, and its history', async () => {
      await backToChat(page, sessionId);
      const r = await turn(page, PROMPTS[1]);
      assert(r.messages.includes(PROMPTS[0]) && r.messages.includes(answerOf(PROMPTS[0])), 'the request does not carry the chat\'s history');
      assert(count(r.system, MARKS.drop) === 0, `the switched-off global rule is still in the system prompt (${r.system.includes(MARKS.drop)})`);
      assert(count(r.system + r.messages, MARKS.drop) === 0, 'the switched-off global rule is still in the request');
      assert(count(r.system, MARKS.keep) === 1, 'the global rule left on is gone from the system prompt');
      // What the window said: the project rule came with the history's first message.
      log(`# rules-agent: the switched-off project rule is ${r.messages.includes(MARKS.project) ? 'still in the history, as the window says' : 'not in the request'}`);
      assert(count(r.system + r.messages, MARKS.agents) === 0, 'AGENTS.md reached the model with its switch off');
      await shot(page, 'second-turn');
    });

    await check('rules-agent: with the AGENTS.md switch on, the chat\'s next request carries it once', async () => {
      await openSettings(page);
      const before = (await reloadStatus(page, sessionId)).generation;
      await page.click('[data-testid="rules-include-agents-md"]');
      await waitForTestId(page, 'rules-include-agents-md', (sel) => document.querySelector(sel)?.checked === true && !document.querySelector(sel)?.disabled, 'the switch on');
      await shot(page, 'agents-md-on');
      await reloaded(page, sessionId, before, 'the chat after the AGENTS.md switch');
      await backToChat(page, sessionId);
      const r = await turn(page, PROMPTS[2]);
      const all = r.system + r.messages;
      assert(count(all, MARKS.agents) === 1, `AGENTS.md reached the model ${count(all, MARKS.agents)} times with its switch on`);
      assert(count(r.system, `## AGENTS.md（来源：${path.join(projectDir, 'AGENTS.md')}）\n\n${MARKS.agents}`) === 1, 'AGENTS.md is not in the rules text');
      assert(count(all, MARKS.drop) === 0, 'the switched-off global rule came back');
    });

    await check('rules-agent: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# rules-agent screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
