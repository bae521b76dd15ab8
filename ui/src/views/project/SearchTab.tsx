// Project search: file names and contents as the user types; a hit opens the file (at its line)
// in the files tab.
import { useEffect } from 'react';
import { useFileSearchStore } from '../../store/fileSearch';
import { useFilesStore } from '../../store/files';
import { useProjectPanelStore } from '../../store/projectPanel';
import type { ContentMatch } from '../../model/files';
import '../files/files.css';
import { ErrorText } from '../ErrorText';

/** A hit by its path, and by its exact bytes when the name is not UTF-8. */
function openAt(hit: { path: string; rawPath?: string }, line?: number) {
  useProjectPanelStore.getState().setTab('files');
  const opts = hit.rawPath === undefined ? {} : { rawPath: hit.rawPath };
  void useFilesStore.getState().open(hit.path, line ? { ...opts, line } : opts);
}

/** The preview with the match marked; columns are 1-based UTF-16 offsets into the line, end
 * exclusive, and a long line's preview is a window of it that starts at `previewStartColumn`. */
function Preview({ m }: { m: ContentMatch }) {
  const shift = (m.previewStartColumn ?? 1) - 1;
  const start = Math.max(0, m.startColumn - 1 - shift);
  const end = Math.max(start, m.endColumn - 1 - shift);
  return (
    <span className="search-preview">
      {shift > 0 ? '…' : ''}
      {m.preview.slice(0, start)}
      <mark>{m.preview.slice(start, end)}</mark>
      {m.preview.slice(end)}
    </span>
  );
}

export function SearchTab({ projectPath }: { projectPath: string; sessionId: string | null }) {
  const query = useFileSearchStore((s) => (s.root === projectPath ? s.query : ''));
  const result = useFileSearchStore((s) => (s.root === projectPath ? s.result : null));
  const error = useFileSearchStore((s) => (s.root === projectPath ? s.error : null));
  const searching = useFileSearchStore((s) => s.root === projectPath && s.searching);
  const search = useFileSearchStore.getState();
  useEffect(() => {
    // Results open in the files tab, which must hold this project.
    void useFilesStore.getState().attach(projectPath);
  }, [projectPath]);
  const total = result ? result.filenameMatchCount + result.contentMatchCount : 0;
  const shown = result ? result.contentGroups.reduce((n, g) => n + g.matches.length, 0) : 0;
  return (
    <div className="search-tab" data-testid="project-search-tab">
      <input
        className="search-input"
        data-testid="search-input"
        type="search"
        autoFocus
        placeholder="搜索文件名和内容（正则）"
        value={query}
        onChange={(e) => search.setQuery(projectPath, e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.nativeEvent.isComposing) void search.flush();
        }}
      />
      <p className="search-status" data-testid="search-status" data-searching={searching}>
        {searching ? '正在搜索…' : result ? `${total} 个结果` : ''}
      </p>
      {!searching && result?.truncated && (
        <p className="search-status" data-testid="search-truncated">
          结果过多，仅显示前 {shown} 条
        </p>
      )}
      {error && (
        <p className="files-error" role="alert" data-testid="search-error">
          <ErrorText text={error} />
        </p>
      )}
      {result && (
        <div className="search-results" data-testid="search-results">
          {result.filenameMatches.length > 0 && (
            <section className="search-group" data-testid="search-names">
              <h4>文件名（{result.filenameMatchCount}）</h4>
              <ul>
                {result.filenameMatches.map((m) => (
                  <li key={m.rawPath ?? m.path}>
                    <button type="button" className="search-hit" data-testid="search-name-hit" data-path={m.path} title={m.path} onClick={() => openAt(m)}>
                      <span className="search-name">{m.name}</span>
                      <span className="search-dir">{m.path}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
          {result.contentGroups.length > 0 && (
            <section className="search-group" data-testid="search-contents">
              <h4>内容（{result.contentMatchCount}）</h4>
              {result.contentGroups.map((g) => (
                <div key={g.rawPath ?? g.path} className="search-file" data-testid="search-content-group" data-path={g.path}>
                  <button type="button" className="search-file-head" title={g.path} onClick={() => openAt(g)}>
                    <span className="search-name">{g.name}</span>
                    <span className="search-dir">{g.path}</span>
                    <span className="chip">{g.matches.length}</span>
                  </button>
                  <ul>
                    {g.matches.map((m, i) => (
                      <li key={`${m.line}:${m.startColumn}:${i}`}>
                        <button
                          type="button"
                          className="search-hit search-hit--line"
                          data-testid="search-line-hit"
                          data-path={g.path}
                          data-line={m.line}
                          onClick={() => openAt(g, m.line)}
                        >
                          <span className="search-line">{m.line}</span>
                          <Preview m={m} />
                        </button>
                      </li>
                    ))}
                  </ul>
                </div>
              ))}
            </section>
          )}
          {total === 0 && <p className="project-empty">没有找到匹配的文件或内容</p>}
        </div>
      )}
    </div>
  );
}
