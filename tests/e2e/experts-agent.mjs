// End-to-end checks of expert sessions with the agent Corvane installs (its runtime from the
// real-agent suite's cache) and the mock model API on 127.0.0.1, read from what the model
// receives and from the files Corvane lays out. The commands go over /ipc; the prompts go
// through the chat's composer, as a user sends them.
//   - a global expert with one chosen registry skill, one chosen MCP server, its rules and one
//     built-in tool; an unchosen registry skill, a project skill and a second enabled MCP server
//     exist beside them: the model sees the expert's rules after "## 专家角色：", the chosen
//     skill only, the chosen server's tool only, no unchosen built-in tool; the other server is
//     never started; the view is published under the fingerprint with its ".ready";
//   - a slash command of a skill the expert did not choose is refused, nothing reaches the model;
//   - the chosen skill renamed in its SKILL.md while the agent runs: the next send is refused
//     until the name is back;
//   - the chosen skill disabled: the next send is refused with the snapshot's text;
//   - a binding change while a turn is held is refused (RUN_INPUT_PENDING); after the turn it
//     goes through, the old agent is gone, and the next request carries the new expert's rules.

import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { useMockEndpoint } from './chat.mjs';
import { agentSuiteSetup, runAgentSuite, textOf } from './agent-suite.mjs';
import { agentTrees, agentTurns, killNativePrograms, waitForExit, waitForRuntime, TURN_TIMEOUT_MS } from './real-agent.mjs';

const SKILLS = {
  chosen: { id: 'expert-skill-on', name: 'expert-skill-on', text: 'Expert skill: EXPERT-MARK-S1' },
  other: { id: 'expert-skill-other', name: 'other-skill', text: 'Unchosen skill: EXPERT-MARK-S0' },
};
const PROJECT_SKILL = { name: 'project-skill', text: 'Project skill: EXPERT-MARK-P0' };
const RULES = { first: 'Expert rule: EXPERT-MARK-R1', second: 'Second expert rule: EXPERT-MARK-R2' };
const MCP_CHOSEN = 'expertmcp';
const MCP_OTHER = 'othermcp';
const MCP_ABSENT = 'absentmcp';
const PROMPTS = {
  first: 'Expert turn one.',
  afterRename: 'Expert turn after the rename.',
  held: 'Expert turn held.',
  second: 'Second expert turn.',
  queued: 'Queued expert turn.',
  crashed: 'Expert turn whose agent is killed.',
  afterCrash: 'Expert turn after the crash.',
  afterIdleKill: 'Expert turn after the idle kill.',
};
const answerOf = (prompt) => `Expert answered: ${prompt}`;
const TEAM = {
  lead: '总管甲', leadRules: 'Lead rule: TEAM-MARK-L1', description: '团队说明 TEAM-MARK-D1',
  reviewerRole: 'Reviewer role: TEAM-MARK-R1', reviewerRules: 'Reviewer rule: TEAM-MARK-R2', skill: 'Team review skill: TEAM-MARK-S1',
  prompt: 'Team turn: delegate the review.', task: 'REVIEWER-TASK-MARK: review the notes', file: 'reviewed by the team',
  memberText: 'Reviewer says: TEAM-MARK-MEMBER', leadAnswer: 'Lead answered: TEAM-MARK-DONE',
  stopPrompt: 'Team turn: delegate, then stop.', stopTask: 'REVIEWER-STOP-MARK: review slowly',
  crashPrompt: 'Team turn: delegate, then crash.', crashTask: 'REVIEWER-CRASH-MARK: review slowly',
  afterCrash: 'Team turn after the crash.',
};

export async function expertsAgentSuite(h) {
  await runAgentSuite(h, 'experts-agent', scenarios);
}

async function scenarios(h) {
  const { check, assert, log, waitForTestId } = h;
  const suite = await agentSuiteSetup(h, 'experts-agent');
  const { sandbox, dbFile, mockApi, base, problems, shots, shot, requests, mainRequests, postTurns, ipc, must } = suite;
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(path.join(projectDir, '.claude', 'skills', PROJECT_SKILL.name), { recursive: true });
  await writeFile(path.join(projectDir, '.claude', 'skills', PROJECT_SKILL.name, 'SKILL.md'),
    `---\nname: ${PROJECT_SKILL.name}\ndescription: ${PROJECT_SKILL.text}\n---\n\n${PROJECT_SKILL.text}\n`);
  const claudeDir = path.join(sandbox.dirs.HOME, '.corvane', '.claude');
  const skillStore = path.join(claudeDir, 'skills');
  const skillFile = (k) => path.join(skillStore, k.id, 'SKILL.md');
  const skillText = (k, name = k.name) => `---\nname: ${name}\ndescription: ${k.text}\n---\n\n${k.text}\n`;
  for (const k of Object.values(SKILLS)) {
    await mkdir(path.dirname(skillFile(k)), { recursive: true });
    await writeFile(skillFile(k), skillText(k));
  }
  const sqlite = (sql) => {
    const done = spawnSync('sqlite3', [dbFile, sql], { encoding: 'utf8' });
    assert(done.status === 0, `sqlite3 answered ${done.status}: ${done.stderr}`);
  };
  const pids = { chosen: path.join(sandbox.root, 'mcp-chosen.pid'), other: path.join(sandbox.root, 'mcp-other.pid') };

  let corvane = null;
  const { saved, idle, send, permissionCard, answer } = agentTurns(() => corvane);
  let teamSession = '';
  let teamFirst = null;
  /** The main request of the turn whose prompt is `prompt`. */
  const requestOf = async (prompt) => {
    for (const b of await mainRequests()) {
      const users = b.messages.filter((m) => m.role === 'user');
      if (!textOf(users[users.length - 1]?.content).includes(prompt)) continue;
      return { system: textOf(b.system), messages: b.messages.map((m) => textOf(m.content)).join('\n'), tools: b.tools.map((t) => t.name), raw: JSON.stringify(b) };
    }
    throw new Error(`the mock saw no main request for ${JSON.stringify(prompt)}`);
  };
  let page = null;
  const openSession = async (id) => {
    await page.evaluate((s) => (location.hash = `#/s/${s}`), id);
    await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the expert chat');
  };
  /** Sends `prompt` and waits until `text` shows in the window; the mock must have seen no new request. */
  const refused = async (prompt, text) => {
    const before = (await requests()).length;
    await send(page, prompt);
    await page.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout: TURN_TIMEOUT_MS, polling: 50 }).catch(async () => {
      throw new Error(`the refusal ${JSON.stringify(text)} not seen; the page reads ${JSON.stringify((await page.evaluate(() => document.body.innerText)).slice(-1500))}`);
    });
    const after = (await requests()).length;
    assert(after === before, `the mock received ${after - before} requests for a refused send`);
  };
  const turn = async (prompt) => {
    await send(page, prompt);
    await saved(page, answerOf(prompt), `the answer to ${prompt}`);
    await idle(page, `the turn of ${prompt} closed`);
    return requestOf(prompt);
  };
  const views = async () => (await readdir(path.join(claudeDir, '.expert-runtime')).catch(() => [])).filter((n) => /^[0-9a-f]{64}$/.test(n));

  try {
    const holds = { [PROMPTS.held]: 'held', [PROMPTS.crashed]: 'crashed' };
    const script = Object.values(PROMPTS).map((p) => ({ when: p, replies: [holds[p] ? { text: answerOf(p), holdUntil: holds[p] } : { text: answerOf(p) }] }));
    await postTurns(script);
    let target = null;
    ({ target, page, corvane } = await suite.start({ width: 1280, height: 860 }));
    let sessionId = '';
    let endpointId = '';
    const experts = {};

    await check('experts-agent: two experts saved over the registry, the project and two enabled MCP servers', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
      await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
      sqlite(`INSERT INTO extension_resources (id, kind, source, name, manifest_json, storage_path, enabled, validation_status, validation_errors) VALUES ${Object.values(SKILLS)
        .map((k) => `('${k.id}', 'skill', 'local', '${k.name}', '{}', '${path.dirname(skillFile(k))}', 1, 'valid', '[]')`).join(', ')}`);
      endpointId = (await useMockEndpoint(h, page, mockApi)).defaultEndpointId ?? '';
      const runtime = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null };
      for (const [id, pid] of [[MCP_CHOSEN, pids.chosen], [MCP_OTHER, pids.other]]) {
        const spec = { command: process.execPath, args: [path.join(h.peersDir, 'mcp-test-server.mjs'), '--pid-file', pid] };
        await must('mcp_server_save', { config: { id, enabled: true, source: 'local', spec, runtime } });
      }
      const catalog = await must('expert_catalog', { project_path: projectDir });
      const ids = catalog.skills.map((s) => s.id);
      assert(ids.includes(SKILLS.chosen.id) && ids.includes(`project:.claude/skills/${PROJECT_SKILL.name}/SKILL.md`), `the catalog offers ${JSON.stringify(ids)}`);
      const profile = (name, rules, skills, mcps, tools) => ({ id: '', projectPath: '', name, role: `${name} role`, skillIds: skills, mcpIds: mcps, builtinTools: tools, rules, endpointId: null, modelId: null });
      experts.first = await must('expert_save', { profile: profile('Reviewer', RULES.first, [SKILLS.chosen.id], [MCP_CHOSEN], ['CronList']) });
      experts.second = await must('expert_save', { profile: profile('Planner', RULES.second, [], [], []) });
      const listed = await must('expert_list', { project_path: projectDir });
      assert(listed.length === 2 && listed[0].id === experts.first.id, `the list is ${JSON.stringify(listed)}`);
      // No plain session of the project is opened: its agent would start every enabled server.
      const session = await must('session_create', { project_path: projectDir, expert_id: experts.first.id, title: 'Expert chat' });
      sessionId = session.id;
      const context = await must('session_expert_context', { session_id: sessionId });
      assert(context.expert?.id === experts.first.id && context.expert.projectPath !== '', `the binding is ${JSON.stringify(context)}`);
      await openSession(sessionId);
    }, { isFatal: true });

    await check('experts-agent: the model gets the expert\'s rules, its one skill and its one server, and nothing it did not choose', async () => {
      const r = await turn(PROMPTS.first);
      assert(r.system.includes('## 专家角色：Reviewer') && r.system.includes(RULES.first), 'the expert\'s role and rules are not in the system prompt');
      assert(r.raw.includes(SKILLS.chosen.text), 'the chosen skill is not listed to the model');
      assert(!r.raw.includes(SKILLS.other.text), 'the unchosen registry skill reached the model');
      assert(!r.raw.includes(PROJECT_SKILL.text), 'the unchosen project skill reached the model');
      assert(r.tools.includes(`mcp__${MCP_CHOSEN}__echo`), `the chosen server's tool is missing: ${r.tools.join(', ')}`);
      assert(!r.tools.some((t) => t.startsWith(`mcp__${MCP_OTHER}__`)), 'a tool of the unchosen server was offered');
      assert(!r.tools.includes('CronCreate'), 'an unchosen built-in tool was offered');
      assert(!existsSync(pids.other), 'the unchosen MCP server was started');
      const published = await views();
      assert(published.length === 1, `published views: ${JSON.stringify(published)}`);
      const view = path.join(claudeDir, '.expert-runtime', published[0]);
      assert((await readFile(path.join(view, '.ready'), 'utf8')) === 'ready', 'the view has no ".ready"');
      assert(existsSync(path.join(view, '.claude', 'skills', SKILLS.chosen.name, 'SKILL.md')), 'the view does not link the chosen skill');
      await shot(page, 'expert-turn');
    }, { isFatal: true });

    await check('experts-agent: a slash command of a skill the expert did not choose is refused', async () => {
      await refused('/other-skill check this', '当前专家未启用 /other-skill，请在专家配置中选择对应 Skill');
    });

    await check('experts-agent: the chosen skill renamed while its agent runs stops the next send until the runtime is reloaded onto a new view', async () => {
      await writeFile(skillFile(SKILLS.chosen), skillText(SKILLS.chosen, 'renamed-skill'));
      await refused(PROMPTS.afterRename, '专家 Skill 名称或目录已变化，请到扩展中心点击“重载运行时”后再发送');
      const before = (await must('chat_runtime_reload_status', { session_id: sessionId })).generation;
      await must('extension_runtime_reload', {});
      const until = Date.now() + TURN_TIMEOUT_MS;
      for (;;) {
        const st = await must('chat_runtime_reload_status', { session_id: sessionId });
        if (st.generation > before && st.status === 'ready') break;
        assert(st.status !== 'failed', `the reload failed: ${st.error}`);
        assert(Date.now() < until, `the reload is ${JSON.stringify(st)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      const r = await turn(PROMPTS.afterRename);
      assert(r.raw.includes(SKILLS.chosen.text), 'the renamed skill is not listed to the model');
      const published = await views();
      assert(published.length === 2, `the reload did not publish a second view: ${JSON.stringify(published)}`);
      assert(existsSync(path.join(claudeDir, '.expert-runtime', published.find((v) => existsSync(path.join(claudeDir, '.expert-runtime', v, '.claude', 'skills', 'renamed-skill'))) ?? 'none', '.ready')),
        'no view links the skill under its new name');
    });

    await check('experts-agent: the chosen skill disabled refuses the next send with the snapshot\'s text', async () => {
      sqlite(`UPDATE extension_resources SET enabled = 0 WHERE id = '${SKILLS.chosen.id}'`);
      await refused('Expert turn while disabled.', `Skill 已停用或无效：${SKILLS.chosen.id}`);
      sqlite(`UPDATE extension_resources SET enabled = 1 WHERE id = '${SKILLS.chosen.id}'`);
    });

    await check('experts-agent: the agent\'s native program killed mid-turn (kill -9) ends the turn, gives the gate back, and the next send starts a new agent on the expert', async () => {
      await send(page, PROMPTS.crashed);
      const until = Date.now() + TURN_TIMEOUT_MS;
      while (!(await mainRequests()).some((b) => JSON.stringify(b.messages).includes(PROMPTS.crashed))) {
        assert(Date.now() < until, 'the turn never reached the mock');
        await new Promise((r) => setTimeout(r, 50));
      }
      // The adapter runs on Node; the native program is the other process of its tree.
      const { tree, natives, killed } = await killNativePrograms(corvane.child.pid, ['mcp-test-server']);
      assert(natives.length > 0, `no native program in the agent's tree: ${tree.map((p) => p.cmd.slice(0, 120)).join(' | ')}`);
      assert(killed > 0, `every native program had ended before the kill: ${natives.map((p) => p.cmd.slice(0, 120)).join(' | ')}`);
      await idle(page, 'the killed turn closed');
      await fetch(`${base}/__hold?release=crashed`);
      // The failed turn reads as such, in Chinese; the adapter's own text stays out of the window.
      const lost = '智能体进程意外退出，本回合已中断';
      await page.waitForFunction((t) => document.body.innerText.includes(t), lost, { timeout: TURN_TIMEOUT_MS, polling: 50 }).catch(async () => {
        throw new Error(`the crash error not seen; the page reads ${JSON.stringify((await page.evaluate(() => document.body.innerText)).slice(-1500))}`);
      });
      // The adapter outlives its program: the connection is retired with its whole group.
      assert((await waitForExit(tree.map((p) => p.pid), 30_000)) !== null, 'the adapter of the dead session outlived it');
      // The gate is free again: a change is admitted (and refused for its own reason).
      const missing = await ipc('session_set_expert', { session_id: sessionId, expert_id: 'no-such-expert' });
      assert(!missing.ok && missing.error === '专家配置不存在，请重新选择', `a change after the crash answered ${JSON.stringify(missing)}`);
      await shot(page, 'after-crash');
      const r = await turn(PROMPTS.afterCrash);
      assert(r.system.includes(RULES.first), 'the send after the crash does not carry the expert\'s rules');
      assert(r.messages.includes(PROMPTS.first), 'the new agent did not restore the session\'s earlier turns');
      const text = await page.evaluate(() => document.body.innerText);
      for (const raw of ['Please start a new session', 'Resource not found', 'MODEL_CONFIRMATION_FAILED']) assert(!text.includes(raw), `the window shows ${raw}`);
      const now = (await agentTrees(corvane.child.pid, 'claude-agent-acp')).map((p) => p.pid);
      assert(!natives.some((p) => now.includes(p.pid)), 'the killed program is still listed');
    });

    await check('experts-agent: the agent\'s native program killed while idle (kill -9): the agent is retired unasked, and a model switch and the next send go to a fresh agent that restores the session', async () => {
      const { tree, natives, killed } = await killNativePrograms(corvane.child.pid, ['mcp-test-server']);
      assert(natives.length > 0, `no native program in the idle agent's tree: ${tree.map((p) => p.cmd.slice(0, 120)).join(' | ')}`);
      assert(killed > 0, `every native program had ended before the kill: ${natives.map((p) => p.cmd.slice(0, 120)).join(' | ')}`);
      // The adapter outlives its program and drops the session: with no turn running, nothing
      // but its own report tells Corvane, which retires the connection with its whole group.
      assert((await waitForExit(tree.map((p) => p.pid), 30_000)) !== null, 'the adapter of the session whose program died while idle outlived it');
      const picker = '[data-testid="model-picker"]';
      const choose = async (model) => {
        const value = await page.$eval(picker, (el, m) => [...el.options].find((o) => o.value.split('\n').pop().startsWith(m))?.value ?? null, model);
        assert(value, `the picker lists no ${model}`);
        await page.selectOption(picker, value);
        await page.waitForFunction((m) => {
          const el = document.querySelector('[data-testid="model-picker"]');
          return (el && !el.disabled && el.dataset.model.startsWith(m)) || !!document.querySelector('[data-testid="model-error"]')?.textContent;
        }, model, { timeout: TURN_TIMEOUT_MS, polling: 50 });
        const refusedSwitch = await page.evaluate(() => document.querySelector('[data-testid="model-error"]')?.textContent ?? '');
        assert(!refusedSwitch, `the switch to ${model} was refused: ${refusedSwitch}`);
      };
      const current = await page.locator(picker).getAttribute('data-model');
      const other = current.startsWith('claude-haiku-4-5') ? 'claude-sonnet-4-6' : 'claude-haiku-4-5';
      await choose(other);
      const r = await turn(PROMPTS.afterIdleKill);
      const model = JSON.parse(r.raw).model;
      assert(model.startsWith(other), `the send after the switch asked for ${model}, not ${other}`);
      assert(r.messages.includes(PROMPTS.afterCrash), 'the fresh agent did not restore the session\'s earlier turns');
      const text = await page.evaluate(() => document.body.innerText);
      for (const raw of ['Please start a new session', 'Resource not found', 'MODEL_CONFIRMATION_FAILED', '智能体进程意外退出']) {
        assert(!text.slice(text.indexOf(PROMPTS.afterCrash)).includes(raw), `the window shows ${raw} after the idle kill`);
      }
      const now = (await agentTrees(corvane.child.pid, 'claude-agent-acp')).map((p) => p.pid);
      assert(!tree.some((p) => now.includes(p.pid)), 'a process of the retired agent is still listed');
      // The later checks read the session on its first model.
      await choose(current.startsWith('claude-haiku-4-5') ? 'claude-haiku-4-5' : 'claude-sonnet-4-6');
    });

    await check('experts-agent: a binding change waits for the held turn, then restarts the agent with the new expert', async () => {
      await send(page, PROMPTS.held);
      const until = Date.now() + TURN_TIMEOUT_MS;
      while (!(await mainRequests()).some((b) => JSON.stringify(b.messages).includes(PROMPTS.held))) {
        assert(Date.now() < until, 'the held turn never reached the mock');
        await new Promise((r) => setTimeout(r, 50));
      }
      const busy = await ipc('session_set_expert', { session_id: sessionId, expert_id: experts.second.id });
      assert(!busy.ok && String(busy.error).startsWith('RUN_INPUT_PENDING'), `the change during the turn answered ${JSON.stringify(busy)}`);
      await fetch(`${base}/__hold?release=held`);
      await saved(page, answerOf(PROMPTS.held), 'the held answer');
      await idle(page, 'the held turn closed');
      // A refused change gives the gate back: the next one is admitted.
      const missing = await ipc('session_set_expert', { session_id: sessionId, expert_id: 'no-such-expert' });
      assert(!missing.ok && missing.error === '专家配置不存在，请重新选择', `a missing expert answered ${JSON.stringify(missing)}`);
      const agents = (await agentTrees(corvane.child.pid, 'claude-agent-acp')).map((p) => p.pid);
      assert(agents.length > 0, 'no agent process of the expert session was found');
      const bound = await must('session_set_expert', { session_id: sessionId, expert_id: experts.second.id });
      assert(bound.expert?.id === experts.second.id, `the change answered ${JSON.stringify(bound)}`);
      assert((await waitForExit(agents, 30_000)) !== null, 'the old agent\'s processes outlived the change');
      const r = await turn(PROMPTS.second);
      assert(r.system.includes(RULES.second) && !r.system.includes(RULES.first), 'the next request does not carry the second expert\'s rules alone');
    });

    await check('experts-agent: an input queued under one expert waits for review once the session has another', async () => {
      const list = async () => must('chat_queue_list', { session_id: sessionId });
      await must('chat_queue_pause', { session_id: sessionId, revision: (await list()).revision, paused: true });
      const inputId = randomUUID();
      await must('chat_queue_enqueue', { request: { sessionId, inputId, projectPath: projectDir, content: PROMPTS.queued, blocks: null, endpointId, modelId: 'claude-sonnet-4-6', auto: false } });
      await must('session_set_expert', { session_id: sessionId, expert_id: experts.first.id });
      const resumed = await ipc('chat_queue_pause', { session_id: sessionId, revision: (await list()).revision, paused: false });
      const until = Date.now() + TURN_TIMEOUT_MS;
      let q = await list();
      while (!(q.paused && q.pauseReason === 'configuration_changed')) {
        assert(Date.now() < until, `the queue is ${JSON.stringify({ resumed, paused: q.paused, reason: q.pauseReason })}`);
        await new Promise((r) => setTimeout(r, 100));
        q = await list();
      }
      assert(q.inputs.find((i) => i.draft.inputId === inputId)?.status === 'pending', 'the queued input is no longer pending');
      assert(!(await mainRequests()).some((b) => JSON.stringify(b.messages).includes(PROMPTS.queued)), 'the queued input went out under the changed expert');
      const unbound = await must('session_set_expert', { session_id: sessionId, expert_id: null });
      assert(unbound.expert === null, `unbinding answered ${JSON.stringify(unbound)}`);
    });

    await check('experts-agent: a two-member team imported from its folder runs its lead as the main agent, offered exactly its two members', async () => {
      const teamDir = path.join(sandbox.root, 'team-src');
      const team = {
        schemaVersion: 1, id: 'probe-team', version: '1.0.0', name: '审阅团', description: TEAM.description, quickPrompts: [],
        lead: { name: TEAM.lead, role: '分派审阅任务', rules: TEAM.leadRules, skillKeys: [], resourceKeys: ['guide'], connectionKeys: ['crm'] },
        members: [
          { id: 'reviewer', name: '审阅者', role: TEAM.reviewerRole, whenToUse: '需要审阅时', rules: TEAM.reviewerRules, skillKeys: ['review'], resourceKeys: ['guide'], connectionKeys: [] },
          { id: 'writer', name: '写手', role: '撰写说明', whenToUse: '需要写作时', rules: '', skillKeys: [], resourceKeys: [], connectionKeys: [] },
        ],
        skills: [{ key: 'review', path: 'skills/review/SKILL.md' }],
        resources: [{ key: 'guide', path: 'docs/guide.md' }],
        connections: [{ key: 'crm', name: '客户库', purpose: '查客户', required: true }],
      };
      await mkdir(path.join(teamDir, 'skills', 'review'), { recursive: true });
      await mkdir(path.join(teamDir, 'docs'), { recursive: true });
      await writeFile(path.join(teamDir, 'team.json'), JSON.stringify(team));
      await writeFile(path.join(teamDir, 'skills', 'review', 'SKILL.md'), `---\nname: team-review\ndescription: ${TEAM.skill}\n---\n\n${TEAM.skill}\n`);
      await writeFile(path.join(teamDir, 'docs', 'guide.md'), 'guide');
      const preview = await must('expert_team_inspect', { source_path: teamDir });
      assert(/^[0-9a-f]{64}$/.test(preview.digest) && preview.definition.id === 'probe-team', `the preview is ${JSON.stringify(preview).slice(0, 400)}`);
      const imported = await must('expert_team_import', { source_path: preview.sourcePath, expected_digest: preview.digest });
      assert(imported.snapshot.digest === preview.digest && imported.skillBindings.review === 'team:review', `the import is ${JSON.stringify(imported)}`);
      const member = (m, skills, mcps = []) => ({ id: m.id, name: m.name, role: m.role, whenToUse: m.whenToUse, rules: m.rules, skillIds: skills, mcpIds: mcps, resourceKeys: m.resourceKeys, connectionKeys: m.connectionKeys });
      const teamProfile = (connectionKeys) => ({
        id: '', projectPath: '', name: team.name, role: team.lead.role, skillIds: [SKILLS.chosen.id], mcpIds: [MCP_ABSENT], builtinTools: [], rules: team.lead.rules, endpointId: null, modelId: null,
        team: {
          allowMemberExecution: true, leadName: team.lead.name, description: team.description, quickPrompts: [],
          members: [member(team.members[0], ['team:review']), member(team.members[1], [], [MCP_ABSENT])],
          resourceKeys: ['guide'], ...(connectionKeys ? { connectionKeys } : {}), connectionMappings: {},
        },
        resourceSnapshot: imported.snapshot,
      });
      // A server that is not installed, named by the lead and as a member's optional connection,
      // does not stop the team: the lead is told which member goes without it.
      // A skill of the registry switched off stays on disk, where the agent could still find it.
      sqlite(`UPDATE extension_resources SET enabled = 0 WHERE id = '${SKILLS.other.id}'`);
      experts.team = await must('expert_save', { profile: teamProfile([]) });
      // Without its own connection list the lead takes the package's, whose required one is
      // unmapped: the expert cannot be used, so it is not even saved, and no model hears of it.
      const before = (await requests()).length;
      const unmapped = await ipc('expert_save', { profile: { ...teamProfile(null), name: '未映射团' } });
      assert(!unmapped.ok && unmapped.error === '必要连接不可用：客户库（未映射）', `the unmapped team answered ${JSON.stringify(unmapped)}`);
      assert((await requests()).length === before, 'the mock heard of the unmapped team');
      const session = await must('session_create', { project_path: projectDir, expert_id: experts.team.id, title: 'Team chat' });
      teamSession = session.id;
      await openSession(teamSession);
      await postTurns([
        { when: TEAM.prompt, replies: [
          { tool: { id: 'toolu_team_agent', name: 'Agent', input: { subagent_type: 'reviewer', description: '审阅说明', prompt: TEAM.task } } },
          { text: TEAM.leadAnswer }] },
        { when: TEAM.task, replies: [
          { tool: { id: 'toolu_team_write', name: 'Write', input: { file_path: path.join(projectDir, 'review.md'), content: TEAM.file } } },
          { text: TEAM.memberText }] },
      ]);
      await send(page, TEAM.prompt);
      const until = Date.now() + TURN_TIMEOUT_MS;
      let first = null;
      while (!(first = (await mainRequests()).find((b) => textOf(b.messages[b.messages.length - 1]?.content).includes(TEAM.prompt)))) {
        assert(Date.now() < until, 'the team turn never reached the mock');
        await new Promise((r) => setTimeout(r, 50));
      }
      const system = textOf(first.system);
      const tools = first.tools.map((t) => t.name);
      const agentTool = first.tools.find((t) => t.name === 'Agent' || t.name === 'Task');
      log(`# experts-agent: the lead's tools: ${tools.join(', ')}`);
      log(`# experts-agent: the lead's delegation tool: ${JSON.stringify(agentTool ?? null).slice(0, 1500)}`);
      assert(system.includes(`总管：${TEAM.lead}`) && system.includes(TEAM.leadRules), `the lead prompt is not the system prompt: ${system.slice(-800)}`);
      assert(system.includes(`\n成员 writer 的可选连接不可用：${MCP_ABSENT}；本地分析仍可进行，必须说明外部事实缺口。`), `the lead is not told of the member's missing connection: ${system.slice(-1200)}`);
      assert(agentTool, `no delegation tool offered: ${tools.join(', ')}`);
      // The window's own tools stay the lead's: its allowed list must spell them as the agent does.
      const hostTools = ['open_file', 'open_turn_review', 'register_artifact'].map((t) => `mcp__corvane__${t}`);
      assert(hostTools.every((t) => tools.includes(t)), `the lead lost the window's tools: ${tools.join(', ')}`);
      // The agent types the delegation tool may start are listed in a reminder of the conversation.
      const reminders = first.messages.map((m) => textOf(m.content)).join('\n');
      const at = reminders.indexOf('reviewer');
      log(`# experts-agent: the agent listing: ${JSON.stringify(reminders.slice(Math.max(0, at - 600), at + 600))}`);
      const listing = reminders.slice(Math.max(0, reminders.lastIndexOf('\n', Math.max(0, at - 400))));
      assert(/- reviewer:/.test(reminders) && /- writer:/.test(reminders), 'the conversation does not list both members as agent types');
      for (const builtIn of ['general-purpose', 'Explore', 'Plan', 'statusline-setup']) assert(!new RegExp(`- ${builtIn}:`).test(reminders), `the lead is offered the agent ${builtIn}: ${listing.slice(0, 800)}`);
      assert(!system.includes(TEAM.reviewerRules), 'the member prompt reached the lead');
      teamFirst = { system, tools };
    }, { isFatal: false });

    await check('experts-agent: the lead delegates to the reviewer: its prompt and tools only, its Write behind a card, its text kept out of the chat', async () => {
      assert(teamFirst, 'the team probe did not run');
      await permissionCard(page, 'Write');
      await answer(page, 'allow_once');
      await saved(page, TEAM.leadAnswer, 'the lead\'s final answer');
      await idle(page, 'the team turn closed');
      const sub = (await requests()).filter((r) => r.path === '/v1/messages').map((r) => JSON.parse(r.body))
        .find((b) => textOf(b.messages[0]?.content).includes(TEAM.task));
      assert(sub, 'the reviewer\'s request never reached the mock');
      const system = textOf(sub.system);
      const tools = (sub.tools ?? []).map((t) => t.name);
      log(`# experts-agent: the reviewer's tools: ${tools.join(', ')}`);
      assert(system.includes(TEAM.reviewerRole) && system.includes(TEAM.reviewerRules), `the reviewer prompt is missing: ${system.slice(0, 600)}`);
      assert(system.includes('工作资料（按任务需要读取，不得把未提供当作不存在）：'), 'the reviewer prompt has no materials block');
      assert(system.includes('已选工作方法：team-review') && system.includes(TEAM.skill), 'the reviewer prompt has no work method');
      assert(system.includes('仅执行分配的专项任务，不再次委派。'), 'the reviewer prompt has no closing paragraph');
      assert(!tools.includes('Agent') && !tools.includes('Task') && !tools.includes('WebFetch'), `the reviewer got lead tools: ${tools.join(', ')}`);
      assert(tools.includes('Write') && tools.includes('Read'), `the reviewer's own tools are missing: ${tools.join(', ')}`);
      // A sub-agent holding the Skill tool is offered every skill the agent finds; the member
      // has its own work method preloaded instead, and sees no other skill.
      assert(!tools.includes('Skill'), `the reviewer holds the Skill tool: ${tools.join(', ')}`);
      const listed = sub.messages.map((m) => textOf(m.content)).join('\n') + JSON.stringify(sub.tools ?? []);
      const near = listed.indexOf('team-review');
      log(`# experts-agent: the reviewer's skill listing: ${JSON.stringify(listed.slice(Math.max(0, near - 300), near + 300))}`);
      assert(near >= 0, 'the reviewer\'s preloaded skill is not in its conversation');
      const whole = JSON.stringify(sub);
      for (const [what, text] of [['the lead\'s skill', SKILLS.chosen.text], ['a disabled skill', SKILLS.other.text], ['the project\'s skill', PROJECT_SKILL.text]])
        assert(!whole.includes(text), `${what} reached the reviewer`);
      assert((await readFile(path.join(projectDir, 'review.md'), 'utf8')) === TEAM.file, 'the reviewer\'s file is not there');
      const chat = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.innerText ?? '');
      assert(!chat.includes(TEAM.memberText), 'the reviewer\'s own text reached the chat');
      const trace = await must('trace_list', { session_id: teamSession });
      const traced = JSON.stringify(trace);
      assert(traced.includes('parentCallId'), 'no trace row carries the parent call');
      await shot(page, 'team-delegation');
    });

    await check('experts-agent: a delegation the user stops reads "已停止"; one whose agent is killed (kill -9) reads "已中断", the run closes and the next send is answered', async () => {
      assert(teamSession, 'the team session was not made');
      const delegate = (prompt, task, hold) => [
        { when: prompt, replies: [{ tool: { id: `toolu_${hold}`, name: 'Agent', input: { subagent_type: 'reviewer', description: '审阅说明', prompt: task } } }, { text: TEAM.leadAnswer }] },
        { when: task, replies: [{ text: TEAM.memberText, holdUntil: hold }] },
      ];
      await postTurns([...delegate(TEAM.stopPrompt, TEAM.stopTask, 'team-stop'), ...delegate(TEAM.crashPrompt, TEAM.crashTask, 'team-crash'), { when: TEAM.afterCrash, replies: [{ text: answerOf(TEAM.afterCrash) }] }]);
      /** Sends `prompt` and waits until the member's request for `task` is open at the mock. */
      const delegated = async (prompt, task) => {
        await send(page, prompt);
        const until = Date.now() + TURN_TIMEOUT_MS;
        while (!(await requests()).some((r) => r.path === '/v1/messages' && r.body.includes(task))) {
          assert(Date.now() < until, `the member's request for ${task} never reached the mock`);
          await new Promise((r) => setTimeout(r, 50));
        }
      };
      /** The status text of the last delegation card, once it reads `text`. */
      const cardReads = (text, what) =>
        page.waitForFunction((t) => {
          const cards = [...document.querySelectorAll('[data-testid="tool-card"]')].filter((c) => c.querySelector('[data-testid="tool-delegate"]'));
          return cards[cards.length - 1]?.querySelector('[data-testid="tool-status"]')?.textContent === t;
        }, text, { timeout: TURN_TIMEOUT_MS, polling: 50 }).catch(async () => {
          const shown = await page.evaluate(() => [...document.querySelectorAll('[data-testid="tool-card"]')].map((c) => c.innerText).join(' | '));
          throw new Error(`${what}: the delegation cards read ${JSON.stringify(shown)}`);
        });
      const openRuns = () => spawnSync('sqlite3', [dbFile, `SELECT phase FROM session_run_checkpoints WHERE session_id = '${teamSession}' AND phase <> 'closed'`], { encoding: 'utf8' }).stdout.trim();

      await delegated(TEAM.stopPrompt, TEAM.stopTask);
      await page.click('[data-testid="stop"]');
      await idle(page, 'the stopped team turn closed');
      await cardReads('已停止', 'after the stop');
      await fetch(`${base}/__hold?release=team-stop`);

      await delegated(TEAM.crashPrompt, TEAM.crashTask);
      const { natives, killed } = await killNativePrograms(corvane.child.pid, ['mcp-test-server']);
      assert(natives.length > 0 && killed > 0, 'no native program of the team session was killed');
      await idle(page, 'the killed team turn closed');
      await fetch(`${base}/__hold?release=team-crash`);
      await page.waitForFunction((t) => document.body.innerText.includes(t), '智能体进程意外退出，本回合已中断', { timeout: TURN_TIMEOUT_MS, polling: 50 });
      await cardReads('已中断', 'after the crash');
      const until = Date.now() + TURN_TIMEOUT_MS;
      while (openRuns() !== '') {
        assert(Date.now() < until, `the killed turn's run stayed open: ${openRuns()}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      await send(page, TEAM.afterCrash);
      await saved(page, answerOf(TEAM.afterCrash), 'the answer after the crash');
      await idle(page, 'the turn after the crash closed');
      const text = await page.evaluate(() => document.body.innerText);
      assert(!text.includes('RUN_INPUT_PENDING') && !text.includes('会话正在执行或等待恢复核对'), 'a send after the crash was refused');
      await shot(page, 'team-crash');
    });

    await check('experts-agent: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# experts-agent screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await suite.stop();
  }
}
