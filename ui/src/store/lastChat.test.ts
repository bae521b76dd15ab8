// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../test-socket';
import { noteChat, sessionToReopen } from './lastChat';

const session = (over: Record<string, unknown>) => ({ id: 's1', title: '会话', projectPath: '/p', model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null, ...over });

describe('the chat reopened at the next start', () => {
  const ipc = useFakeIpc(() => undefined);
  const sent = commandsOf(ipc);
  const writes = () => ipc.socket().frames().filter((f) => f.cmd === 'settings_set').map((f) => f.args);

  it('is written once per chat opened, and again after a failed write', async () => {
    noteChat('a1');
    noteChat('a1');
    await sent.answer('settings_set', { ok: false, error: 'database is locked' });
    await flush();
    noteChat('a1');
    noteChat('b2');
    expect(writes()).toEqual([
      { key: 'lastSessionId', value: 'a1' },
      { key: 'lastSessionId', value: 'a1' },
      { key: 'lastSessionId', value: 'b2' },
    ]);
  });

  it.each<[string, Record<string, string>, unknown, string | null]>([
    ['a session that still exists', { lastSessionId: 's1' }, session({}), 's1'],
    ['an archived one', { lastSessionId: 's1' }, session({ archivedAt: '2026-01-01T00:00:00Z' }), null],
    ['a deleted one', { lastSessionId: 's1' }, null, null],
    ['none noted', { theme: 'dark' }, undefined, null],
  ])('%s', async (_name, settings, stored, want) => {
    const found = sessionToReopen();
    await sent.answer('settings_get_all', { ok: true, result: settings });
    if (stored !== undefined) {
      await sent.answer('session_get', { ok: true, result: stored });
      expect(ipc.socket().frames().find((f) => f.cmd === 'session_get')?.args).toEqual({ id: 's1' });
    }
    expect(await found).toBe(want);
  });
});
