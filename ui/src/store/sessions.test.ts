import { describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { SEARCH_DEBOUNCE_MS, useSessionsStore } from './sessions';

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
});
