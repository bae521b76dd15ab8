// The file tree as the lines it draws, in order.
import type { TreeNode } from '../../model/files';

/** One line of the tree as drawn: an entry at its depth, or a folder still being read. */
export type TreeLine = { kind: 'node'; node: TreeNode; depth: number } | { kind: 'loading'; folder: string; depth: number };

/** The tree's visible lines in order: every entry of the root and of each expanded folder. */
export function treeLines(folders: Record<string, TreeNode[] | undefined>, expanded: Record<string, boolean | undefined>, loading: Record<string, boolean | undefined>): TreeLine[] {
  const out: TreeLine[] = [];
  const walk = (folder: string, depth: number) => {
    const nodes = folders[folder];
    if (!nodes) {
      if (loading[folder]) out.push({ kind: 'loading', folder, depth });
      return;
    }
    for (const node of nodes) {
      out.push({ kind: 'node', node, depth });
      if (node.kind === 'directory' && expanded[node.path] === true) walk(node.path, depth + 1);
    }
  };
  walk('', 0);
  return out;
}
