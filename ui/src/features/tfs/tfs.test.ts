// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { commandsOf, useFakeIpc } from '../../test-socket';
import { useDraftsStore } from '../../store/drafts';
import {
  EMPTY_CONFIG,
  isUnencryptedRemote,
  lastSession,
  orderCollections,
  parseIds,
  pickCollection,
  referenceText,
  shortcutId,
  statusLabel,
  useTfsForm,
  useTfsPage,
  type TfsConfig,
} from './tfs';
import type { Session } from '../../chat/types';

const MASK = 'abcd••••••••wxyz';
const saved: TfsConfig = { ...EMPTY_CONFIG, serverUrl: 'http://tfs.corp:8080/tfs', patToken: MASK };

describe('TFS helpers', () => {
  it('builds the chat reference with and without an address', () => {
    const ref = { type: 'tfsWorkItem' as const, id: 42, title: '修复登录', workItemType: 'Bug', state: 'Active', url: 'http://t/42' };
    expect(referenceText(ref)).toBe('[TFS #42] 修复登录（Bug · Active）\nhttp://t/42');
    expect(referenceText({ ...ref, url: null })).toBe('[TFS #42] 修复登录（Bug · Active）');
  });

  it('reads typed id lists and refuses anything else', () => {
    expect(parseIds(' 12, 34 #56；7 ')).toEqual([12, 34, 56, 7]);
    for (const bad of ['', ' , ', '12, x', '0', '-3', '1.5', '99999999999999999999']) expect(parseIds(bad)).toBeNull();
  });

  it('warns for plain http to another machine only', () => {
    expect(isUnencryptedRemote('http://tfs.corp:8080/tfs')).toBe(true);
    for (const url of ['https://tfs.corp/tfs', 'http://127.0.0.1:8080/tfs', 'http://localhost/tfs', 'http://[::1]/', 'not a url', ''])
      expect(isUnencryptedRemote(url)).toBe(false);
  });

  it('orders collections readable first and keeps a listed choice', () => {
    const list = [
      { name: 'X', accessible: false },
      { name: 'A', accessible: true },
      { name: 'B', accessible: true },
    ];
    expect(orderCollections(list).map((c) => c.name)).toEqual(['A', 'B', 'X']);
    expect(pickCollection(list, 'X')).toBe('X');
    expect(pickCollection(list, 'gone')).toBe('A');
    expect(pickCollection([], null)).toBeNull();
    expect(statusLabel('connected')).toBe('已连接');
    expect(statusLabel('error')).toBe('连接失败');
    expect(statusLabel('whatever')).toBe('未验证');
    expect(shortcutId(' 我的 ')).toBe(shortcutId('我的'));
  });

  it('picks the session changed last', () => {
    const s = (id: string, updatedAt: string) => ({ id, updatedAt }) as Session;
    expect(lastSession([s('a', '2026-01-01'), s('b', '2026-03-01'), s('c', '2026-02-01')])?.id).toBe('b');
    expect(lastSession([])).toBeNull();
  });
});

describe('TFS form', () => {
  const ipc = useFakeIpc(() =>
    useTfsForm.setState({ loaded: false, config: EMPTY_CONFIG, savedMask: '', projects: [], busy: null, test: null, error: null, notice: null }),
  );
  const cmds = commandsOf(ipc);

  it('keeps the saved token behind its mask and unverifies on edits', async () => {
    const load = useTfsForm.getState().load();
    await cmds.answer('tfs_load', { ok: true, result: { ...saved, status: 'connected', latency: 9 } });
    await load;
    const form = useTfsForm.getState();
    form.focusPat();
    expect(useTfsForm.getState().config.patToken).toBe('');
    form.blurPat();
    expect(useTfsForm.getState().config.patToken).toBe(MASK);
    expect(useTfsForm.getState().config.status).toBe('connected');
    form.setServerUrl('http://other:8080/tfs');
    expect(useTfsForm.getState().config).toMatchObject({ status: 'unverified', latency: null });
  });

  it('tests, saves the result, lists the collections and their projects', async () => {
    useTfsForm.setState({ config: saved, savedMask: MASK, loaded: true });
    const run = useTfsForm.getState().testConnection();
    await cmds.answer('tfs_test', { ok: true, result: { success: true, latency: 17 } });
    expect(cmds.frames('tfs_test')[0].args).toEqual({ server_url: saved.serverUrl, pat_token: MASK });
    expect(cmds.frames('tfs_save')[0].args).toEqual({ config: { ...saved, status: 'connected', latency: 17 } });
    await cmds.answer('tfs_save', { ok: true, result: { ...saved, status: 'connected', latency: 17 } });
    await cmds.answer('tfs_fetch_collections', {
      ok: true,
      result: { collections: [{ name: 'Locked', accessible: false }, { name: 'Main', accessible: true }] },
    });
    const second = cmds.frames('tfs_save')[1].args as { config: TfsConfig };
    expect(second.config.collections.map((c) => c.name)).toEqual(['Main', 'Locked']);
    expect(second.config.selectedCollection).toBe('Main');
    await cmds.answer('tfs_save', { ok: true, result: second.config });
    expect(cmds.frames('tfs_fetch_projects')[0].args).toEqual({ server_url: saved.serverUrl, pat_token: MASK, collection: 'Main' });
    await cmds.answer('tfs_fetch_projects', { ok: true, result: [{ id: 'p', name: 'Web' }] });
    await run;
    expect(useTfsForm.getState()).toMatchObject({ test: { success: true, latency: 17 }, projects: [{ id: 'p', name: 'Web' }], busy: null });
  });

  it('shows a failed test and does not list collections', async () => {
    useTfsForm.setState({ config: saved, savedMask: MASK, loaded: true });
    const run = useTfsForm.getState().testConnection();
    await cmds.answer('tfs_test', { ok: true, result: { success: false, latency: 3 } });
    await cmds.answer('tfs_save', { ok: true, result: { ...saved, status: 'error', latency: 3 } });
    await run;
    expect(cmds.frames('tfs_fetch_collections')).toHaveLength(0);
    expect(useTfsForm.getState().config.status).toBe('error');
  });
});

describe('TFS work item page', () => {
  const ipc = useFakeIpc(() =>
    useTfsPage.setState({ tab: 'mine', context: { collection: 'Main', project: 'Web' }, items: null, busy: false, error: null, notice: null, wiql: '', idsText: '', shortcuts: [], shortcutName: '' }),
  );
  const cmds = commandsOf(ipc);

  it('queries with the saved context and saves shortcuts under their name', async () => {
    const mine = useTfsPage.getState().runMine();
    await cmds.answer('tfs_my_tasks', { ok: true, result: [] });
    await mine;
    expect(cmds.frames('tfs_my_tasks')[0].args).toEqual({ context: { collection: 'Main', project: 'Web' } });
    expect(useTfsPage.getState().items).toEqual([]);

    useTfsPage.setState({ wiql: 'SELECT 1', shortcutName: ' 最近 ', shortcuts: [{ id: 'x', name: 'x', collection: null, project: null, wiql: 'w', sortOrder: 1 }] });
    const save = useTfsPage.getState().saveShortcut();
    await cmds.answer('tfs_query_shortcut_save', { ok: true, result: {} });
    await cmds.answer('tfs_query_shortcut_list', { ok: true, result: [] });
    await save;
    expect(cmds.frames('tfs_query_shortcut_save')[0].args).toEqual({
      shortcut: { id: shortcutId('最近'), name: '最近', collection: 'Main', project: 'Web', wiql: 'SELECT 1', sortOrder: 2 },
    });

    useTfsPage.setState({ idsText: '1, x' });
    await useTfsPage.getState().runIds();
    expect(cmds.frames('tfs_work_item_batch')).toHaveLength(0);
    expect(useTfsPage.getState().error).not.toBeNull();
  });

  it('sends a reference into the last chat composer', async () => {
    const send = useTfsPage.getState().sendToChat(7);
    await cmds.answer('tfs_build_work_item_reference', {
      ok: true,
      result: { type: 'tfsWorkItem', id: 7, title: 'T', workItemType: 'Task', state: 'New', url: null },
    });
    await cmds.answer('clipboard_write_text', { ok: true, result: null });
    await cmds.answer('session_list', {
      ok: true,
      result: [
        { id: 'old', updatedAt: '2026-01-01T00:00:00Z', projectPath: '/p' },
        { id: 'new', updatedAt: '2026-02-01T00:00:00Z', projectPath: '/p' },
      ],
    });
    await send;
    expect(useTfsPage.getState().error).toBeNull();
    expect(cmds.frames('clipboard_write_text')[0].args).toEqual({ text: '[TFS #7] T（Task · New）' });
    expect(useDraftsStore.getState().drafts['session:new']?.text).toBe('[TFS #7] T（Task · New）');
    expect(location.hash).toBe('#/s/new');
  });
});
