// @vitest-environment jsdom
// The expert of a conversation as the chat view shows it: the header's name and menu, the
// expert a new conversation starts with, and the refusals of an expert session's sends.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../test-root';
import { commandsOf, flush, useFakeIpc, type Reply } from '../../test-socket';
import { blankProfile, useExpertsStore, type ExpertProfile, type SessionExpertBinding } from './experts';
import { useChatStore } from '../../store/chat';
import { useEndpointsStore } from '../../store/endpoints';
import { useQueueStore } from '../../store/queue';
import { useSessionsStore } from '../../store/sessions';
import { ChatView } from '../../views/ChatView';

const experts0 = useExpertsStore.getState();
const chat0 = useChatStore.getState();
const endpoints0 = useEndpointsStore.getState();
const queue0 = useQueueStore.getState();
const sessions0 = useSessionsStore.getState();
const model = (id: string) => ({ id, name: id, contextWindow: 200000, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false });
const endpoint = (id: string, models: string[]) => ({ id, name: id, url: 'http://127.0.0.1:1', protocol: 'anthropic', status: 'connected', latency: null, models: models.map(model), defaultModel: '', defaultSubagentModel: '' });
const expert = (id: string, over: Partial<ExpertProfile> = {}): ExpertProfile => ({ ...blankProfile(''), id, name: `专家${id}`, role: '审阅', ...over });
const session = (id: string) => ({ id, title: '会话', projectPath: '/p', model: 'big', createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null });
const bound = (e: ExpertProfile | null): SessionExpertBinding => ({ expert: e, endpointId: 'e1', modelId: 'big' });

describe('the expert of a conversation', () => {
  const ipc = useFakeIpc(() => {
    useExpertsStore.setState(experts0, true);
    useChatStore.setState(chat0, true);
    useEndpointsStore.setState(endpoints0, true);
    useQueueStore.setState(queue0, true);
    useSessionsStore.setState(sessions0, true);
    useEndpointsStore.setState({ loaded: true, endpoints: [endpoint('e1', ['big']), endpoint('e2', ['other'])] });
    useSessionsStore.setState({ byProject: { '/p': { sessions: [session('s1')], total: 1, loading: false } } });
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
  const option = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="expert-option"][data-id="${id}"]`);
  const type = (value: string) =>
    act(() => {
      const el = q('composer-input') as HTMLTextAreaElement;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const openMenu = async (list: ExpertProfile[]) => {
    click(q('expert-menu'));
    await answer('expert_list', { ok: true, result: list });
    expect(sent.frames('expert_list').at(-1)!.args).toEqual({ project_path: '/p' });
  };

  it("shows the session's expert, changes it, keeps it when a change is refused, and removes it", async () => {
    t.render(<ChatView sessionId="s1" />);
    await answer('session_expert_context', { ok: true, result: bound(expert('a')) });
    expect(sent.frames('session_expert_context')[0].args).toEqual({ session_id: 's1' });
    expect(q('expert-menu')?.textContent).toBe('专家：专家a');

    await openMenu([expert('a'), expert('b', { projectPath: '/p' })]);
    expect(option('a')?.getAttribute('aria-checked')).toBe('true');
    click(option('b'));
    expect(q('expert-menu')?.textContent).toBe('正在切换专家…');
    await answer('session_set_expert', { ok: false, error: 'RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合' });
    expect(sent.frames('session_set_expert')[0].args).toEqual({ session_id: 's1', expert_id: 'b' });
    expect(q('expert-menu')?.textContent).toBe('专家：专家a');
    expect(q('expert-error')?.textContent).toBe('会话正在执行或等待恢复核对，请等待完成或核对原回合');

    // Choosing again starts afresh.
    await openMenu([expert('a'), expert('b', { projectPath: '/p' })]);
    expect(q('expert-error')).toBeNull();
    click(q('expert-remove'));
    await answer('session_set_expert', { ok: true, result: bound(null) });
    expect(sent.frames('session_set_expert')[1].args).toEqual({ session_id: 's1', expert_id: null });
    expect(q('expert-menu')?.textContent).toBe('未使用专家');
    expect(q('expert-error')).toBeNull();
  });

  it('shows a binding that cannot be read as its text', async () => {
    t.render(<ChatView sessionId="s1" />);
    await answer('session_expert_context', { ok: false, error: '专家会话的项目或身份不匹配，请新建会话' });
    expect(q('expert-error')?.textContent).toBe('专家会话的项目或身份不匹配，请新建会话');
    // Not "no expert": the menu says the binding cannot be read, and offers a plain session.
    expect(q('expert-menu')?.textContent).toBe('专家配置无法读取');
    // A send is a new step: the refusal of the earlier one goes.
    type('继续');
    click(q('send'));
    expect(q('expert-error')).toBeNull();
    await openMenu([expert('a')]);
    expect(q('expert-remove')?.textContent).toBe('改为普通会话');
    click(q('expert-remove'));
    await flush();
    expect(sent.frames('session_set_expert').at(-1)!.args).toMatchObject({ session_id: 's1' });
  });

  it("starts a new conversation with the expert chosen in its header, under the expert's own model", async () => {
    t.render(<ChatView sessionId={null} draftProject="/p" />);
    expect(q('expert-menu')?.textContent).toBe('不使用专家');
    await openMenu([expert('x', { endpointId: 'e2', modelId: 'other' })]);
    click(option('x'));
    expect(q('expert-menu')?.textContent).toBe('专家：专家x');
    expect([q('model-picker')?.dataset.endpoint, q('model-picker')?.dataset.model]).toEqual(['e2', 'other']);
    type('你好');
    click(q('send'));
    await flush();
    expect(sent.frames('session_create')[0].args).toEqual({ project_path: '/p', expert_id: 'x', title: '你好' });
    const made = { ...session('n1'), model: 'other' };
    await answer('session_create', { ok: true, result: made });
    await answer('chat_history', { ok: true, result: [] });
    await act(() => vi.waitFor(() => expect(sent.frames('chat_save_message')).toHaveLength(1)));
    expect(sent.frames('chat_save_message')[0].args).toMatchObject({ input_selection: { endpointId: 'e2', modelId: 'other' } });
    // The choice belonged to that conversation: the next one starts without.
    expect(useExpertsStore.getState().draftChoice['/p']).toBeUndefined();
  });

  it('a new conversation whose expert is refused keeps its text and shows the refusal in the composer', async () => {
    t.render(<ChatView sessionId={null} draftProject="/p" />);
    await openMenu([expert('x')]);
    click(option('x'));
    type('你好');
    click(q('send'));
    await answer('session_create', { ok: false, error: 'Skill 已停用或无效：sk-1' });
    expect(q('composer-notice')?.textContent).toBe('Skill 已停用或无效：sk-1');
    expect((q('composer-input') as HTMLTextAreaElement).value).toBe('你好');
    expect(sent.frames('chat_save_message')).toEqual([]);
  });

  it.each<[string, string]>([
    ['专家 Skill 名称或目录已变化，请到扩展中心点击“重载运行时”后再发送', '专家 Skill 名称或目录已变化，请到扩展中心点击“重载运行时”后再发送'],
    ['专家 MCP 已停用或无法加载：files，请检查扩展配置', '专家 MCP 已停用或无法加载：files，请检查扩展配置'],
    ['当前专家未启用 /other-skill，请在专家配置中选择对应 Skill', '当前专家未启用 /other-skill，请在专家配置中选择对应 Skill'],
    ['ACP_PREPARATION_INVALIDATED: 准备期间配置已变化，本次输入未派发，请核对后明确重试', '准备期间配置已变化，本次输入未派发，请核对后明确重试'],
  ])('a send refused with %s shows it as the composer\'s error, the message marked unsent', async (error, shown) => {
    t.render(<ChatView sessionId="s1" />);
    await answer('chat_history', { ok: true, result: [] });
    type('/other-skill 看看');
    click(q('send'));
    await answer('chat_current_endpoint', { ok: true, result: 'e1' });
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_send', { ok: false, error });
    expect(q('composer-notice')?.textContent).toBe(shown);
    // The message stays, marked unsent with a way to send it again (the list draws it only with a layout).
    expect(useChatStore.getState().pending.s1?.state).toBe('failed');
  });
});
