// End-to-end hand-offs with the agent Corvane installs (its runtime from the real-agent suite's
// cache) and the mock model API on 127.0.0.1, in the window and over /ipc:
//   - a task session's answer from the agent is handed to a project expert through "交给专家":
//     the expert session opens with the hand-off header, its first prompt reaches the model
//     without the block, and the expert's answer comes back through "带回原任务" into the task
//     session's composer exactly as the native side builds the draft;
//   - a result file registered through the artifact store hands off and returns as
//     "[项目文件] " + its path;
//   - the source session deleted: the inspection says "来源会话已删除".
import { spawnSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { useMockEndpoint } from './chat.mjs';
import { agentSuiteSetup, runAgentSuite, textOf } from './agent-suite.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';

const TASK_PROMPT = 'Handoff task turn.';
const TASK_ANSWER = 'Task answer: HANDOFF-MARK-T1';
const SUMMARY = '请复核这个答复';
const EXPERT_ANSWER = 'Expert verdict: HANDOFF-MARK-E1';

export async function handoffsSuite(h) {
  await runAgentSuite(h, 'handoffs', scenarios);
}

async function scenarios(h) {
  const { check, assert, log, waitForTestId } = h;
  const suite = await agentSuiteSetup(h, 'handoffs');
  const { sandbox, dbFile, mockApi, problems, shots, shot, mainRequests, postTurns, ipc, must } = suite;
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(path.join(projectDir, 'docs'), { recursive: true });
  await writeFile(path.join(projectDir, 'docs', 'report.md'), '# report\n');
  await writeFile(path.join(projectDir, 'docs', 'verdict.md'), '# verdict\n');

  let corvane = null;
  const { saved, idle, send, waitTurn } = agentTurns(() => corvane);
  let page = null;
  const openSession = async (id) => {
    await page.evaluate((s) => (location.hash = `#/s/${s}`), id);
    await waitTurn(page, 'the chat', (s) => document.querySelector('[data-testid="chat-view"]')?.dataset.session === s, id);
  };
  const rows = () => {
    const done = spawnSync('sqlite3', [dbFile, 'SELECT COUNT(*) FROM messages'], { encoding: 'utf8' });
    return done.status === 0 ? Number(done.stdout.trim()) : -1;
  };

  try {
    // The expert's prompt is recognised by the hand-off's summary line.
    await postTurns([
      { when: TASK_PROMPT, replies: [{ text: TASK_ANSWER }] },
      { when: `交接摘要：${SUMMARY}`, replies: [{ text: `\n${EXPERT_ANSWER}\n` }] },
    ]);
    let target = null;
    ({ target, page, corvane } = await suite.start({ width: 1280, height: 860 }));
    let taskId = '';
    let expertSession = '';
    let expert = null;

    await check('handoffs: a task session answered by the installed agent', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
      await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
      await useMockEndpoint(h, page, mockApi);
      expert = await must('expert_save', {
        profile: { id: '', projectPath: projectDir, name: 'Reviewer', role: 'Reviewer role', skillIds: [], mcpIds: [], builtinTools: [], rules: 'Review rule', endpointId: null, modelId: null },
      });
      taskId = (await must('session_create', { project_path: projectDir, title: 'Task chat' })).id;
      await openSession(taskId);
      await send(page, TASK_PROMPT);
      await saved(page, TASK_ANSWER, 'the task answer');
      await idle(page, 'the task turn closed');
    }, { isFatal: true });

    await check('handoffs: "交给专家" opens the expert session with its header; the prompt reaches the model without the block', async () => {
      const answer = page.locator('[data-testid="message"][data-role="assistant"]').last();
      await answer.locator('[data-testid="handoff-open"]').click();
      await page.waitForSelector(`[data-testid="handoff-expert"] option[value="${expert.id}"]`, { state: 'attached' });
      await page.selectOption('[data-testid="handoff-expert"]', expert.id);
      await page.fill('[data-testid="handoff-summary"]', 'x'.repeat(401));
      await waitForTestId(page, 'handoff-error', (sel) => document.querySelector(sel)?.textContent === '交接摘要不能超过 400 个字符', 'the summary limit');
      await page.fill('[data-testid="handoff-summary"]', SUMMARY);
      await shot(page, 'handoff-form');
      await page.click('[data-testid="handoff-submit"]');
      await waitTurn(page, 'the expert session', (t) => { const s = document.querySelector('[data-testid="chat-view"]')?.dataset.session; return !!s && s !== t; }, taskId);
      expertSession = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]').dataset.session);
      await waitTurn(page, 'the hand-off header', (t) => document.querySelector('[data-testid="handoff-header-summary"]')?.textContent === `交接摘要：${t}`, SUMMARY);
      await saved(page, EXPERT_ANSWER, 'the expert answer');
      await idle(page, 'the expert turn closed');
      const req = (await mainRequests()).find((b) => JSON.stringify(b.messages).includes(`交接摘要：${SUMMARY}`));
      assert(req, 'the mock saw no request with the hand-off prompt');
      const last = textOf(req.messages.filter((m) => m.role === 'user').at(-1)?.content);
      assert(last.includes('来源会话：Task chat') && last.includes(`来源消息：\n${TASK_ANSWER}`), `the expert's prompt reads ${JSON.stringify(last)}`);
      assert(!JSON.stringify(req).includes('expert_handoff') && !JSON.stringify(req).includes('handoffId'), 'the hand-off block reached the model');
      assert(textOf(req.system).includes('## 专家角色：Reviewer'), 'the expert session does not run as the expert');
      await shot(page, 'handoff-expert-session');
    }, { isFatal: true });

    let reference = null;
    await check('handoffs: the inspection finds every source; "带回原任务" fills the task composer with the draft under its Chinese heading', async () => {
      const history = await must('chat_history', { session_id: expertSession });
      const first = history.find((m) => m.role === 'user');
      reference = first.blocks.find((b) => b.type === 'expert_handoff').reference;
      const seen = await must('expert_handoff_inspect', { expert_session_id: expertSession, handoff_id: reference.handoffId });
      assert(seen.sourceAvailable === true && seen.sourceMessageAvailable === true && seen.sourceArtifactAvailable === null && seen.unavailableReason === null,
        `the inspection answered ${JSON.stringify(seen)}`);
      const reply = history.filter((m) => m.role === 'assistant').at(-1);
      const back = await must('expert_handoff_resolve_return', { expert_session_id: expertSession, handoff_id: reference.handoffId, result_message_id: reply.id });
      const draft = `[Expert 结果 · Reviewer]\n交接摘要：${SUMMARY}\n${EXPERT_ANSWER}`;
      assert(back.draftText === draft, `the draft is ${JSON.stringify(back.draftText)}`);
      assert(back.sourceSession.id === taskId, 'the draft is not for the task session');
      // The same message saved again is the one already stored.
      const again = await ipc('chat_save_message', { message: first });
      assert(again.ok, `the repeated first message answered ${JSON.stringify(again)}`);
      const before = rows();
      const second = await ipc('chat_save_message', { message: { ...first, id: `${first.id}-2` } });
      assert(!second.ok && second.error === 'Expert 交接引用只能保存到空会话的首条消息', `a second hand-off message answered ${JSON.stringify(second)}`);
      assert(rows() === before, 'a refused hand-off message was stored');

      await page.locator('[data-testid="message"][data-role="assistant"]').last().locator('[data-testid="handoff-return"]').click();
      await waitTurn(page, 'the task session again', (t) => document.querySelector('[data-testid="chat-view"]')?.dataset.session === t, taskId);
      // The native draft as the composer shows it: its heading in Chinese, the rest exactly.
      const shown = draft.replace('[Expert 结果 · ', '[专家结果 · ');
      await waitTurn(page, 'the draft in the composer', ([sel, t]) => document.querySelector(sel)?.value === t, ['[data-testid="composer-input"]', shown]);
      await shot(page, 'handoff-returned');
    });

    await check('handoffs: a result file hands off and returns as its project path', async () => {
      const report = await must('artifact_register', { session_id: taskId, relative_path: 'docs/report.md', title: '报告' });
      const prepared = await must('expert_handoff_prepare', { source_session_id: taskId, source_artifact_id: report.id, target_expert_id: expert.id, summary: '' });
      assert(prepared.reference.summary === '报告' && prepared.reference.fallback.artifactRelativePath === 'docs/report.md', `the draft is ${JSON.stringify(prepared)}`);
      assert(prepared.prompt.endsWith('\n\n[项目文件] docs/report.md'), `the prompt is ${JSON.stringify(prepared.prompt)}`);
      const made = await must('session_create', { project_path: projectDir, expert_id: expert.id, handoff_reference: prepared.reference, title: '报告复核' });
      const message = { id: `first-${made.id}`, sessionId: made.id, role: 'user', content: prepared.prompt, tokensUsed: 0, createdAt: new Date().toISOString(), model: null, durationMs: null, timing: null, usage: null, blocks: [{ type: 'expert_handoff', reference: prepared.reference }] };
      await must('chat_save_message', { message });
      const verdict = await must('artifact_register', { session_id: made.id, relative_path: 'docs/verdict.md', title: '结论' });
      const back = await must('expert_handoff_resolve_return', { expert_session_id: made.id, handoff_id: prepared.reference.handoffId, result_artifact_id: verdict.id });
      assert(back.draftText === '[Expert 结果 · Reviewer]\n交接摘要：报告\n[项目文件] docs/verdict.md', `the draft is ${JSON.stringify(back.draftText)}`);
      const seen = await must('expert_handoff_inspect', { expert_session_id: made.id, handoff_id: prepared.reference.handoffId });
      assert(seen.sourceArtifactAvailable === true && seen.sourceMessageAvailable === null, `the inspection answered ${JSON.stringify(seen)}`);
    });

    await check('handoffs: the archived and the deleted source session', async () => {
      await must('session_archive', { id: taskId });
      const archived = await ipc('expert_handoff_prepare', { source_session_id: taskId, source_message_id: reference.sourceMessageId, target_expert_id: expert.id, summary: '' });
      assert(!archived.ok && archived.error === '来源会话已归档，无法发起交接', `preparing from an archived session answered ${JSON.stringify(archived)}`);
      const seenArchived = await must('expert_handoff_inspect', { expert_session_id: expertSession, handoff_id: reference.handoffId });
      assert(seenArchived.unavailableReason === '来源会话已归档', `the inspection answered ${JSON.stringify(seenArchived)}`);
      await must('session_delete', { id: taskId });
      const seen = await must('expert_handoff_inspect', { expert_session_id: expertSession, handoff_id: reference.handoffId });
      assert(seen.sourceAvailable === false && seen.sourceMessageAvailable === false && seen.unavailableReason === '来源会话已删除',
        `the inspection answered ${JSON.stringify(seen)}`);
      await openSession(expertSession);
      await waitForTestId(page, 'handoff-reason', (sel) => document.querySelector(sel)?.textContent === '来源会话已删除', 'the reason in the header');
      await shot(page, 'handoff-source-deleted');
    });

    await check('handoffs: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# handoffs screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await suite.stop();
  }
}
