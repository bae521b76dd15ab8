import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { decide, takeWait, useHostActionsStore, DEADLINE_MARGIN_MS, TAKE_WAIT_MS, type DecideContext } from './hostActions';
import { useProjectPanelStore } from './projectPanel';

const NOW = 1_000_000;

function event(members: Record<string, unknown> = {}) {
  return {
    version: 1,
    requestId: 'h1',
    sessionId: 's1',
    projectPath: '/work/p',
    projectKey: '/work/p',
    instanceId: 7,
    deadlineAt: NOW + 10_000,
    action: 'open_file',
    arguments: { path: 'src/a.ts', view: 'source' },
    ...members,
  };
}

const ctx: DecideContext = { now: NOW, shownSession: 's1', projectPath: '/home/p', busy: false };

describe('what the window does with a host action', () => {
  it('shows, refuses or ignores each event', () => {
    const cases: { name: string; payload: unknown; ctx?: Partial<DecideContext>; expect: unknown }[] = [
      { name: 'a file', payload: event(), expect: { kind: 'show', request: { kind: 'file', projectPath: '/home/p', path: 'src/a.ts', view: 'source' } } },
      { name: 'a preview without a known session path', payload: event({ arguments: { path: 'a.md', view: 'preview' } }), ctx: { projectPath: null }, expect: { kind: 'show', request: { kind: 'file', projectPath: '/work/p', path: 'a.md', view: 'preview' } } },
      { name: 'a review without a path', payload: event({ action: 'open_turn_review', arguments: { path: null } }), expect: { kind: 'show', request: { kind: 'turnReview', projectPath: '/home/p', path: null } } },
      { name: 'a review at a file', payload: event({ action: 'open_turn_review', arguments: { path: 'b.ts' } }), expect: { kind: 'show', request: { kind: 'turnReview', projectPath: '/home/p', path: 'b.ts' } } },
      { name: 'another session is shown', payload: event(), ctx: { shownSession: 's2' }, expect: { kind: 'ack', status: 'not_visible' } },
      { name: 'no session is shown', payload: event(), ctx: { shownSession: null }, expect: { kind: 'ack', status: 'not_visible' } },
      { name: 'one is being shown', payload: event(), ctx: { busy: true }, expect: { kind: 'ack', status: 'busy' } },
      { name: 'another version', payload: event({ version: 2 }), expect: { kind: 'ack', status: 'error' } },
      { name: 'an artifact never comes to the window', payload: event({ action: 'register_artifact' }), expect: { kind: 'ack', status: 'unavailable' } },
      { name: 'a file without a path', payload: event({ arguments: {} }), expect: { kind: 'ack', status: 'error' } },
      { name: 'an unknown view', payload: event({ arguments: { path: 'a', view: 'raw' } }), expect: { kind: 'ack', status: 'error' } },
      { name: 'arguments missing', payload: event({ arguments: null }), expect: { kind: 'ack', status: 'error' } },
      { name: 'past its deadline', payload: event({ deadlineAt: NOW }), expect: { kind: 'ignore' } },
      { name: 'no identity to answer', payload: event({ requestId: undefined }), expect: { kind: 'ignore' } },
      { name: 'a negative instance', payload: event({ instanceId: -1 }), expect: { kind: 'ignore' } },
    ];
    for (const c of cases) expect(decide(c.payload, { ...ctx, ...c.ctx }), c.name).toMatchObject(c.expect as object);
  });

  it('waits for the tab at most a few seconds and never past the deadline', () => {
    expect(takeWait(NOW + 10_000, NOW)).toBe(TAKE_WAIT_MS);
    expect(takeWait(NOW + 3_000, NOW)).toBe(3_000 - DEADLINE_MARGIN_MS);
    expect(takeWait(NOW + 1_000, NOW)).toBe(0);
  });
});

describe('host actions through the project panel', () => {
  const initial = useHostActionsStore.getState();
  const panel = useProjectPanelStore.getState();
  const ipc = useFakeIpc(() => {
    useHostActionsStore.setState(initial, true);
    useProjectPanelStore.setState(panel, true);
  });
  beforeEach(() => {
    vi.stubGlobal('location', { hash: '#/s/s1' });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const acks = () => ipc.socket().frames().filter((f) => f.cmd === 'host_action_ack').map((f) => f.args.request as Record<string, unknown>);

  it('answers "displayed" with the echoed identity once the tab takes the request', async () => {
    useHostActionsStore.getState().receive(event({ deadlineAt: Date.now() + 10_000 }));
    const req = useProjectPanelStore.getState().request;
    expect(req).toMatchObject({ kind: 'file', path: 'src/a.ts', view: 'source' });
    expect(useProjectPanelStore.getState().tab).toBe('files');
    await flush();
    expect(acks()).toEqual([]);
    useProjectPanelStore.getState().taken(req!.seq);
    await flush();
    expect(acks()).toEqual([
      { version: 1, requestId: 'h1', sessionId: 's1', projectKey: '/work/p', instanceId: 7, action: 'open_file', status: 'displayed', message: null },
    ]);
    expect(useHostActionsStore.getState().current).toBeNull();
  });

  it('answers "unavailable" when no tab takes it, and withdraws the request', async () => {
    vi.useFakeTimers();
    useHostActionsStore.getState().receive(event({ action: 'open_turn_review', arguments: { path: null }, deadlineAt: Date.now() + 10_000 }));
    expect(useProjectPanelStore.getState().tab).toBe('git');
    vi.advanceTimersByTime(TAKE_WAIT_MS + 1);
    await flush();
    expect(acks().map((a) => a.status)).toEqual(['unavailable']);
    expect(useProjectPanelStore.getState().request).toBeNull();
  });

  it('a cancellation withdraws the action and sends nothing; a second action meanwhile is busy', async () => {
    useHostActionsStore.getState().receive(event({ deadlineAt: Date.now() + 10_000 }));
    useHostActionsStore.getState().receive(event({ requestId: 'h2', deadlineAt: Date.now() + 10_000 }));
    await flush();
    expect(acks().map((a) => [a.requestId, a.status])).toEqual([['h2', 'busy']]);
    useHostActionsStore.getState().cancelled({ version: 1, requestId: 'h1', sessionId: 's1', projectKey: '/work/p', instanceId: 7, reason: 'timeout' });
    await flush();
    expect(useProjectPanelStore.getState().request).toBeNull();
    expect(acks()).toHaveLength(1);
    expect(useHostActionsStore.getState().answered.map((a) => a.status)).toEqual(['busy', 'withdrawn']);
  });
});
