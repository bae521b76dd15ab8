// End-to-end checks of experts in the window with the agent Corvane installs (its runtime from
// the real-agent suite's cache) and the mock model API on 127.0.0.1, read from what the model
// receives:
//   - an expert is made in the expert centre from a registry skill, an MCP server and a built-in
//     tool, then edited (it keeps its place) and finally deleted (the session keeps its copy);
//   - a session started with it sends the expert's rules, its one skill and its one server's
//     tool to the model, and not the skill it was not given;
//   - the chat header unbinds it (the next request is a plain one) and binds it again;
//   - with its skill switched off the next send is refused in the composer and never reaches
//     the model, and binding the expert again is refused in the header.

import { mkdir, writeFile } from 'node:fs/promises';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { inPage, openProjectByPath, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

// The registry's skills: the one the expert is given and one it is not, each with a text the
// model request is searched for.
const SKILLS = {
  chosen: { id: 'expert-review', text: 'Expert skill: EXPERT-MARK-S1' },
  other: { id: 'expert-other', text: 'Unchosen skill: EXPERT-MARK-S0' },
};
const RULES = 'Expert rule: EXPERT-MARK-R1';
const MCP = 'experttools';
const NAME = '代码审阅专家';
const RENAMED = '代码审阅专家（后端）';

const PROMPTS = {
  expert: 'First expert turn.',
  plain: 'Turn without the expert.',
  again: 'Turn with the expert again.',
  refused: 'Turn after the skill was switched off.',
  late: 'Turn after the skill was switched off while the agent ran.',
  draft: 'First turn of a new conversation with the expert.',
};
const answerOf = (prompt) => `Answered: ${prompt}`;
const TEAM_NAME = '窗口审阅团';
const TEAM_TURN = { prompt: 'Team turn in the window.', task: 'WINDOW-REVIEWER-TASK: look at the notes', answer: 'Lead answered in the window.', member: 'Reviewer text: TEAM-WIN-MEMBER' };

/** The text of a request's system prompt and of its messages. */
function textOf(v) {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(textOf).join('\n');
  if (v && typeof v === 'object') return [v.text, v.content].filter((x) => x !== undefined).map(textOf).join('\n');
  return '';
}

export async function expertsSuite(h) {
  const { check, assert, log, makeSandbox, pageIpc, waitForTestId, withTimeout, missingGlyphs } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const env = scenarioEnv(h, sandbox);
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  // The registry's skills live in the application's own skill store; their rows go into the
  // database once Corvane has made it.
  const skillStore = path.join(sandbox.dirs.HOME, '.corvane', '.claude', 'skills');
  for (const skill of Object.values(SKILLS)) {
    await mkdir(path.join(skillStore, skill.id), { recursive: true });
    await writeFile(path.join(skillStore, skill.id, 'SKILL.md'), `---\nname: ${skill.id}\ndescription: ${skill.text}\n---\n\n${skill.text}\n`);
  }

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'experts');
  const { saved, idle, send } = agentTurns(() => corvane);
  const base = await mockApi.ready;

  const call = async (page, cmd, args) => {
    const got = await pageIpc(page, new Function('call', `return call(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`), cmd);
    assert(got.ok, `${cmd} answered ${JSON.stringify(got)}`);
    return got.result;
  };
  /** The main requests (tools offered) whose last user message holds `prompt`: system text, messages text, tool names. */
  const requestsOf = async (prompt) => {
    const out = [];
    for (const r of await (await fetch(`${base}/__requests`)).json()) {
      if (r.path !== '/v1/messages') continue;
      const body = JSON.parse(r.body);
      if (!Array.isArray(body.tools) || body.tools.length === 0) continue;
      const users = body.messages.filter((m) => m.role === 'user');
      if (!textOf(users[users.length - 1]?.content).includes(prompt)) continue;
      out.push({ system: textOf(body.system), messages: body.messages.map((m) => textOf(m.content)).join('\n'), tools: body.tools.map((t) => t.name) });
    }
    return out;
  };
  const requestOf = async (prompt) => {
    const all = await requestsOf(prompt);
    assert(all.length > 0, `the mock saw no main request for ${JSON.stringify(prompt)}`);
    return all[0];
  };
  const turn = async (page, prompt) => {
    await send(page, prompt);
    await saved(page, answerOf(prompt), `the answer to ${prompt}`);
    await idle(page, `the turn of ${prompt} closed`);
    return requestOf(prompt);
  };
  const textHas = (text) => inPage('(sel, v) => (document.querySelector(sel)?.textContent ?? "").includes(v.text)', { text });
  const glyphsDrawn = async (page) => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
  };
  const noRawCode = async (page, testId) => {
    const text = (await page.locator(`[data-testid="${testId}"]`).first().textContent()) ?? '';
    assert(!/[A-Z][A-Z0-9]*_[A-Z0-9_]+/.test(text), `${testId} shows a code: ${text}`);
    return text;
  };
  const openCentre = async (page) => {
    await page.click('[data-testid="open-experts"]');
    await waitForTestId(page, 'expert-center', inPage('(sel, v) => document.querySelector(sel)?.dataset.loaded === "true" && document.querySelector(sel)?.dataset.project === v.dir', { dir: projectDir }), 'the expert centre on the project');
  };
  const rowNames = (page) => page.locator('[data-testid="expert-row"]').evaluateAll((rows) => rows.map((r) => r.dataset.name));
  const headerExpert = (page, text, what) => waitForTestId(page, 'expert-menu', inPage('(sel, v) => document.querySelector(sel)?.textContent === v.text', { text }), what);
  const chooseInHeader = async (page, item, shotName) => {
    await page.click('[data-testid="expert-menu"]');
    await waitForTestId(page, 'expert-option', (sel) => document.querySelector(sel) !== null, 'the experts of the menu');
    if (shotName) {
      await shot(page, shotName);
      await glyphsDrawn(page);
    }
    await page.locator('[data-testid="expert-menu-list"]').getByText(item, { exact: true }).click();
  };

  let expertId = '';
  let sessionId = '';
  let teamId = '';
  try {
    const turnsPosted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(Object.values(PROMPTS).map((p) => ({ when: p, replies: [{ text: answerOf(p) }] }))) });
    assert(turnsPosted.ok, `the mock refused the turns: ${turnsPosted.status}`);
    const { target, page } = await startSuitePage(h, 'experts', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check(
      'experts: the project opens with the mock endpoint, two registry skills and an MCP server',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        const db = path.join(sandbox.root, 'data', 'com.corvane.app', 'corvane.db');
        const rows = Object.values(SKILLS)
          .map((k) => `('${k.id}', 'skill', 'local', '${k.id}', '{}', '${path.join(skillStore, k.id)}', 1, 'valid', '[]')`)
          .join(', ');
        const sql = `INSERT INTO extension_resources (id, kind, source, name, manifest_json, storage_path, enabled, validation_status, validation_errors) VALUES ${rows}`;
        const done = spawnSync('sqlite3', [db, sql], { encoding: 'utf8' });
        assert(done.status === 0, `sqlite3 answered ${done.status}: ${done.stderr}`);
        const spec = { command: process.execPath, args: [path.join(h.peersDir, 'mcp-test-server.mjs')] };
        await call(page, 'mcp_server_save', { config: { id: MCP, enabled: true, source: 'local', spec, runtime: { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null } } });
        await call(page, 'mcp_server_set_display_name', { server_id: MCP, display_name: '审阅工具' });
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check(
      'experts: the expert centre makes an expert from the catalogue and lists it',
      async () => {
        await openCentre(page);
        await page.click('[data-testid="expert-new"]');
        await waitForTestId(page, 'expert-skills', inPage('(sel, v) => document.querySelector(`${sel} [data-id="${v.id}"]`) !== null', { id: SKILLS.chosen.id }), 'the catalogue\'s skills');
        const mcpName = await page.locator(`[data-testid="expert-mcps"] [data-id="${MCP}"] .expert-pick-name`).textContent();
        assert(mcpName === `审阅工具（${MCP}）`, `the server is offered as ${JSON.stringify(mcpName)}`);
        await page.fill('[data-testid="expert-name"]', NAME);
        await page.fill('[data-testid="expert-role"]', '你负责审阅代码改动。');
        await page.fill('[data-testid="expert-rules"]', RULES);
        await page.check(`[data-testid="expert-skills"] [data-id="${SKILLS.chosen.id}"] input`);
        await page.check(`[data-testid="expert-mcps"] [data-id="${MCP}"] input`);
        await page.check('[data-testid="expert-tools"] [data-id="CronList"] input');
        await shot(page, 'editor-filled');
        await glyphsDrawn(page);
        await page.click('[data-testid="expert-save"]');
        await waitForTestId(page, 'expert-row', inPage('(sel, v) => [...document.querySelectorAll(sel)].some((r) => r.dataset.name === v.name)', { name: NAME }), 'the saved expert');
        expertId = await page.locator('[data-testid="expert-row"]').first().getAttribute('data-id');
        assert(/^[0-9a-f-]{36}$/.test(expertId ?? ''), `the expert's id is ${expertId}`);
        const chip = await page.locator('[data-testid="expert-row"] .chip').first().textContent();
        assert(chip === '项目专属', `the expert is listed as ${chip}`);
        await shot(page, 'centre-listed');
      },
      { isFatal: true },
    );

    await check('experts: a refused save shows the native text unchanged and keeps the form', async () => {
      await page.click('[data-testid="expert-new"]');
      await waitForTestId(page, 'expert-editor', (sel) => document.querySelector(sel) !== null, 'the editor');
      // A name the native check refuses (empty), in the global scope.
      await page.selectOption('[data-testid="expert-scope"]', '');
      await page.fill('[data-testid="expert-rules"]', 'kept rules');
      await page.click('[data-testid="expert-save"]');
      await waitForTestId(page, 'expert-save-error', textHas('专家名称不能为空且不能超过 128 个字符'), 'the refusal');
      assert((await page.inputValue('[data-testid="expert-rules"]')) === 'kept rules', 'the typed rules are gone');
      await shot(page, 'save-refused');
      await page.click('[data-testid="expert-cancel"]');
    });

    await check('experts: an edited expert keeps its place and shows its new name and group', async () => {
      await page.locator(`[data-testid="expert-row"][data-id="${expertId}"] [data-testid="expert-edit"]`).click();
      await waitForTestId(page, 'expert-skills', inPage('(sel, v) => document.querySelector(`${sel} [data-id="${v.id}"]`)?.dataset.checked === "true"', { id: SKILLS.chosen.id }), 'the chosen skill ticked');
      await page.fill('[data-testid="expert-name"]', RENAMED);
      await page.fill('[data-testid="expert-group"]', '  后端  ');
      await page.click('[data-testid="expert-save"]');
      await waitForTestId(page, 'expert-row', inPage('(sel, v) => document.querySelector(sel)?.dataset.name === v.name', { name: RENAMED }), 'the renamed expert');
      const names = await rowNames(page);
      assert(names.length === 1 && names[0] === RENAMED, `the list reads ${JSON.stringify(names)}`);
      const group = await page.locator('.expert-group-name').first().textContent();
      assert(group === '后端', `the group reads ${JSON.stringify(group)}`);
    });

    await check(
      'experts: a session started with the expert sends its rules, its skill and its server\'s tool, nothing it was not given',
      async () => {
        await page.locator(`[data-testid="expert-row"][data-id="${expertId}"] [data-testid="expert-start-session"]`).click();
        await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the expert session');
        sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
        await headerExpert(page, `专家：${RENAMED}`, 'the expert in the chat header');
        const r = await turn(page, PROMPTS.expert);
        const heading = r.system.indexOf('## 专家角色：');
        assert(heading >= 0 && r.system.indexOf(RULES) > heading, 'the rules are not under the expert heading of the system prompt');
        const all = r.system + r.messages;
        assert(all.includes(SKILLS.chosen.text), 'the chosen skill is not offered to the model');
        assert(!all.includes(SKILLS.other.text), 'the skill the expert was not given reached the model');
        assert(r.tools.includes(`mcp__${MCP}__echo`), `the server's tool is not offered: ${r.tools.filter((t) => t.startsWith('mcp__')).join(', ')}`);
        assert(!r.tools.includes('CronCreate'), `a built-in tool the expert was not given is offered: ${r.tools.filter((t) => t.startsWith('Cron')).join(', ')}`);
        log(`# experts: the built-in Cron tools offered: ${r.tools.filter((t) => t.startsWith('Cron')).join(', ') || 'none'}`);
        await shot(page, 'expert-answered');
        await glyphsDrawn(page);
      },
      { isFatal: true },
    );

    await check('experts: the chat header unbinds the expert (a plain request follows) and binds it again', async () => {
      await page.click('[data-testid="expert-menu"]');
      await page.click('[data-testid="expert-remove"]');
      await headerExpert(page, '未使用专家', 'the header without an expert');
      const plain = await turn(page, PROMPTS.plain);
      assert(!plain.system.includes(RULES), 'the expert\'s rules are still in the system prompt');
      assert(!plain.system.includes('## 专家角色：'), 'the plain request still carries the expert heading');
      await shot(page, 'unbound');
      // Binding ends the plain agent; the next send starts one with the expert.
      await chooseInHeader(page, RENAMED);
      await headerExpert(page, `专家：${RENAMED}`, 'the expert bound again');
      await shot(page, 'bound-again');
    });

    await check('experts: with its skill switched off the next send is refused in the composer and never reaches the model', async () => {
      await call(page, 'skill_set_enabled', { skill_id: SKILLS.chosen.id, enabled: false });
      await send(page, PROMPTS.refused);
      await waitForTestId(page, 'composer-notice', textHas(SKILLS.chosen.id), 'the refusal in the composer');
      const text = await noRawCode(page, 'composer-notice');
      assert(text.startsWith('Skill 已停用'), `the refusal reads ${JSON.stringify(text)}`);
      log(`# experts: the send was refused with ${JSON.stringify(text)}`);
      assert((await requestsOf(PROMPTS.refused)).length === 0, 'the refused prompt reached the model');
      await shot(page, 'send-refused');
      await glyphsDrawn(page);
    });

    await check('experts: binding the expert again while its skill is off is refused in the header, the binding kept', async () => {
      await chooseInHeader(page, `✓ ${RENAMED}`, 'header-menu');
      await waitForTestId(page, 'expert-error', textHas(SKILLS.chosen.id), 'the refused binding');
      const text = await noRawCode(page, 'expert-error');
      log(`# experts: the binding was refused with ${JSON.stringify(text)}`);
      await headerExpert(page, `专家：${RENAMED}`, 'the binding kept');
      await shot(page, 'bind-refused');
    });

    await check('experts: with the skill switched on again the expert session is answered with its rules', async () => {
      await call(page, 'skill_set_enabled', { skill_id: SKILLS.chosen.id, enabled: true });
      const again = await turn(page, PROMPTS.again);
      assert(again.system.includes(RULES), 'the rules are not in the system prompt');
      assert((again.system + again.messages).includes(SKILLS.chosen.text), 'the skill is not offered again');
      // The refusal went with the send that replaced it.
      const notices = await page.locator('[data-testid="composer-notice"]').allTextContents();
      assert(notices.length === 0, `the composer still shows ${JSON.stringify(notices)}`);
    });

    await check('experts: the skill switched off while the expert agent runs: the session is not left failed, and the next send is refused with the skill\'s own text before the model', async () => {
      const sessionNow = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      await call(page, 'skill_set_enabled', { skill_id: SKILLS.chosen.id, enabled: false });
      // The switch asks for a reload; it settles once the refused configuration has taken the
      // agent away, leaving the next send to the expert checks.
      const transient = ['waitingForTurn', 'pending', 'switching'];
      const until = Date.now() + h.UI_TIMEOUT_MS;
      let settled = 0;
      let reload = null;
      while (settled < 3) {
        reload = await call(page, 'chat_runtime_reload_status', { session_id: sessionNow });
        settled = transient.includes(reload.status) ? 0 : settled + 1;
        assert(Date.now() < until, `the reload did not settle: ${JSON.stringify(reload)}`);
        await new Promise((r) => setTimeout(r, 150));
      }
      log(`# experts: the running expert session's reload reads ${JSON.stringify(reload)}`);
      assert(reload.status !== 'failed', `the session was left failed: ${JSON.stringify(reload)}`);
      try {
        await send(page, PROMPTS.late);
        await waitForTestId(page, 'composer-notice', (sel) => document.querySelector(sel) !== null, 'the refusal in the composer');
        const refusal = await noRawCode(page, 'composer-notice');
        log(`# experts: the send after the skill was switched off was refused with ${JSON.stringify(refusal)}`);
        // Which of the skill's two refusals shows depends on whether the registry's summary has
        // caught up with the switched-off row: "Skill 已停用或无效：" (summary) or "Skill 已停用：" (row).
        assert(/Skill 已停用(或无效)?：/.test(refusal), `the refusal reads ${JSON.stringify(refusal)}`);
        assert((await requestsOf(PROMPTS.late)).length === 0, 'the refused prompt reached the model');
        await shot(page, 'skill-off-refused');
      } finally {
        // The next checks need the skill back, whatever this one found.
        await call(page, 'skill_set_enabled', { skill_id: SKILLS.chosen.id, enabled: true });
      }
    });

    await check('experts: a new conversation started with the expert chosen in its header is bound to it and answered', async () => {
      await page.click(`[data-testid="project-row"][data-path="${projectDir}"] [data-testid="session-new"]`);
      await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.session === '', 'the new conversation');
      await headerExpert(page, '不使用专家', 'the new conversation without an expert');
      await chooseInHeader(page, RENAMED);
      await headerExpert(page, `专家：${RENAMED}`, 'the expert chosen for the new conversation');
      await send(page, PROMPTS.draft);
      await waitForTestId(page, 'chat-view', inPage('(sel, v) => { const s = document.querySelector(sel)?.dataset.session; return !!s && s !== v.old; }', { old: sessionId }), 'the new session');
      await saved(page, answerOf(PROMPTS.draft), 'the answer in the new session');
      await idle(page, 'the new session\'s turn closed');
      const r = await requestOf(PROMPTS.draft);
      assert(r.system.includes(RULES), 'the new session\'s request does not carry the expert\'s rules');
      const made = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      const binding = await call(page, 'session_expert_context', { session_id: made });
      assert(binding.expert?.id === expertId, `the new session is bound to ${JSON.stringify(binding.expert?.id)}`);
      await headerExpert(page, `专家：${RENAMED}`, 'the new session\'s header');
      await shot(page, 'new-conversation-with-expert');
    });

    await check('experts: a team imported by typing its folder is saved, its detail verified and restored from the same folder', async () => {
      const teamDir = path.join(sandbox.root, 'team-src');
      await mkdir(path.join(teamDir, 'docs'), { recursive: true });
      await writeFile(path.join(teamDir, 'team.json'), JSON.stringify({
        schemaVersion: 1, id: 'window-team', version: '1.0.0', name: TEAM_NAME, description: '窗口中的专家团', quickPrompts: [],
        warnings: ['作者说明：仅供演示'],
        lead: { name: '总管', role: '分派任务', rules: 'Team lead rule: TEAM-WIN-L1', skillKeys: [], resourceKeys: [], connectionKeys: [] },
        members: [{ id: 'reviewer', name: '审阅者', role: 'Reviewer role: TEAM-WIN-R1', whenToUse: '需要审阅时', rules: '', skillKeys: [], resourceKeys: ['notes'], connectionKeys: [] }],
        skills: [], resources: [{ key: 'notes', path: 'Corvane-usage.md' }], connections: [],
      }));
      await writeFile(path.join(teamDir, 'Corvane-usage.md'), '团队能力边界说明');
      await openCentre(page);
      await page.fill('[data-testid="team-import-path"]', teamDir);
      await page.click('[data-testid="team-import-read"]');
      await waitForTestId(page, 'team-pending', textHas('已读取资料包，尚未保存'), 'the pending import');
      assert((await page.locator('[data-testid="team-warning"]').first().textContent()) === '作者说明：仅供演示', 'the preview\'s warning is not shown');
      assert((await page.inputValue('[data-testid="expert-name"]')) === TEAM_NAME, 'the draft is not named after the team');
      await shot(page, 'team-pending');
      await glyphsDrawn(page);
      await page.click('[data-testid="expert-save"]');
      await waitForTestId(page, 'expert-row', inPage('(sel, v) => [...document.querySelectorAll(sel)].some((r) => r.dataset.name === v.name)', { name: TEAM_NAME }), 'the saved team');
      const row = page.locator(`[data-testid="expert-row"][data-name="${TEAM_NAME}"]`);
      teamId = (await row.getAttribute('data-id')) ?? '';
      await row.locator('[data-testid="expert-edit"]').click();
      await waitForTestId(page, 'team-detail', (sel) => document.querySelector(sel)?.dataset.state === 'ready', 'the verified catalogue');
      await page.click('[data-testid="team-note"][data-key="notes"]');
      await waitForTestId(page, 'team-note-body', textHas('团队能力边界说明'), 'the usage note');
      await page.click('[data-testid="team-advanced"] summary');
      await page.fill('[data-testid="team-restore-path"]', teamDir);
      await page.click('[data-testid="team-restore"]');
      await waitForTestId(page, 'team-restore-notice', textHas('同摘要资料已恢复；团队配置与历史会话没有变化。'), 'the restore');
      await shot(page, 'team-detail-restored');
      await glyphsDrawn(page);
      await page.click('[data-testid="expert-cancel"]');
    }, { isFatal: false });

    await check('experts: a saved team\'s roles are edited in its editor: the lead is given a material and the member an optional connection', async () => {
      assert(teamId !== '', 'the team was not saved');
      // Still in the centre, where the team was saved.
      await page.locator(`[data-testid="expert-row"][data-id="${teamId}"] [data-testid="expert-edit"]`).click();
      await waitForTestId(page, 'team-member-edit', (sel) => document.querySelector(sel) !== null, 'the member editor');
      const member = page.locator('[data-testid="team-member"][data-id="reviewer"] [data-testid="team-member-edit"]');
      await member.locator('summary').click();
      assert((await member.locator('[data-testid="team-member-resources"] [data-id="notes"]').getAttribute('data-checked')) === 'true', 'the member\'s material is not shown as chosen');
      await member.locator(`[data-testid="team-member-mcps"] [data-id="${MCP}"] input`).check();
      const lead = page.locator('[data-testid="team-lead-edit"]');
      await lead.locator('summary').click();
      await lead.locator('[data-testid="team-lead-resources"] [data-id="notes"] input').check();
      await member.scrollIntoViewIfNeeded();
      await shot(page, 'team-roles-edited');
      await glyphsDrawn(page);
      await page.click('[data-testid="expert-save"]');
      await waitForTestId(page, 'expert-list', (sel) => document.querySelector(sel) !== null, 'the list after the save');
      const stored = (await call(page, 'expert_list', { project_path: projectDir })).find((e) => e.id === teamId);
      assert(JSON.stringify(stored?.team?.resourceKeys) === '["notes"]', `the lead's materials are ${JSON.stringify(stored?.team?.resourceKeys)}`);
      assert(JSON.stringify(stored?.team?.members?.[0]?.mcpIds) === JSON.stringify([MCP]), `the member's connections are ${JSON.stringify(stored?.team?.members?.[0]?.mcpIds)}`);
    });

    await check('experts: a delegated turn shows the lead\'s Agent card naming the member, with its trace link, and not the member\'s text', async () => {
      assert(teamId !== '', 'the team was not saved');
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify([
        { when: TEAM_TURN.prompt, replies: [
          { tool: { id: 'toolu_win_agent', name: 'Agent', input: { subagent_type: 'reviewer', description: '审阅说明', prompt: TEAM_TURN.task } } },
          { text: TEAM_TURN.answer }] },
        { when: TEAM_TURN.task, replies: [{ text: TEAM_TURN.member }] },
      ]) });
      assert(posted.ok, `the mock refused the team turns: ${posted.status}`);
      // Still in the centre, where the team was saved.
      await page.locator(`[data-testid="expert-row"][data-id="${teamId}"] [data-testid="expert-start-session"]`).click();
      await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the team session');
      await send(page, TEAM_TURN.prompt);
      await saved(page, TEAM_TURN.answer, 'the lead\'s answer');
      await idle(page, 'the team turn closed');
      const card = page.locator('[data-testid="tool-card"][data-tool="Agent"]').first();
      assert((await card.locator('[data-testid="tool-delegate"]').textContent()) === '委派给：reviewer', 'the Agent card does not name the member');
      assert((await card.locator('[data-testid="tool-trace-jump"]').textContent()) === '在调用轨迹中查看', 'the Agent card has no trace link');
      const chat = (await page.locator('[data-testid="chat-view"]').textContent()) ?? '';
      assert(!chat.includes(TEAM_TURN.member), 'the member\'s own text reached the chat');
      await shot(page, 'team-delegation-card');
      await card.locator('[data-testid="tool-trace-jump"]').click();
      await page.waitForFunction(() => location.hash.includes('trace') || document.querySelector('[data-testid="trace-view"]') !== null, null, { timeout: h.UI_TIMEOUT_MS });
      await shot(page, 'team-delegation-trace');
    });

    // The team goes again, so the centre's last check sees the one expert it deletes.
    if (teamId !== '') await call(page, 'expert_delete', { id: teamId });

    await check('experts: a deleted expert leaves the centre, the bound session keeps its copy', async () => {
      await openCentre(page);
      await page.locator(`[data-testid="expert-row"][data-id="${expertId}"] [data-testid="expert-delete"]`).click();
      await page.click('[data-testid="confirm-ok"]');
      await waitForTestId(page, 'expert-empty', (sel) => document.querySelector(sel) !== null, 'the empty list');
      await shot(page, 'deleted');
      await page.evaluate((s) => (location.hash = `#/s/${s}`), sessionId);
      await headerExpert(page, `专家：${RENAMED}`, 'the session\'s copy after the delete');
    });

    await check('experts: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# experts screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
