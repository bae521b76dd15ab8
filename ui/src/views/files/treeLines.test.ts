import { describe, expect, it } from 'vitest';
import { treeLines } from './treeLines';
import type { TreeNode } from '../../model/files';

const node = (path: string, kind: TreeNode['kind'] = 'text'): TreeNode =>
  ({ path, name: path.split('/').pop()!, kind, sizeBytes: null, modifiedAt: null, language: null, writable: true, children: null, hasMoreChildren: null }) as TreeNode;

describe('the lines of the file tree', () => {
  const folders = {
    '': [node('src', 'directory'), node('docs', 'directory'), node('README.md')],
    src: [node('src/util', 'directory'), node('src/a.ts')],
    'src/util': [node('src/util/m.ts')],
  };

  it('lists expanded folders below their entry, at their depth', () => {
    const lines = treeLines(folders, { src: true, 'src/util': true }, { docs: true });
    expect(lines.map((l) => (l.kind === 'node' ? `${l.depth}:${l.node.path}` : `${l.depth}:loading`))).toEqual([
      '0:src',
      '1:src/util',
      '2:src/util/m.ts',
      '1:src/a.ts',
      '0:docs',
      '0:README.md',
    ]);
  });

  it('shows a folder being read, and nothing of a collapsed one', () => {
    const lines = treeLines(folders, { docs: true, src: false }, { docs: true });
    expect(lines.map((l) => (l.kind === 'node' ? l.node.path : `loading:${l.folder}@${l.depth}`))).toEqual(['src', 'docs', 'loading:docs@1', 'README.md']);
  });

  it('keeps twenty thousand entries in order', () => {
    const many = Array.from({ length: 20000 }, (_, i) => node(`assets/f${String(i).padStart(5, '0')}.txt`));
    const lines = treeLines({ '': [node('assets', 'directory')], assets: many }, { assets: true }, {});
    expect(lines).toHaveLength(20001);
    expect(lines.at(-1)).toMatchObject({ kind: 'node', depth: 1, node: { path: 'assets/f19999.txt' } });
  });
});
