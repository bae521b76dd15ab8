import { describe, expect, it, onTestFinished } from 'vitest';
import { flush, useFakeIpc, type Frame, type Reply } from '../test-socket';
import { EventHub } from '../events/hub';
import { affectedFolders, hasPreview, movedPath, opensWithSystem, useFilesStore } from './files';
import type { TreeNode } from '../model/files';

const initial = useFilesStore.getState();

const node = (path: string, kind: TreeNode['kind'] = 'text', children: TreeNode[] | null = null): TreeNode => ({
  path,
  name: path.slice(path.lastIndexOf('/') + 1),
  kind,
  sizeBytes: kind === 'directory' ? null : 1,
  modifiedAt: '1',
  language: null,
  writable: true,
  children,
  hasMoreChildren: kind === 'directory' ? true : null,
});
const dir = (path: string, children: TreeNode[] | null = null) => node(path, 'directory', children);
const text = (path: string, content: string, revision: string) => ({
  entry: node(path),
  content,
  revision,
  tooLarge: false,
  binary: false,
});

describe('file tree helpers', () => {
  it.each([
    ['a file at the root re-lists the root', ['a.txt'], ['', 'src'], ['']],
    ['a file in a listed folder re-lists that folder', ['src/a.ts'], ['', 'src'], ['src']],
    ['a listed folder that changed re-lists itself and its parent', ['src'], ['', 'src'], ['', 'src']],
    ['a change in a folder never listed touches nothing', ['lib/deep/x.ts'], ['', 'src'], []],
    ['many changes in one folder re-list it once', ['src/a', 'src/b', 'src/c'], ['', 'src'], ['src']],
  ])('%s', (_name, changed, listed, want) => {
    expect(affectedFolders(changed, Object.fromEntries(listed.map((k) => [k, []])))).toEqual(want);
  });

  it.each([
    ['the entry itself', 'src', 'src', 'lib', 'lib'],
    ['a path below it', 'src/a/b.ts', 'src', 'lib', 'lib/a/b.ts'],
    ['a sibling with the same prefix stays', 'srcx/a.ts', 'src', 'lib', 'srcx/a.ts'],
    ['an unrelated path stays', 'docs/a.md', 'src', 'lib', 'docs/a.md'],
  ])('a rename moves %s', (_name, path, from, to, want) => {
    expect(movedPath(path, from, to)).toBe(want);
  });

  it.each([
    ['report.PDF', true],
    ['archive.tar', true],
    ['notes.md', false],
    ['.zip', false],
    ['Makefile', false],
  ])('%s goes to the system program: %s', (path, want) => {
    expect(opensWithSystem(path)).toBe(want);
  });

  it.each([
    ['Markdown', 'a.md', 'markdown', true],
    ['HTML', 'a.html', 'html', true],
    ['a picture by its extension', 'logo.PNG', null, true],
    ['plain text', 'a.txt', 'text', false],
  ])('%s has a preview: %s', (_name, path, language, want) => {
    expect(hasPreview({ path, entry: { ...node(path), language } })).toBe(want);
  });
});

describe('files store', () => {
  const ipc = useFakeIpc(() => {
    useFilesStore.setState(initial, true);
  });
  const frames = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);
  let answered = 0;
  /** Answers every command sent so far (and what those answers make the store send). */
  const serve = async (handler: (f: Frame) => Reply | null) => {
    for (let round = 0; round < 20; round++) {
      await flush();
      const all = ipc.socket().frames();
      let any = false;
      for (; answered < all.length; answered++) {
        const reply = handler(all[answered]);
        if (reply) ipc.socket().receive({ id: all[answered].id, ...reply });
        any = true;
      }
      if (!any) return;
    }
  };
  const ok = (result: unknown): Reply => ({ ok: true, result });
  /** Opens `path` as a text file with `content` read at `revision`. */
  const openText = async (path: string, content: string, revision: string) => {
    const opening = useFilesStore.getState().open(path);
    await serve((f) => (f.cmd === 'project_file_read' ? ok(text(path, content, revision)) : null));
    await opening;
  };
  const tree = () => [dir('src', [node('src/a.ts'), dir('src/deep')]), node('README.md')];
  const attach = async (handler: (f: Frame) => Reply | null = () => null) => {
    answered = 0;
    const done = useFilesStore.getState().attach('/p');
    await serve((f) => handler(f) ?? (f.cmd === 'project_file_list' ? ok(tree()) : ok(null)));
    await done;
  };

  it('lists the root two levels deep with hidden files, watches it, and lists a folder when it opens', async () => {
    await attach();
    expect(frames('project_file_watch_start')[0].args).toEqual({ project_root: '/p' });
    expect(frames('project_file_list')[0].args).toEqual({ request: { projectRoot: '/p', includeHidden: true, depth: 2 } });
    const s = useFilesStore.getState();
    expect(Object.keys(s.folders).sort()).toEqual(['', 'src']);
    // src came with the root listing; src/deep has to be asked for.
    await s.toggle('src');
    expect(frames('project_file_list')).toHaveLength(1);
    const opened = s.toggle('src/deep');
    await serve(() => ok([node('src/deep/x.ts')]));
    await opened;
    expect(frames('project_file_list')[1].args).toEqual({ request: { projectRoot: '/p', includeHidden: true, depth: 1, path: 'src/deep' } });
    expect(useFilesStore.getState().folders['src/deep'].map((n) => n.path)).toEqual(['src/deep/x.ts']);
  });

  it.each([
    ['gone', 'No such file or directory (os error 2)', null],
    ['replaced by a file', 'Not a directory (os error 20)', null],
    ['unreadable', 'Permission denied (os error 13)', '没有访问权限'],
  ])('a folder whose listing fails because it is %s', async (_name, error, notice) => {
    await attach();
    const s = useFilesStore.getState();
    await s.toggle('src');
    const opened = s.toggle('src/deep');
    await serve(() => ({ ok: false, error }));
    await opened;
    const after = useFilesStore.getState();
    expect(after.notice).toBe(notice);
    // A folder that went away leaves the tree with its parent's entry; one that failed stays.
    expect(after.folders.src.map((n) => n.path).includes('src/deep')).toBe(notice !== null);
    expect(after.loading['src/deep']).toBeUndefined();
  });

  it("leaves git's own folders out of the tree, at any level, and refreshes nothing for a change inside one", async () => {
    await attach((f) =>
      f.cmd === 'project_file_list'
        ? ok([dir('.git', [node('.git/HEAD')]), dir('src', [node('src/a.ts'), dir('src/vendor', [dir('src/vendor/.git'), node('src/vendor/v.ts')])]), node('.gitignore')])
        : null,
    );
    const s = useFilesStore.getState();
    expect(s.folders[''].map((n) => n.path)).toEqual(['src', '.gitignore']);
    expect(s.folders['src/vendor'].map((n) => n.path)).toEqual(['src/vendor/v.ts']);
    expect(Object.keys(s.folders)).not.toContain('.git');
    const changed = s.changed({ projectRoot: '/p', changedPaths: ['.git/index', '.git/refs/heads/main'] });
    await serve(() => ok([]));
    await changed;
    expect(frames('project_file_list')).toHaveLength(1);
  });

  it('names an entry whose bytes are not UTF-8 by the rawPath it was listed with', async () => {
    const bad = { ...node('bad\uFFFD.txt'), rawPath: 'YmFk/y50eHQ=' };
    await attach((f) => (f.cmd === 'project_file_list' ? ok([bad, node('good.txt')]) : null));
    await openText('bad\uFFFD.txt', 'x', 'r1');
    expect(frames('project_file_read')[0].args).toEqual({ project_root: '/p', path: 'bad\uFFFD.txt', raw_path: 'YmFk/y50eHQ=' });
    await openText('good.txt', 'g', 'r2');
    expect(frames('project_file_read')[1].args).toEqual({ project_root: '/p', path: 'good.txt' });
    const st = useFilesStore.getState();
    const removing = st.remove('bad\uFFFD.txt');
    await serve((f) => (f.cmd === 'project_file_list' ? ok([node('good.txt')]) : ok(null)));
    expect(await removing).toBeNull();
    expect(frames('project_file_delete')[0].args).toEqual({
      request: { projectRoot: '/p', path: 'bad\uFFFD.txt', rawPath: 'YmFk/y50eHQ=' },
    });
  });

  it('drops the late reply of an older listing of the same folder', async () => {
    await attach();
    const st = useFilesStore.getState();
    void st.refresh(['src']);
    void st.refresh(['src']);
    await flush();
    const [older, newer] = frames('project_file_list').slice(1);
    ipc.socket().receive({ id: newer.id, ok: true, result: [node('src/new.ts')] });
    ipc.socket().receive({ id: older.id, ok: true, result: [node('src/old.ts')] });
    await flush();
    expect(useFilesStore.getState().folders.src.map((n) => n.path)).toEqual(['src/new.ts']);
  });

  it('on a change event re-lists the touched folders, reloads an unedited file, and marks an edited one only when its bytes changed', async () => {
    await attach();
    // The watcher's events reach the store through the event hub.
    const hub = new EventHub();
    hub.start(() => undefined);
    onTestFinished(() => hub.stop());
    const st = useFilesStore.getState();
    await openText('README.md', 'one', 'r1');
    await openText('src/a.ts', 'a', 'ra');
    st.edit('src/a.ts', 'a edited');
    const before = ipc.socket().frames().length;
    ipc.socket().receive({ event: 'project-files://changed', payload: { projectRoot: '/other', changedPaths: ['README.md'] } });
    await flush();
    expect(ipc.socket().frames()).toHaveLength(before);
    const onDisk: Record<string, ReturnType<typeof text>> = { 'README.md': text('README.md', 'two', 'r2'), 'src/a.ts': text('src/a.ts', 'a', 'ra') };
    const change = async () => {
      ipc.socket().receive({ event: 'project-files://changed', payload: { projectRoot: '/p', changedPaths: ['README.md', 'src/a.ts'] } });
      await serve((f) =>
        f.cmd === 'project_file_read' ? ok(onDisk[f.args.path as string]) : f.cmd === 'project_file_list' ? ok(tree()) : null,
      );
    };
    // The edited file's bytes are still the ones read (our own save, say): it is not marked.
    await change();
    expect(useFilesStore.getState().tabs.find((t) => t.path === 'src/a.ts')?.changedOutside).toBe(false);
    onDisk['src/a.ts'] = text('src/a.ts', 'b', 'rb');
    await change();
    const sent = ipc.socket().frames().slice(before);
    expect(sent.filter((f) => f.cmd === 'project_file_list').map((f) => (f.args.request as { path?: string }).path ?? '')).toEqual(['', 'src', '', 'src']);
    expect(sent.filter((f) => f.cmd === 'project_file_read').map((f) => f.args.path)).toEqual(['README.md', 'src/a.ts', 'README.md', 'src/a.ts']);
    const tabs = useFilesStore.getState().tabs;
    expect(tabs.find((t) => t.path === 'README.md')).toMatchObject({ content: 'two', revision: 'r2', changedOutside: false });
    expect(tabs.find((t) => t.path === 'src/a.ts')).toMatchObject({ content: 'a', draft: 'a edited', changedOutside: true });
  });

  it('saves with the read revision; a conflict is overwritten only with the current revision', async () => {
    await attach();
    const st = useFilesStore.getState();
    await openText('README.md', 'one', 'r1');
    st.edit('README.md', 'mine');
    let saving = st.save('README.md');
    await serve(() => ok({ status: 'conflict', reason: 'modified', currentRevision: 'r9' }));
    await saving;
    expect(frames('project_file_save_checked')[0].args).toEqual({
      request: { projectRoot: '/p', path: 'README.md', content: 'mine', expectedRevision: 'r1' },
    });
    expect(useFilesStore.getState().tabs[0]).toMatchObject({ draft: 'mine', conflict: { reason: 'modified', currentRevision: 'r9' } });
    saving = st.overwrite('README.md');
    await serve(() => ok({ status: 'saved', entry: node('README.md'), revision: 'r10' }));
    await saving;
    expect((frames('project_file_save_checked')[1].args.request as { expectedRevision: string }).expectedRevision).toBe('r9');
    expect(useFilesStore.getState().tabs[0]).toMatchObject({ content: 'mine', draft: null, revision: 'r10', conflict: null });
    expect(frames('project_file_save')).toHaveLength(0);
  });

  it.each([
    ['missing', null],
    ['unreadable', null],
    ['modified', null],
  ])('a %s conflict without a current revision offers no overwrite', async (reason, current) => {
    await attach();
    const st = useFilesStore.getState();
    await openText('README.md', 'one', 'r1');
    st.edit('README.md', 'mine');
    const saving = st.save('README.md');
    await serve(() => ok({ status: 'conflict', reason, currentRevision: current }));
    await saving;
    await st.overwrite('README.md');
    expect(frames('project_file_save_checked')).toHaveLength(1);
    expect(useFilesStore.getState().tabs[0].draft).toBe('mine');
  });

  it('a rename moves the open files below it; a delete closes them', async () => {
    await attach();
    const st = useFilesStore.getState();
    for (const p of ['src/a.ts', 'README.md']) await openText(p, p, p);
    st.select('src/a.ts');
    const renaming = st.rename('src', ' lib ');
    await serve((f) => (f.cmd === 'project_file_rename' ? ok(node('lib', 'directory')) : f.cmd === 'project_file_list' ? ok(tree()) : null));
    expect(await renaming).toBeNull();
    expect(frames('project_file_rename')[0].args).toEqual({ request: { projectRoot: '/p', path: 'src', newName: 'lib' } });
    expect(useFilesStore.getState().tabs.map((t) => t.path)).toEqual(['lib/a.ts', 'README.md']);
    expect(useFilesStore.getState().active).toBe('lib/a.ts');
    // The same name again sends nothing.
    expect(await st.rename('README.md', 'README.md')).toBeNull();
    expect(frames('project_file_rename')).toHaveLength(1);
    const removing = st.remove('lib');
    await serve((f) => (f.cmd === 'project_file_list' ? ok(tree()) : ok(null)));
    expect(await removing).toBeNull();
    expect(useFilesStore.getState().tabs.map((t) => t.path)).toEqual(['README.md']);
    expect(useFilesStore.getState().active).toBe('README.md');
  });

  it.each([
    ['a refused name shows the native text', 'bad/name', { ok: false, error: 'Name cannot contain path separators' } as Reply, 'Name cannot contain path separators'],
    ['a blank name is never sent', '   ', null, '名称不能为空'],
  ])('create: %s', async (_name, name, reply, want) => {
    await attach();
    const creating = useFilesStore.getState().create('src', name, 'file');
    await serve(() => reply);
    expect(await creating).toBe(want);
    expect(frames('project_file_create')).toHaveLength(reply ? 1 : 0);
  });

  it('hands documents of other programs to the system instead of reading them', async () => {
    await attach();
    const opening = useFilesStore.getState().open('docs/plan.docx');
    await serve(() => ok(null));
    await opening;
    expect(frames('project_file_read')).toHaveLength(0);
    expect(frames('project_file_open_with_default_app')[0].args).toEqual({ request: { projectRoot: '/p', path: 'docs/plan.docx' } });
    expect(useFilesStore.getState().tabs).toHaveLength(0);
  });

  it('stops watching the old project when another one is attached', async () => {
    await attach();
    answered = ipc.socket().frames().length;
    const next = useFilesStore.getState().attach('/q');
    await serve((f) => (f.cmd === 'project_file_list' ? ok([]) : ok(null)));
    await next;
    expect(frames('project_file_watch_stop').map((f) => f.args)).toEqual([{ project_root: '/p' }]);
    expect(frames('project_file_watch_start').map((f) => f.args)).toEqual([{ project_root: '/p' }, { project_root: '/q' }]);
  });
});
