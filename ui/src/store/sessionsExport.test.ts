// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc, type Reply } from '../test-socket';
import { useSessionsStore } from './sessions';

const initial = useSessionsStore.getState();
const session = { id: 's1', title: '周报/草稿', projectPath: '/p', model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null };

describe('exporting a session to Markdown', () => {
  const ipc = useFakeIpc(() => useSessionsStore.setState(initial, true));
  const answered = new Set<number>();
  beforeEach(() => answered.clear());
  const reply = async (cmd: string, r: Reply) => {
    await flush();
    const f = ipc.socket().frames().find((x) => x.cmd === cmd && !answered.has(x.id));
    if (!f) throw new Error(`no ${cmd} call waits; sent: ${ipc.socket().frames().map((x) => x.cmd).join(', ')}`);
    answered.add(f.id);
    ipc.socket().receive({ id: f.id, ...r });
    await flush();
    return f;
  };
  const downloads: { name: string; href: string }[] = [];
  const blobs = new Map<string, Blob>();
  beforeEach(() => {
    downloads.length = 0;
    URL.createObjectURL = (b: Blob) => {
      const url = `blob:test/${blobs.size}`;
      blobs.set(url, b);
      return url;
    };
    URL.revokeObjectURL = () => undefined;
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push({ name: this.download, href: this.href });
    });
  });
  afterEach(() => vi.restoreAllMocks());
  const st = () => useSessionsStore.getState();

  it('writes to the chosen file, writes nothing when cancelled, and downloads where no save dialog opens', async () => {
    let done = st().exportMarkdown(session);
    const asked = await reply('plugin:dialog|save', { ok: true, result: '/home/u/周报.md' });
    expect(asked.args).toEqual({ options: { defaultPath: '周报_草稿.md', filters: [{ name: 'Markdown', extensions: ['md'] }] } });
    expect((await reply('session_export_to_file', { ok: true, result: null })).args).toEqual({ id: 's1', file_path: '/home/u/周报.md' });
    await done;

    done = st().exportMarkdown(session);
    await reply('plugin:dialog|save', { ok: true, result: null });
    await done;
    expect(ipc.socket().frames().filter((f) => f.cmd.startsWith('session_export'))).toHaveLength(1);

    done = st().exportMarkdown(session);
    await reply('plugin:dialog|save', { ok: false, error: 'DIALOG_UNAVAILABLE: 当前页面无法打开系统文件对话框' });
    expect((await reply('session_export_markdown', { ok: true, result: '# 周报\n' })).args).toEqual({ id: 's1' });
    await done;
    expect(downloads.map((d) => d.name)).toEqual(['周报_草稿.md']);
    expect(await blobs.get(downloads[0].href)!.text()).toBe('# 周报\n');
    expect(st().notice).toBe('此页面无法打开系统的保存对话框，已改为下载“周报_草稿.md”');
    expect(st().error).toBeNull();
  });

  it('proposes the shown title, not the stored default, as the file name', async () => {
    const done = st().exportMarkdown({ ...session, title: 'New Chat' });
    const asked = await reply('plugin:dialog|save', { ok: true, result: null });
    expect(asked.args).toMatchObject({ options: { defaultPath: '新会话.md' } });
    await done;
  });
});
