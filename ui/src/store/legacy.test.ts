import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { answerable, legacyAnswerText, legacyChoices, useLegacyStore, type LegacyQuestion } from './legacy';
import { useChatStore } from './chat';
import { useQueueStore } from './queue';
import type { RunCheckpoint } from '../chat/types';

const asking = (runId: string, over: Partial<RunCheckpoint> = {}, followup: Record<string, unknown> = {}): RunCheckpoint => ({
  runId,
  sessionId: 's1',
  inputId: `in-${runId}`,
  origin: 'local_ui',
  phase: 'closed',
  revision: 3,
  blockers: ['legacy_question'],
  legacyFollowup: { callId: `call-${runId}`, text: '用哪种数据库？', options: ['SQLite', { id: 'pg', label: 'Postgres' }], revision: 0, state: 'pending', answerRunId: null, ...followup },
  ...over,
});

describe('the choices of an older question', () => {
  it.each<[string, unknown, { id: string; label: string; description?: string }[]]>([
    ['strings and labelled objects', ['Yes', { id: 'n', label: 'No' }, 3, { label: 5 }], [{ id: '0', label: 'Yes' }, { id: 'n', label: 'No' }]],
    ['an object without a text id takes its position', [{ id: 7, label: 'A', description: '说明' }, { label: 'B', description: 2 }], [{ id: '0', label: 'A', description: '说明' }, { id: '1', label: 'B' }]],
    ['nested lists and null give no choice', [['x'], null], []],
    ['options that are no list', { a: 'Yes' }, []],
    ['a text', 'Yes', []],
    ['none', null, []],
  ])('%s', (_name, options, want) => {
    expect(legacyChoices(options)).toEqual(want);
  });

  it.each<[string, { id: string; label: string } | undefined, string, string]>([
    ['a choice alone', { id: '0', label: 'SQLite' }, '  ', 'SQLite'],
    ['a choice with a typed addition', { id: '0', label: 'SQLite' }, ' 要能离线 ', 'SQLite\n\n补充：要能离线'],
    ['a typed answer alone', undefined, '都行', '都行'],
    ['nothing', undefined, ' ', ''],
  ])('the answer text: %s', (_name, choice, typed, want) => {
    expect(legacyAnswerText(choice, typed)).toBe(want);
  });
});

describe('older questions', () => {
  const legacy0 = useLegacyStore.getState();
  const chat0 = useChatStore.getState();
  const queue0 = useQueueStore.getState();
  const ipc = useFakeIpc(() => {
    useLegacyStore.setState(legacy0, true);
    useChatStore.setState(chat0, true);
    useQueueStore.setState(queue0, true);
  });
  const sock = () => ipc.socket();
  const questions = () => useLegacyStore.getState().questions.s1 ?? [];

  const load = async (runs: RunCheckpoint[]) => {
    const p = useLegacyStore.getState().load('s1');
    await flush();
    expect(sock().lastFrame()).toMatchObject({ cmd: 'chat_legacy_questions', args: { session_id: 's1' } });
    ipc.answerLast({ ok: true, result: runs });
    await p;
  };

  it('keeps the order it is given, each question under its run, call and revision', async () => {
    await load([
      asking('r1'),
      asking('r2', { phase: 'running' }),
      asking('r3', {}, { state: 'claimed', answerRunId: 'r9' }),
      asking('r4', { origin: 'gateway' }),
      asking('r5', { sessionId: 's2' }),
      asking('r6', { legacyFollowup: undefined }),
    ]);
    expect(questions().map((q) => [q.runId, q.followup.callId, q.followup.revision])).toEqual([
      ['r1', 'call-r1', 0],
      ['r2', 'call-r2', 0],
      ['r3', 'call-r3', 0],
    ]);
    // An answer is offered only where the asking run is closed and the question waits.
    expect(questions().map(answerable)).toEqual([true, false, false]);
    // A new revision of a question is another question.
    const [a] = questions();
    await load([asking('r1', {}, { revision: 1 })]);
    expect(questions()[0].key).not.toBe(a.key);
  });

  it('stores the answer as a user message, then answers with it and follows the turn it starts', async () => {
    useChatStore.setState({ history: { s1: [] } });
    await load([asking('r1')]);
    const q = questions()[0];
    const p = useLegacyStore.getState().answer(q, '/p', { id: 'pg', label: 'Postgres' }, '版本 16');
    await flush();
    const save = sock().lastFrame();
    expect(save.cmd).toBe('chat_save_message');
    const message = save.args.message as { id: string; role: string; content: string; sessionId: string };
    expect(message).toMatchObject({ role: 'user', content: 'Postgres\n\n补充：版本 16', sessionId: 's1' });
    ipc.answerLast({ ok: true, result: null });
    await flush();
    expect(sock().lastFrame()).toMatchObject({
      cmd: 'chat_legacy_answer',
      args: { session_id: 's1', project_path: '/p', input_id: message.id, question: { runId: 'r1', callId: 'call-r1', questionRevision: 0 } },
    });
    const view = {
      run: { runId: 'a1', sessionId: 's1', inputId: message.id, phase: 'preparing', revision: 0, origin: 'local_ui', modelId: 'm' },
      execution: { lease: { runId: 'a1', legId: 'l1', instanceId: '3' }, inputId: message.id, resultMessageIds: ['res'] },
      runtimeActive: true,
    };
    ipc.answerLast({ ok: true, result: view });
    expect(await p).toBe(true);
    const chat = useChatStore.getState();
    expect(chat.expect.s1).toEqual({ inputId: message.id, runId: 'a1' });
    expect(chat.followed.s1?.lease).toEqual({ runId: 'a1', legId: 'l1', instanceId: '3' });
    expect(chat.pending.s1?.state).toBe('sent');
    expect(chat.history.s1?.map((m) => m.id)).toEqual([message.id]);
    // Dropped at once and listed again.
    expect(questions()).toEqual([]);
    await flush();
    expect(sock().lastFrame()).toMatchObject({ cmd: 'chat_legacy_questions' });
  });

  it('keeps a refused answer as its sentence and answers again under the same stored message', async () => {
    await load([asking('r1')]);
    const q = questions()[0];
    const p = useLegacyStore.getState().answer(q, '/p', undefined, '都行');
    await flush();
    const id = (sock().lastFrame().args.message as { id: string }).id;
    ipc.answerLast({ ok: true, result: null });
    await flush();
    ipc.answerLast({ ok: false, error: 'ACP_RUNTIME_RELOADING: 当前会话正在等待本任务结束或更新配置；其他会话可继续使用。本次输入不会自动重发。' });
    expect(await p).toBe(false);
    expect(useLegacyStore.getState().error[q.key]).toBe('当前会话正在等待本任务结束或更新配置；其他会话可继续使用。本次输入不会自动重发。');
    await flush();
    ipc.answerLast({ ok: true, result: [asking('r1')] });
    await flush();
    const again = useLegacyStore.getState().answer(questions()[0], '/p', undefined, '都行');
    await flush();
    // The message is stored already: only the answer is asked again, with the same input.
    expect(sock().lastFrame()).toMatchObject({ cmd: 'chat_legacy_answer', args: { input_id: id } });
    ipc.answerLast({ ok: false, error: 'LEGACY_ALREADY_CLAIMED' });
    expect(await again).toBe(false);
    expect(useLegacyStore.getState().error[q.key]).toBe('该问题已在回答中');
  });

  it('cancels with the question reference, then reads the questions and the paused queue again', async () => {
    await load([asking('r1', {}, { revision: 2 })]);
    const q: LegacyQuestion = questions()[0];
    const p = useLegacyStore.getState().cancel(q);
    await flush();
    expect(sock().lastFrame()).toMatchObject({ cmd: 'chat_legacy_cancel', args: { session_id: 's1', question: { runId: 'r1', callId: 'call-r1', questionRevision: 2 } } });
    ipc.answerLast({ ok: true, result: null });
    expect(await p).toBe(true);
    await flush();
    expect(sock().frames().slice(-2).map((f) => f.cmd).sort()).toEqual(['chat_legacy_questions', 'chat_queue_list']);
    expect(questions()).toEqual([]);
  });

  it('keeps a question whose cancel was refused, with the sentence', async () => {
    await load([asking('r1')]);
    const q = questions()[0];
    const p = useLegacyStore.getState().cancel(q);
    await flush();
    ipc.answerLast({ ok: false, error: 'LEGACY_STALE: 问题已更新，请重新查看' });
    expect(await p).toBe(false);
    expect(useLegacyStore.getState().error[q.key]).toBe('问题已更新，请重新查看');
    expect(questions()).toHaveLength(1);
  });
});
