// End-to-end checks of the user's rules in the window: the agent's session starts with the
// composed rules text (the built-in guidance and a global rule); a project rule created and
// switched off in the settings tab reloads the running session, which shows its notice until
// its turn ends and then starts again without the switched-off rule; an input queued before the
// change is paused for review at its delivery. Run by run.mjs with a Corvane of its own in a
// fresh home; the agent is the ACP test agent, which records every line Corvane sends it.

import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { inPage, openProjectByPath, provisionAgent, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';
import { ACK_INITIALIZE } from './queue.mjs';

const GLOBAL_RULE_TEXT = '团队规则：提交说明写清原因。GLOBAL-RULE-7F3';

function scenario(holdFile) {
  return {
    initialize: ACK_INITIALIZE,
    prompts: [[{ chunks: ['First', ' answer'], delayMs: 20 }, { hold: { file: holdFile } }, { stopReason: 'end_turn' }]],
  };
}

export async function rulesSuite(h) {
  const { check, assert, log, withTimeout, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser, missingGlyphs } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const holdFile = path.join(sandbox.root, 'release-hold');
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  const globalRule = path.join(sandbox.dirs.HOME, '.claude', 'rules', 'team.md');
  await mkdir(path.dirname(globalRule), { recursive: true });
  await writeFile(globalRule, `${GLOBAL_RULE_TEXT}\n\n`);
  const { recordFile } = await provisionAgent(h, sandbox, scenario(holdFile));

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'rules');
  // The session starts (session/new, or session/load after a reload) Corvane sent the agent, in order.
  const starts = async () =>
    (await readFile(recordFile, 'utf8').catch(() => ''))
      .split('\n')
      .filter((l) => l.includes('"session/new"') || l.includes('"session/load"'))
      .map((l) => JSON.parse(l))
      .filter((m) => m.method === 'session/new' || m.method === 'session/load');
  const waitForStarts = async (n, what) => {
    const until = Date.now() + h.UI_TIMEOUT_MS;
    for (;;) {
      const all = await starts();
      if (all.length >= n) return all;
      if (Date.now() > until) throw new Error(`${what}: ${all.length} session starts recorded`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };

  try {
    const target = await check(
      'rules: corvane starts in a home with a global rule and a provisioned agent runtime',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('rules: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);
    let sessionId = '';
    let otherSessionId = '';
    let endpointId = '';
    const reloadGeneration = async (id) => {
      const got = await pageIpc(page, new Function('call', `return call('chat_runtime_reload_status', { session_id: ${JSON.stringify(id)} })`), 'chat_runtime_reload_status');
      assert(got.ok, `chat_runtime_reload_status answered ${JSON.stringify(got)}`);
      return (typeof got.result === 'string' ? JSON.parse(got.result) : got.result).generation;
    };

    await check(
      'rules: a project opens with the mock model API as the default endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        endpointId = (await useMockEndpoint(h, page, mockApi)).defaultEndpointId ?? '';
        await openProjectByPath(h, page, projectDir);
        sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      },
      { isFatal: true },
    );

    await check('rules: the agent session starts with the guidance and the global rule in its system prompt', async () => {
      await page.fill('[data-testid="composer-input"]', 'First question');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'live-turn', inPage((sel, v) => document.querySelector(sel)?.textContent.includes(v), 'First answer'), 'the held first turn');
      const [first] = await waitForStarts(1, 'the first session start');
      const meta = first.params._meta ?? {};
      const prompt = meta.systemPrompt ?? {};
      assert(prompt.type === 'preset' && prompt.preset === 'claude_code', `systemPrompt is ${JSON.stringify(prompt).slice(0, 200)}`);
      const append = prompt.append ?? '';
      assert(append.startsWith('# 对外消息准备\n\n'), `the rules text starts ${JSON.stringify(append.slice(0, 40))}`);
      assert(append.includes('\n\n## 外部任务查询与等待\n\n'), 'the second guidance section is missing');
      const section = `\n\n## 全局规则（来源：${globalRule}）\n\n${GLOBAL_RULE_TEXT}`;
      assert(append.endsWith(section), `the rules text does not end with the global rule: …${JSON.stringify(append.slice(-160))}`);
      const settings = meta.claudeCode?.options?.settings ?? {};
      // The AGENTS.md switch is off: the agent must not load one by itself.
      assert(JSON.stringify(settings.claudeMdExcludes) === JSON.stringify(['**/AGENTS.md']), `claudeMdExcludes is ${JSON.stringify(settings.claudeMdExcludes)}`);
      assert(prompt.snapshot === false, `the rules text would be recorded once for the conversation: ${JSON.stringify(prompt.snapshot)}`);
    });

    await check('rules: an input typed during the held turn waits in the queue', async () => {
      await page.fill('[data-testid="composer-input"]', 'Second question');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'queue-row', (sel) => document.querySelector(sel)?.dataset.status === 'pending', 'the queued input');
    });

    const ruleRow = (name, enabled) =>
      inPage(
        (sel, v) => document.querySelector(`[data-testid="rules-project"] [data-name="${v.name}"]`)?.dataset.enabled === v.enabled,
        { name, enabled: String(enabled) },
      );
    const ruleFile = path.join(projectDir, '.claude', 'rules', 'e2e-style.md');

    await check('rules: a project rule is created from the template and switched off in the settings tab', async () => {
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'rules-settings', (sel) => document.querySelector(sel) !== null, 'the rules tab');
      await waitForTestId(page, 'rules-project-select', inPage((sel, v) => document.querySelector(sel)?.value === v, projectDir), 'the project chosen');
      await waitForTestId(page, 'rules-project', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project rules listed');
      await waitForTestId(page, 'rules-global', (sel) => document.querySelector(`${sel} [data-name="team.md"]`)?.dataset.enabled === 'true', 'the global rule listed');
      await page.fill('[data-testid="rules-project-name"]', ' e2e-style ');
      await page.click('[data-testid="rules-project-create"]');
      await waitForTestId(page, 'rules-project', ruleRow('e2e-style.md', true), 'the new rule, on');
      const text = await readFile(ruleFile, 'utf8');
      assert(text === '# e2e-style\n\n<!-- 在此编写规则内容，聊天过程中智能体会遵循这些规则 -->\n', `the new file holds ${JSON.stringify(text)}`);
      await page.click('[data-testid="rules-project"] [data-name="e2e-style.md"] [data-testid="rule-enabled"]');
      await waitForTestId(page, 'rules-project', ruleRow('e2e-style.md', false), 'the rule, off');
      const row = await page.locator('[data-testid="rules-project"] [data-name="e2e-style.md"]').textContent();
      assert(row.includes('已停用'), `the row reads ${row}`);
      await shot(page, 'settings-tab');
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    });

    await check('rules: the running session shows that it reloads once its turn ends', async () => {
      await page.evaluate((id) => (location.hash = `#/s/${id}`), sessionId);
      await waitForTestId(page, 'reload-notice', (sel) => document.querySelector(sel)?.dataset.status === 'waitingForTurn', 'the reload notice');
      const notice = await page.locator('[data-testid="reload-notice"]').textContent();
      assert(notice.includes('当前任务结束后将更新本会话配置，其他会话可继续使用。'), `the notice reads ${notice}`);
      await shot(page, 'reload-notice');
    });

    await check('rules: after the turn the session starts again without the switched-off rule, and the queued input waits for review', async () => {
      await writeFile(holdFile, '');
      await waitForTestId(page, 'reload-notice', (sel) => document.querySelector(sel) === null, 'the reload done');
      const all = await waitForStarts(2, 'the restart');
      const again = all[all.length - 1];
      const settings = again.params._meta?.claudeCode?.options?.settings ?? {};
      const excluded = settings.claudeMdExcludes ?? [];
      assert(JSON.stringify(excluded) === JSON.stringify(['**/AGENTS.md', ruleFile]), `claudeMdExcludes is ${JSON.stringify(excluded)}`);
      const append = again.params._meta?.systemPrompt?.append ?? '';
      assert(append.includes(GLOBAL_RULE_TEXT), 'the global rule left the rules text');
      assert(!append.includes('e2e-style'), 'a project rule was copied into the rules text');
      await waitForTestId(page, 'queue-paused', (sel) => document.querySelector(sel) !== null, 'the paused queue');
      const listed = await pageIpc(page, new Function('call', `return call('chat_queue_list', { session_id: ${JSON.stringify(sessionId)} })`), 'chat_queue_list');
      assert(listed.ok, `chat_queue_list answered ${JSON.stringify(listed)}`);
      const q = typeof listed.result === 'string' ? JSON.parse(listed.result) : listed.result;
      assert(q.paused && q.pauseReason === 'configuration_changed', `the queue is ${JSON.stringify({ paused: q.paused, reason: q.pauseReason })}`);
      const input = q.inputs.find((i) => i.draft.content === 'Second question');
      assert(input?.status === 'pending', `the queued input is ${JSON.stringify(input?.status)}`);
      log(`# rules: endpoint ${endpointId ? 'set' : 'unset'}, ${all.length} session starts recorded`);
      await shot(page, 'queue-review');
    });

    await check('rules: a global rule switched off with a project named reloads the sessions of both projects', async () => {
      const otherDir = path.join(sandbox.root, 'other');
      await mkdir(otherDir, { recursive: true });
      await openProjectByPath(h, page, otherDir);
      otherSessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      await page.fill('[data-testid="composer-input"]', 'Other question');
      await page.press('[data-testid="composer-input"]', 'Enter');
      const before = await waitForStarts(3, 'the other project\'s session start');
      assert(before[2].params.cwd === otherDir, `the third start is in ${before[2].params.cwd}`);
      const set = await pageIpc(
        page,
        new Function('call', `return call('rules_set_enabled', { scope: 'global', name: 'team', enabled: false, project_path: ${JSON.stringify(projectDir)} })`),
        'rules_set_enabled',
      );
      assert(set.ok, `rules_set_enabled answered ${JSON.stringify(set)}`);
      const after = (await waitForStarts(5, 'both sessions started again')).slice(3);
      const dirs = after.map((m) => m.params.cwd).sort();
      assert(JSON.stringify(dirs) === JSON.stringify([projectDir, otherDir].sort()), `the sessions started again in ${JSON.stringify(dirs)}`);
      for (const m of after) {
        const append = m.params._meta?.systemPrompt?.append ?? '';
        assert(append.startsWith('# 对外消息准备') && !append.includes(GLOBAL_RULE_TEXT), `the rules text in ${m.params.cwd} still holds the switched-off rule`);
      }
    });

    await check('rules: the rule editor saves a project rule and, when closed, restarts only that project\'s session', async () => {
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'rules-project-select', inPage((sel, v) => document.querySelector(sel)?.value === v, projectDir), 'the first project chosen');
      await waitForTestId(page, 'rules-project', ruleRow('e2e-style.md', false), 'the rule listed');
      await page.click('[data-testid="rules-project"] [data-name="e2e-style.md"] [data-testid="rule-edit"]');
      await waitForTestId(page, 'rule-editor-text', (sel) => document.querySelector(sel)?.value.startsWith('# e2e-style'), 'the rule read into the editor');
      await page.fill('[data-testid="rule-editor-text"]', '# e2e-style\n\n使用两个空格缩进。\n');
      await page.click('[data-testid="rule-editor-save"]');
      await waitForTestId(page, 'rule-editor', (sel) => document.querySelector(sel)?.dataset.saved === 'true', 'the save');
      assert((await readFile(ruleFile, 'utf8')) === '# e2e-style\n\n使用两个空格缩进。\n', 'the file does not hold the saved text');
      await shot(page, 'rule-editor');
      const before = (await starts()).length;
      const otherBefore = await reloadGeneration(otherSessionId);
      await page.click('[data-testid="rule-editor-close"]');
      await waitForTestId(page, 'rule-editor', (sel) => document.querySelector(sel) === null, 'the editor closed');
      const all = await waitForStarts(before + 1, 'the project session started again');
      assert(all[before].params.cwd === projectDir, `the session that started again is in ${all[before].params.cwd}`);
      // The reload was asked for before the first session could start again: the other
      // project's session would carry its generation by now.
      const otherAfter = await reloadGeneration(otherSessionId);
      assert(otherAfter === otherBefore, `the other project's session was asked to reload (generation ${otherBefore} -> ${otherAfter})`);
      assert((await starts()).length === before + 1, 'another session started again');
    });

    await check('rules: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# rules screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
