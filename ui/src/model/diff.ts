// Line diffs of two texts: the rows the chat's edit cards and the git panel show, and the counts
// the turn review keeps.
import { structuredPatch } from 'diff';

export interface DiffLine {
  kind: 'add' | 'del' | 'ctx' | 'gap';
  text: string;
  oldNo?: number;
  newNo?: number;
}

/** A unified line diff with three lines of context; long unchanged runs fold into a gap. */
export function diffRows(oldText: string, newText: string): { rows: DiffLine[]; added: number; removed: number } {
  const patch = structuredPatch('a', 'b', oldText, newText, '', '', { context: 3 });
  const rows: DiffLine[] = [];
  let added = 0;
  let removed = 0;
  let lastOld = 0;
  for (const h of patch.hunks) {
    if (h.oldStart - 1 > lastOld) rows.push({ kind: 'gap', text: `… ${h.oldStart - 1 - lastOld} 行未改动 …` });
    let o = h.oldStart;
    let n = h.newStart;
    for (const line of h.lines) {
      const mark = line[0];
      const text = line.slice(1);
      if (mark === '+') {
        rows.push({ kind: 'add', text, newNo: n++ });
        added++;
      } else if (mark === '-') {
        rows.push({ kind: 'del', text, oldNo: o++ });
        removed++;
      } else if (mark === ' ') rows.push({ kind: 'ctx', text, oldNo: o++, newNo: n++ });
    }
    lastOld = h.oldStart + h.oldLines - 1;
  }
  return { rows, added, removed };
}

/** Lines added and removed between two texts (the turn review counts its own). */
export function lineCounts(base: string, current: string): { additions: number; deletions: number } {
  if (base === current) return { additions: 0, deletions: 0 };
  const own = diffRows(base, current);
  return { additions: own.added, deletions: own.removed };
}
