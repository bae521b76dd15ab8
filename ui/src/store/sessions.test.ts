import { describe, expect, it, onTestFinished, vi } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { SEARCH_DEBOUNCE_MS, useSessionsStore } from './sessions';
import { useChatStore } from './chat';
import { newMessage } from '../chat/types';

const initial = useSessionsStore.getState();
const session = (id: string, title = id) => ({
  id, title, projectPath: '/p', model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null,
});

describe('sessions store', () => {
  const ipc = useFakeIpc(() => useSessionsStore.setState(initial, true));
  const sent = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);

  it('searches once typing pauses, and a late answer of an older search never wins', async () => {
    vi.useFakeTimers();
    try {
      const st = useSessionsStore.getState();
      st.setKeyword('a');
      st.setKeyword('ab');
      vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 1);
      expect(sent('session_search')).toHaveLength(0);
      vi.advanceTimersByTime(1);
      expect(sent('session_search').map((f) => f.args)).toEqual([{ keyword: 'ab' }]);
      const older = sent('session_search')[0];
      st.setKeyword('abc');
      vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
      const newer = sent('session_search')[1];
      ipc.socket().receive({ id: newer.id, ok: true, result: [session('new')] });
      ipc.socket().receive({ id: older.id, ok: true, result: [session('old')] });
      await vi.runAllTimersAsync();
      expect(useSessionsStore.getState().results?.map((s) => s.id)).toEqual(['new']);
      st.setKeyword('  ');
      expect(useSessionsStore.getState().results).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('archives only with an empty queue and shows the refusal without its code', async () => {
    const done = useSessionsStore.getState().archive('s1');
    await flush();
    expect(sent('session_archive')[0].args).toEqual({ id: 's1', require_empty_queue: true });
    ipc.answerLast({ ok: false, error: 'QUEUE_INPUTS_PENDING: 会话仍有待发或待核对输入' });
    expect(await done).toBe(false);
    expect(useSessionsStore.getState().error).toBe('会话仍有待发或待核对输入');
  });

  it('pages a project by 50 and appends the next page without repeats', async () => {
    const first = useSessionsStore.getState().loadProject('/p');
    await flush();
    expect(sent('session_list_paginated')[0].args).toEqual({ project_path: '/p', limit: 50, offset: 0 });
    ipc.answerLast({ ok: true, result: { sessions: [session('a'), session('b')], total: 3, offset: 0, limit: 50 } });
    await first;
    const more = useSessionsStore.getState().loadProject('/p', true);
    await flush();
    expect(sent('session_list_paginated')[1].args).toEqual({ project_path: '/p', limit: 50, offset: 2 });
    ipc.answerLast({ ok: true, result: { sessions: [session('b'), session('c')], total: 3, offset: 2, limit: 50 } });
    await more;
    expect(useSessionsStore.getState().byProject['/p'].sessions.map((s) => s.id)).toEqual(['a', 'b', 'c']);
  });

  // A delete made here and one a paired device made end the same way.
  it.each([
    ['deleted here', async () => {
      const done = useSessionsStore.getState().remove('gone');
      await flush();
      expect(sent('session_delete').map((f) => f.args)).toEqual([{ id: 'gone' }]);
      ipc.answerLast({ ok: true, result: null });
      return { done };
    }],
    ['deleted from a paired device', async () => ({ done: useSessionsStore.getState().deleted('gone') })],
  ])('a session %s leaves the lists, the chat store and the view', async (_, remove) => {
    vi.stubGlobal('location', { hash: '#/s/gone' });
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    useSessionsStore.setState({
      byProject: { '/p': { sessions: [session('kept'), session('gone')], total: 2, loading: false } },
      known: { gone: session('gone'), kept: session('kept') },
    });
    useChatStore.setState({ history: { gone: [newMessage({ id: 'm', sessionId: 'gone', role: 'user', content: 'q' })], kept: [] } });
    const { done: finished } = await remove();
    await flush();
    const st = useSessionsStore.getState();
    expect(st.byProject['/p'].sessions.map((s) => s.id)).toEqual(['kept']);
    expect(Object.keys(st.known)).toEqual(['kept']);
    expect(Object.keys(useChatStore.getState().history)).toEqual(['kept']);
    expect(location.hash).toBe('#/');
    // The lists are read again from the native side.
    expect(sent('session_list_paginated').at(-1)?.args).toMatchObject({ project_path: '/p' });
    ipc.answerLast({ ok: true, result: { sessions: [session('kept')], total: 1, offset: 0, limit: 50 } });
    await finished;
  });

  it('a deleted session the view does not show leaves the view where it is', async () => {
    vi.stubGlobal('location', { hash: '#/s/kept' });
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    await useSessionsStore.getState().deleted('gone');
    expect(location.hash).toBe('#/s/kept');
  });
});
