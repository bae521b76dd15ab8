import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc, type Reply } from '../test-socket';
import { attachmentsFor, droppedPaths, useComposerFilesStore, withAttachments, type Attachment } from './composerFiles';

const initial = useComposerFilesStore.getState();
const project = (path: string): Attachment => ({ type: 'projectFile', projectRoot: '/p', path, name: path });

describe('composer attachments', () => {
  it.each([
    ['no attachment leaves the text alone', [], 'hi', 'hi'],
    ['one line per file before the text', [project('src/a.ts'), { type: 'externalFile', path: '/tmp/n.txt', name: 'n.txt' }], 'hi', '[项目文件] src/a.ts\n[外部文件] /tmp/n.txt\nhi'],
    ['a skill goes in front as a slash word', [{ type: 'skill', skillName: 'review' }], 'look', '/review look'],
    ['skills first, then the file lines', [{ type: 'skill', skillName: 'review' }, project('a.md')], 'x', '/review [项目文件] a.md\nx'],
  ] as [string, Attachment[], string, string][])('%s', (_name, items, typed, want) => {
    expect(withAttachments(items, typed)).toBe(want);
  });

  it.each([
    ['file URIs of a uri-list, decoded, comments skipped', '# from the file manager\r\nfile:///home/me/a%20b.txt\r\nfile:///tmp/x.md', '', ['/home/me/a b.txt', '/tmp/x.md']],
    ['web addresses are not files', 'https://example.com/a.txt', '', []],
    ['plain absolute paths when there is no uri-list', '', '/tmp/a.txt\nrelative.txt\n/tmp/b.txt', ['/tmp/a.txt', '/tmp/b.txt']],
  ])('dropped paths: %s', (_name, uris, plain, want) => {
    expect(droppedPaths(uris, plain)).toEqual(want);
  });

  describe('with the native side', () => {
    const ipc = useFakeIpc(() => useComposerFilesStore.setState(initial, true));
    const frames = () => ipc.socket().frames().filter((f) => f.cmd !== 'diagnostics_report_error');
    const answer = (reply: Reply) => ipc.socket().receive({ id: frames()[frames().length - 1].id, ...reply });

    it('resolves system drops one after the other, keeps going after a refusal and shows notices', async () => {
      const done = useComposerFilesStore.getState().dropPaths('/p', ['/tmp/dir', '/tmp/SKILL.md', '/p/src/a.ts']);
      await flush();
      expect(frames()).toHaveLength(1);
      answer({ ok: false, error: '暂不支持拖入目录，请选择普通文件' });
      await flush();
      expect(frames()).toHaveLength(2);
      answer({ ok: true, result: { type: 'externalFile', path: '/tmp/SKILL.md', name: 'SKILL.md', notice: '该 SKILL.md 不是合法项目 Skill，且未匹配到唯一的已安装启用 Skill，已作为普通外部文件添加' } });
      await flush();
      answer({ ok: true, result: { type: 'projectFile', projectRoot: '/p', path: 'src/a.ts', name: 'a.ts', notice: null } });
      await done;
      expect(frames().map((f) => f.args)).toEqual([
        { project_root: '/p', dropped_path: '/tmp/dir' },
        { project_root: '/p', dropped_path: '/tmp/SKILL.md' },
        { project_root: '/p', dropped_path: '/p/src/a.ts' },
      ]);
      const s = useComposerFilesStore.getState();
      expect(s.items.map((a) => a.type)).toEqual(['externalFile', 'projectFile']);
      expect(s.notices).toEqual([
        'dir：暂不支持拖入目录，请选择普通文件',
        '该 SKILL.md 不是合法项目 Skill，且未匹配到唯一的已安装启用 Skill，已作为普通外部文件添加',
      ]);
    });

    it('a tree drop attaches once however often it is dropped, and a skill as a skill', async () => {
      const st = useComposerFilesStore.getState();
      for (let i = 0; i < 2; i++) {
        const d = st.dropTreeEntry('/p', 'src/a.ts');
        await flush();
        answer({ ok: true, result: { type: 'projectFile', projectRoot: '/p', path: 'src/a.ts', name: 'a.ts', notice: null } });
        await d;
      }
      const d = st.dropTreeEntry('/p', '.claude/skills/review/SKILL.md');
      await flush();
      answer({ ok: true, result: { type: 'skill', skillName: 'review' } });
      await d;
      expect(frames()[0].args).toEqual({ project_root: '/p', project_relative_path: 'src/a.ts' });
      expect(useComposerFilesStore.getState().items).toEqual([
        { type: 'projectFile', projectRoot: '/p', path: 'src/a.ts', name: 'a.ts' },
        { type: 'skill', skillName: 'review' },
      ]);
    });

    it('attachments of another project never go out with this one', async () => {
      const d = useComposerFilesStore.getState().addReference('/p', 'a.md');
      await flush();
      expect(frames()[0]).toMatchObject({ cmd: 'project_file_build_chat_reference', args: { project_root: '/p', path: 'a.md' } });
      answer({ ok: true, result: { type: 'projectFile', projectRoot: '/p', path: 'a.md', name: 'a.md' } });
      await d;
      expect(attachmentsFor('/p')).toHaveLength(1);
      expect(attachmentsFor('/q')).toHaveLength(0);
      expect(attachmentsFor(undefined)).toHaveLength(0);
    });

    it('a skill picked in the composer is the chip a dropped skill makes, once', async () => {
      const st = useComposerFilesStore.getState();
      const d = st.dropTreeEntry('/p', '.claude/skills/review/SKILL.md');
      await flush();
      answer({ ok: true, result: { type: 'skill', skillName: 'review' } });
      await d;
      st.addSkill('/p', 'review');
      st.addSkill('/p', 'deploy');
      expect(frames()).toHaveLength(1);
      expect(withAttachments(attachmentsFor('/p'), 'go')).toBe('/review /deploy go');
    });
  });
});
