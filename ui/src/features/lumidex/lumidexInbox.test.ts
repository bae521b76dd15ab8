import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import {
  EVENT_EVENT,
  newTodoBody,
  resetInboxForTests,
  SNAPSHOT_EVENT,
  STATUS_EVENT,
  statusText,
  useLumidexInboxStore,
  type LumidexInteraction,
} from './lumidexInbox';
import { useNotificationsStore } from '../../store/notifications';

function item(id: string, extra: Partial<LumidexInteraction> = {}): LumidexInteraction {
  return {
    interactionId: id,
    projectId: 'p',
    workItemTitle: '工作项',
    kind: 'confirm',
    status: 'open',
    question: `问题 ${id}`,
    reasonCode: '',
    canCancel: false,
    deepLinkPath: `/hi/${id}`,
    createdAt: '',
    updatedAt: '',
    ...extra,
  };
}

function created(eventId: string, id: string) {
  return {
    type: 'hi.created',
    eventId,
    occurredAt: '2026-01-01T00:00:00Z',
    payload: { interactionId: id, projectId: 'p', kind: 'confirm', status: 'open', title: '工作项', question: `问题 ${id}`, deepLinkPath: `/hi/${id}` },
  };
}

describe('inbox texts', () => {
  it('names each status by its code; a superseded push is never shown', () => {
    const cases: [Parameters<typeof statusText>[0], string | null][] = [
      [{ connected: true, mode: 'websocket', error: null }, '实时推送已连接'],
      [{ connected: false, mode: 'polling', error: null }, '轮询中（每 60 秒）'],
      [{ connected: true, mode: 'websocket', error: 'snapshot_sso_failed' }, '待办同步失败：登录交换失败'],
      [{ connected: false, mode: 'polling', error: 'snapshot_inbox_failed' }, '待办同步失败：接口错误'],
      [{ connected: false, mode: 'polling', error: 'snapshot_timeout' }, '待办同步超时'],
      [{ connected: false, mode: 'polling', error: 'push_idle_timeout' }, '推送连接失败，正在重试'],
      [{ connected: false, mode: 'polling', error: 'push_connect_failed' }, '推送连接失败，正在重试'],
      [{ connected: false, mode: 'polling', error: 'push_superseded' }, null],
      [null, null],
    ];
    for (const [status, text] of cases) expect(statusText(status)).toBe(text);
  });

  it('cuts the desktop notice to 120 characters', () => {
    expect(newTodoBody('请确认')).toBe('新的 Lumidex 待办：请确认');
    const long = newTodoBody('问'.repeat(300));
    expect([...long]).toHaveLength(120);
    expect(long.startsWith('新的 Lumidex 待办：')).toBe(true);
  });
});

describe('inbox store', () => {
  const ipc = useFakeIpc(() => resetInboxForTests());
  const { frames, answer } = commandsOf(ipc);
  const push = async (event: string, generation: number, payload: unknown) => {
    ipc.socket().receive({ event, payload: { generation, payload } });
    await flush();
  };
  const started = async (generation: number) => {
    const starting = useLumidexInboxStore.getState().start();
    await answer('lumidex_notification_start', { ok: true, result: generation });
    await starting;
  };
  const receipts = () => frames('lumidex_notification_observe').map((f) => f.args);

  it('applies snapshots and events of its own generation only, with receipts', async () => {
    await started(3);
    await push(SNAPSHOT_EVENT, 3, [item('a'), item('b')]);
    expect(useLumidexInboxStore.getState().items.map((i) => i.interactionId)).toEqual(['a', 'b']);
    await push(SNAPSHOT_EVENT, 2, [item('old')]);
    await push(EVENT_EVENT, 4, created('e0', 'x'));
    expect(useLumidexInboxStore.getState().items.map((i) => i.interactionId)).toEqual(['a', 'b']);

    await push(EVENT_EVENT, 3, created('e1', 'c'));
    await push(EVENT_EVENT, 3, created('e1', 'c')); // the same event again
    expect(useLumidexInboxStore.getState().items.map((i) => i.interactionId)).toEqual(['a', 'b', 'c']);
    await push(EVENT_EVENT, 3, { type: 'hi.closed', eventId: 'e2', occurredAt: '', payload: { interactionId: 'a', version: 4 } });
    expect(useLumidexInboxStore.getState().items.map((i) => i.interactionId)).toEqual(['b', 'c']);
    await push(EVENT_EVENT, 3, { type: 'hi.updated', eventId: 'e3', occurredAt: '', payload: { interactionId: 'b', version: 5 } });
    expect(useLumidexInboxStore.getState().items).toHaveLength(2);
    expect(useLumidexInboxStore.getState().refreshDue).toBe(true);
    // A created event with only a hint adds nothing by itself.
    await push(EVENT_EVENT, 3, { type: 'hi.created', eventId: 'e4', occurredAt: '', payload: { interactionId: 'z', version: 1 } });
    expect(useLumidexInboxStore.getState().items).toHaveLength(2);

    await push(STATUS_EVENT, 3, { connected: true, mode: 'websocket', error: null });
    expect(useLumidexInboxStore.getState().status).toEqual({ connected: true, mode: 'websocket', error: null });

    const phases = receipts().map((r) => [r.phase, r.interaction_ids, r.event_id]);
    expect(phases).toEqual([
      ['store_snapshot_applied', ['a', 'b'], null],
      ['badge_committed', ['a', 'b'], null],
      ['store_event_applied', ['c'], 'e1'],
      ['badge_committed', ['a', 'b', 'c'], null],
      ['store_event_applied', ['a'], 'e2'],
      ['badge_committed', ['b', 'c'], null],
      ['store_event_applied', ['b'], 'e3'],
      ['store_event_applied', ['z'], 'e4'],
    ]);
    for (const r of receipts()) expect(r.generation).toBe(3);
    expect(useNotificationsStore.getState().entries.some((e) => e.id === 'lumidex:c')).toBe(true);
  });

  it('holds a newer generation until the start answers, and sends at most 200 ids', async () => {
    const starting = useLumidexInboxStore.getState().start();
    await flush();
    const many = Array.from({ length: 250 }, (_, i) => item(`i${i}`));
    await push(SNAPSHOT_EVENT, 7, many);
    await push(SNAPSHOT_EVENT, 6, [item('stale')]);
    expect(useLumidexInboxStore.getState().items).toHaveLength(0);
    await answer('lumidex_notification_start', { ok: true, result: 7 });
    await starting;
    expect(useLumidexInboxStore.getState().items).toHaveLength(250);
    const [snapshotReceipt] = receipts();
    expect(snapshotReceipt.phase).toBe('store_snapshot_applied');
    expect(snapshotReceipt.interaction_ids).toHaveLength(200);
  });

  it('cancels one to-do and tells a refusal', async () => {
    await started(1);
    await push(SNAPSHOT_EVENT, 1, [item('a', { canCancel: true }), item('b')]);
    const cancelling = useLumidexInboxStore.getState().cancel('a');
    await answer('lumidex_notification_cancel', { ok: true, result: null });
    await cancelling;
    expect(frames('lumidex_notification_cancel')[0].args).toEqual({ interaction_id: 'a' });
    expect(useLumidexInboxStore.getState().items.map((i) => i.interactionId)).toEqual(['b']);
    const refused = useLumidexInboxStore.getState().cancel('b');
    await answer('lumidex_notification_cancel', { ok: false, error: '取消待办接口返回 404 Not Found: ' });
    await refused;
    expect(useLumidexInboxStore.getState().cancelError).toBe('取消待办接口返回 404 Not Found: ');
    expect(useLumidexInboxStore.getState().items).toHaveLength(1);
  });
});
