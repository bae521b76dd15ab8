// @vitest-environment jsdom
// Hand-offs as the chat shows them: "交给专家" on a task session's message (the expert, the
// summary and its limit, the three native steps in order, the new session opened), the header
// of the expert session with the reason its sources are gone, and "带回原任务" putting the
// draft into the source session's composer exactly as the native side built it.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../test-root';
import { commandsOf, flush, useFakeIpc, type Reply } from '../../test-socket';
import { blankProfile, useExpertsStore, type ExpertProfile, type SessionExpertBinding } from './experts';
import { useChatStore } from '../../store/chat';
import { useDraftsStore, draftKey } from '../../store/drafts';
import { useEndpointsStore } from '../../store/endpoints';
import { useHandoffsStore, handoffOf, type HandoffReference } from './handoffs';
import { useQueueStore } from '../../store/queue';
import { useSessionsStore } from '../../store/sessions';
import { newMessage } from '../../chat/types';
import { ChatView } from '../../views/ChatView';
import { ResultHandoffAction } from './Handoff';
import type { ArtifactRecord } from '../../store/artifacts';

// jsdom lays nothing out: the list shows every row, as a tall enough window would.
vi.mock('@tanstack/react-virtual', () => ({
  useVirtualizer: (o: { count: number; getItemKey: (i: number) => string }) => ({
    getVirtualItems: () => Array.from({ length: o.count }, (_, i) => ({ index: i, key: o.getItemKey(i), start: 0 })),
    getTotalSize: () => 0,
    measureElement: () => undefined,
    scrollToIndex: () => undefined,
  }),
}));

const experts0 = useExpertsStore.getState();
const chat0 = useChatStore.getState();
const endpoints0 = useEndpointsStore.getState();
const queue0 = useQueueStore.getState();
const sessions0 = useSessionsStore.getState();
const handoffs0 = useHandoffsStore.getState();
const expert = (id: string): ExpertProfile => ({ ...blankProfile('/p'), id, name: `专家${id}`, role: '审阅' });
const session = (id: string, title = '任务') => ({ id, title, projectPath: '/p', model: 'big', createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null });
const bound = (e: ExpertProfile | null): SessionExpertBinding => ({ expert: e, endpointId: null, modelId: 'big' });
const reference: HandoffReference = {
  version: 1,
  handoffId: '67e55044-10b1-426f-9247-bb680e5fe0c8',
  sourceSessionId: 'task',
  sourceMessageId: 'a1',
  sourceArtifactId: null,
  targetExpertId: 'x',
  summary: '看看这个',
  fallback: { sourceSessionTitle: '任务', sourceMessageExcerpt: '原文', artifactRelativePath: null, targetExpertName: '专家x' },
  createdAt: '2024-01-01T00:00:00+00:00',
};

describe('hand-offs in the chat', () => {
  const ipc = useFakeIpc(() => {
    useExpertsStore.setState(experts0, true);
    useChatStore.setState(chat0, true);
    useEndpointsStore.setState(endpoints0, true);
    useQueueStore.setState(queue0, true);
    useSessionsStore.setState(sessions0, true);
    useHandoffsStore.setState(handoffs0, true);
    useDraftsStore.setState({ drafts: {} });
    useEndpointsStore.setState({ loaded: true, endpoints: [] });
    useSessionsStore.setState({ byProject: { '/p': { sessions: [session('task'), session('ex', '专家会话')], total: 2, loading: false } } });
  });
  const t = useTestRoot();
  const sent = commandsOf(ipc);
  const q = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  const answer = (cmd: string, reply: Reply) =>
    act(async () => {
      await sent.answer(cmd, reply);
      await flush();
    });
  const click = (el: HTMLElement | null | undefined) => act(() => el!.click());
  const typeSummary = (value: string) =>
    act(() => {
      const el = q('handoff-summary') as HTMLTextAreaElement;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('hands an answer of a task session to an expert: prepare, create with the reference, save the prompt with its block, open', async () => {
    t.render(<ChatView sessionId="task" />);
    await answer('chat_history', { ok: true, result: [newMessage({ id: 'a1', sessionId: 'task', role: 'assistant', content: '答复' })] });
    await answer('session_expert_context', { ok: true, result: bound(null) });
    const open = t.host.querySelector<HTMLElement>('[data-role="assistant"] [data-testid="handoff-open"]');
    click(open);
    await answer('expert_list', { ok: true, result: [expert('x'), expert('y')] });
    expect((q('handoff-summary') as HTMLTextAreaElement).value).toBe('请分析交接内容并给出可带回的结论');

    await typeSummary('汉'.repeat(401));
    expect(q('handoff-error')?.textContent).toBe('交接摘要不能超过 400 个字符');
    expect((q('handoff-submit') as HTMLButtonElement).disabled).toBe(true);
    await typeSummary('看看这个');
    expect(q('handoff-error')).toBeNull();
    expect(q('handoff-count')?.textContent).toBe('4 / 400');

    click(q('handoff-submit'));
    await act(flush);
    expect(sent.frames('expert_handoff_prepare').at(-1)!.args).toEqual({
      source_session_id: 'task',
      source_message_id: 'a1',
      source_artifact_id: null,
      target_expert_id: 'x',
      summary: '看看这个',
    });
    await answer('expert_handoff_prepare', { ok: true, result: { reference, prompt: '请处理…' } });
    expect(sent.frames('session_create').at(-1)!.args).toEqual({ title: '看看这个', project_path: '/p', expert_id: 'x', handoff_reference: reference });
    await answer('session_create', { ok: true, result: session('ex', '看看这个') });
    expect(location.hash).toBe('#/s/ex');
    expect(sent.frames('chat_current_endpoint').at(-1)!.args).toEqual({ session_id: 'ex' });
    await answer('chat_current_endpoint', { ok: true, result: 'e1' });
    const saved = sent.frames('chat_save_message').at(-1)!.args as {
      message: { id: string; sessionId: string; role: string; content: string; blocks: unknown };
      input_selection: unknown;
    };
    expect(saved.message.sessionId).toBe('ex');
    expect(saved.message.role).toBe('user');
    expect(saved.message.content).toBe('请处理…');
    expect(saved.message.blocks).toEqual([{ type: 'expert_handoff', reference }]);
    expect(saved.input_selection).toEqual({ endpointId: 'e1', modelId: 'big', auto: false });
    await answer('chat_save_message', { ok: true, result: null });
    // The saved prompt goes out with its block (stripped natively before the agent sees it).
    const send = sent.frames('chat_send').at(-1)!.args;
    expect(send).toMatchObject({ session_id: 'ex', content: '请处理…', user_message_id: saved.message.id, model_id: 'big', endpoint_id: 'e1' });
    expect(send.blocks).toEqual([{ type: 'expert_handoff', reference }]);
    await answer('chat_send', { ok: true, result: { run: { runId: 'r1', sessionId: 'ex' }, execution: null, runtimeActive: true } });
    expect(q('handoff-form')).toBeNull();
  });

  it('keeps the form open with the native refusal', async () => {
    t.render(<ChatView sessionId="task" />);
    await answer('chat_history', {
      ok: true,
      result: [newMessage({ id: 'u1', sessionId: 'task', role: 'user', content: '问题' }), newMessage({ id: 'a1', sessionId: 'task', role: 'assistant', content: '回答' })],
    });
    await answer('session_expert_context', { ok: true, result: bound(null) });
    // Offered under the agent's answer, not under the prompt.
    expect(t.host.querySelectorAll('[data-testid="handoff-open"]')).toHaveLength(1);
    expect(t.host.querySelector('[data-role="user"] [data-testid="handoff-open"]')).toBeNull();
    click(q('handoff-open'));
    await answer('expert_list', { ok: true, result: [expert('x')] });
    click(q('handoff-submit'));
    await act(flush);
    await answer('expert_handoff_prepare', { ok: false, error: '来源会话已归档，无法发起交接' });
    expect(q('handoff-error')?.textContent).toBe('来源会话已归档，无法发起交接');
    expect(sent.frames('session_create')).toHaveLength(0);
  });

  it('offers no hand-off in an expert session, shows its hand-off header and brings an answer back byte for byte', async () => {
    const first = newMessage({ id: 'first', sessionId: 'ex', role: 'user', content: '请处理…', blocks: [{ type: 'expert_handoff', reference }] });
    const reply = newMessage({ id: 'r1', sessionId: 'ex', role: 'assistant', content: '结论' });
    expect(handoffOf([reply, first])).toBe(reference);
    useDraftsStore.getState().setText(draftKey('task', '/p'), '');
    t.render(<ChatView sessionId="ex" />);
    await answer('chat_history', { ok: true, result: [first, reply] });
    await answer('session_expert_context', { ok: true, result: bound(expert('x')) });
    expect(q('handoff-open')).toBeNull();
    expect(q('handoff-header-summary')?.textContent).toBe('交接摘要：看看这个');
    expect(sent.frames('expert_handoff_inspect').at(-1)!.args).toEqual({ expert_session_id: 'ex', handoff_id: reference.handoffId });
    await answer('expert_handoff_inspect', {
      ok: true,
      result: { reference, sourceAvailable: false, sourceMessageAvailable: false, sourceArtifactAvailable: null, unavailableReason: '来源会话已删除' },
    });
    expect(q('handoff-reason')?.textContent).toBe('来源会话已删除');
    expect(q('handoff-header')?.textContent).toContain('原文');

    click(t.host.querySelector<HTMLElement>('[data-role="assistant"] [data-testid="handoff-return"]'));
    await act(flush);
    expect(sent.frames('expert_handoff_resolve_return').at(-1)!.args).toEqual({
      expert_session_id: 'ex',
      handoff_id: reference.handoffId,
      result_message_id: 'r1',
      result_artifact_id: null,
    });
    const draft = '[Expert 结果 · 专家x]\n交接摘要：看看这个\n结论';
    await answer('expert_handoff_resolve_return', { ok: true, result: { reference, sourceSession: session('task'), draftText: draft } });
    // Its heading in the page's language.
    const shown = '[专家结果 · 专家x]\n交接摘要：看看这个\n结论';
    expect(useDraftsStore.getState().drafts[draftKey('task', '/p')]?.text).toBe(shown);
    expect(location.hash).toBe('#/s/task');

    // A second return is added after what the composer holds; a refusal is shown in the header.
    click(t.host.querySelector<HTMLElement>('[data-role="assistant"] [data-testid="handoff-return"]'));
    await act(flush);
    await answer('expert_handoff_resolve_return', { ok: true, result: { reference, sourceSession: session('task'), draftText: 'B' } });
    expect(useDraftsStore.getState().drafts[draftKey('task', '/p')]?.text).toBe(`${shown}\n\nB`);
    click(t.host.querySelector<HTMLElement>('[data-role="assistant"] [data-testid="handoff-return"]'));
    await act(flush);
    await answer('expert_handoff_resolve_return', { ok: false, error: '来源会话已归档' });
    expect(q('handoff-return-error')?.textContent).toBe('来源会话已归档');
  });

  it('offers the hand-off actions on result files: hand off from a task session, bring a result back from an expert session', async () => {
    const file = (id: string, over: Partial<ArtifactRecord> = {}): ArtifactRecord =>
      ({ id, projectPath: '/p', projectKey: '/p', relativePath: `docs/${id}.md`, kind: 'markdown', role: 'result', title: id, originSessionId: null, createdAt: '', updatedAt: '', lastOpenedAt: null, availability: 'available', availabilityMessage: null, ...over }) as ArtifactRecord;
    useExpertsStore.setState({ bindings: { task: bound(null), ex: bound(expert('x')) } });
    const first = newMessage({ id: 'first', sessionId: 'ex', role: 'user', content: 'p', blocks: [{ type: 'expert_handoff', reference }] });
    useChatStore.setState({ history: { ex: [first] } });
    t.render(
      <div>
        <div data-testid="task-row">
          <ResultHandoffAction sessionId="task" artifact={file('a1')} />
        </div>
        <div data-testid="task-missing">
          <ResultHandoffAction sessionId="task" artifact={file('a2', { availability: 'missing' })} />
        </div>
        <div data-testid="ex-row">
          <ResultHandoffAction sessionId="ex" artifact={file('r1')} />
        </div>
        <div data-testid="ex-draft">
          <ResultHandoffAction sessionId="ex" artifact={file('d1', { role: 'skill_draft' })} />
        </div>
      </div>,
    );
    expect(q('task-missing')?.textContent).toBe('');
    expect(q('ex-draft')?.textContent).toBe('');
    expect(q('task-row')?.querySelector('[data-testid="handoff-return"]')).toBeNull();
    click(q('task-row')?.querySelector<HTMLElement>('[data-testid="handoff-open"]'));
    await answer('expert_list', { ok: true, result: [expert('x')] });
    click(q('handoff-submit'));
    await act(flush);
    expect(sent.frames('expert_handoff_prepare').at(-1)!.args).toMatchObject({ source_message_id: null, source_artifact_id: 'a1', target_expert_id: 'x' });
    click(q('ex-row')?.querySelector<HTMLElement>('[data-testid="handoff-return"]'));
    await act(flush);
    expect(sent.frames('expert_handoff_resolve_return').at(-1)!.args).toEqual({
      expert_session_id: 'ex',
      handoff_id: reference.handoffId,
      result_message_id: null,
      result_artifact_id: 'r1',
    });
  });
});
