// The pictures a Markdown preview inlines: a file the tree listed as larger than the native
// side reads as base64 is never asked for (a 200 MB one closed the connection once).
import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../../test-socket';
import { useFilesStore, type OpenFile } from '../../store/files';
import { inlineMarkdownImages, MAX_INLINE_BYTES } from './Preview';
import type { TreeNode } from '../../model/files';

const initial = useFilesStore.getState();
const image = (path: string, sizeBytes: number): TreeNode => ({
  path,
  name: path,
  kind: 'binary',
  sizeBytes,
  modifiedAt: '1',
  language: null,
  writable: true,
  children: null,
  hasMoreChildren: null,
});

describe('Markdown preview pictures', () => {
  const ipc = useFakeIpc(() => useFilesStore.setState(initial, true));

  it('inlines a listed picture within the cap and leaves a larger one as a link', async () => {
    useFilesStore.setState({ folders: { '': [image('big.png', MAX_INLINE_BYTES + 1), image('small.png', 3)] } });
    const done = inlineMarkdownImages('/p', { path: 'notes.md' } as OpenFile, '![a](big.png) ![b](small.png)');
    for (let i = 0; i < 10 && ipc.socket().frames().length === 0; i++) await flush();
    ipc.answerLast({ ok: true, result: { entry: image('small.png', 3), mimeType: 'image/png', base64: 'AAEC' } });
    expect(await done).toBe('![a](big.png) ![b](data:image/png;base64,AAEC)');
    const asked = ipc.socket().frames().filter((f) => f.cmd === 'project_file_read_base64');
    expect(asked.map((f) => f.args.path)).toEqual(['small.png']);
  });
});
