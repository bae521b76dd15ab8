// One file's diff in the git panel, unified or side by side, from rows made by patch.ts.
import { memo } from 'react';
import { highlight, languageOfPath } from '../../render/highlight';
import { UnifiedRows } from '../ToolCard';
import { sideBySide, type DiffLine, type FileRows } from './patch';
import type { DiffLayout } from '../../store/git';

// A diff longer than this shows its first rows only: the page stays responsive.
export const MAX_DIFF_ROWS = 3000;

function Code({ line, lang }: { line: DiffLine | undefined; lang: string }) {
  if (!line) return <td className="diff-code diff-empty" />;
  return (
    <td className="diff-code">
      <code dangerouslySetInnerHTML={{ __html: highlight(line.text, lang) }} />
    </td>
  );
}

export const GitDiff = memo(function GitDiff({ path, diff, layout }: { path: string; diff: FileRows; layout: DiffLayout }) {
  const lang = languageOfPath(path);
  if (diff.source === 'none') {
    return (
      <div className="git-diff git-diff--none" data-testid="git-diff" data-source="none">
        {diff.binary ? '二进制文件，无法显示文本差异' : '没有可显示的文本差异'}
      </div>
    );
  }
  const cut = diff.rows.length > MAX_DIFF_ROWS;
  const rows = cut ? diff.rows.slice(0, MAX_DIFF_ROWS) : diff.rows;
  return (
    <div className="git-diff diff" data-testid="git-diff" data-source={diff.source} data-layout={layout}>
      <div className="diff-head">
        <span className="diff-path">{path}</span>
        <span className="diff-stat">
          <span className="diff-add">+{diff.added}</span> <span className="diff-del">−{diff.removed}</span>
        </span>
      </div>
      <div className="git-diff-scroll">
        <table className={`diff-table diff-table--${layout}`}>
          <tbody>
            {layout === 'unified'
              ? <UnifiedRows rows={rows} lang={lang} />
              : sideBySide(rows).map((r, i) =>
                  r.kind === 'gap' ? (
                    <tr key={i} className="diff-gap">
                      <td colSpan={4}>{r.text}</td>
                    </tr>
                  ) : (
                    <tr key={i} data-kind={r.left === r.right ? 'ctx' : 'change'}>
                      <td className={`diff-no ${r.left && r.left !== r.right ? 'diff-del' : ''}`}>{r.left?.oldNo ?? ''}</td>
                      <Code line={r.left} lang={lang} />
                      <td className={`diff-no ${r.right && r.left !== r.right ? 'diff-add' : ''}`}>{r.right?.newNo ?? ''}</td>
                      <Code line={r.right} lang={lang} />
                    </tr>
                  ),
                )}
          </tbody>
        </table>
      </div>
      {cut && <div className="git-note">差异过长，仅显示前 {MAX_DIFF_ROWS} 行</div>}
    </div>
  );
});
