// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../../test-socket';
import { ANNOUNCEMENT_EVENTS as E, statusText, useAnnouncementsStore, visibleAnnouncements, type Announcement } from './announcements';
import { useNotificationsStore } from '../../store/notifications';

const initial = useAnnouncementsStore.getState();
const initialNotes = useNotificationsStore.getState();

function item(id: string, expiresAt: string | null = null): Announcement {
  return { id, title: `标题${id}`, body: '', publishedAt: '2026-01-01T00:00:00Z', expiresAt, visibility: 'public' };
}

describe('announcements store', () => {
  const ipc = useFakeIpc(() => {
    localStorage.clear();
    useAnnouncementsStore.setState({ ...initial, read: {} }, true);
    useNotificationsStore.setState({ ...initialNotes, entries: [] }, true);
  });
  const s = () => useAnnouncementsStore.getState();

  it('has a text for every status but ready, and hides expired announcements', () => {
    expect(statusText(null)).toBe('正在加载公告…');
    expect(statusText('ready')).toBeNull();
    expect(statusText('auth_failed')).toBe('公告源拒绝访问');
    expect(statusText('source_changed')).toBe('公告源已变更');
    const now = Date.parse('2026-06-01T00:00:00Z');
    expect(visibleAnnouncements([item('a'), item('b', '2026-05-31T23:59:59Z'), item('c', '2026-06-02T00:00:00+08:00')], now).map((a) => a.id)).toEqual(['a', 'c']);
  });

  it('holds a newer generation until its start answers and drops older ones', async () => {
    void s().start(true);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'cloud_announcement_start', args: { reattach: true } });
    // The new generation's events come before the answer.
    s().receive(E.source, { generation: 3, payload: 'scope1' });
    s().receive(E.snapshot, { generation: 3, payload: { scope: 'scope1', items: [item('a')] } });
    s().receive(E.status, { generation: 2, payload: 'auth_failed' });
    expect(s().items).toEqual([]);
    ipc.answerLast({ ok: true, result: 3 });
    await flush();
    expect(s().scope).toBe('scope1');
    expect(s().items.map((a) => a.id)).toEqual(['a']);
    expect(s().status).toBeNull();
    s().receive(E.status, { generation: 3, payload: 'ready' });
    s().receive(E.status, { generation: 2, payload: 'query_failed' });
    expect(s().status).toBe('ready');
  });

  it('puts new announcements into the notification centre once, and keeps read marks by scope', async () => {
    void s().start(true);
    await flush();
    ipc.answerLast({ ok: true, result: 1 });
    await flush();
    s().receive(E.snapshot, { generation: 1, payload: { scope: 'sc', items: [item('a'), item('old', '2000-01-01T00:00:00Z')] } });
    expect(useNotificationsStore.getState().entries.map((e) => [e.source, e.title, e.read])).toEqual([['公告', '标题a', false]]);
    s().markRead('a');
    s().receive(E.snapshot, { generation: 1, payload: { scope: 'sc', items: [item('a'), item('b')] } });
    expect(useNotificationsStore.getState().entries.map((e) => e.title)).toEqual(['标题b', '标题a']);
    expect(JSON.parse(localStorage.getItem('corvane.announcementsRead') ?? '{}')).toEqual({ sc: ['a'] });
  });

  it('starts again without reattaching after the source changed', async () => {
    void s().start(true);
    await flush();
    ipc.answerLast({ ok: true, result: 5 });
    await flush();
    s().receive(E.source, { generation: 5, payload: null });
    s().receive(E.status, { generation: 5, payload: 'source_changed' });
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'cloud_announcement_start', args: { reattach: false } });
  });
});
