// The composer's attached files: chips above the input, and the drop targets for tree entries
// and for files dragged from the system.
import { useState, type DragEvent } from 'react';
import { attachmentKey, droppedPaths, useComposerFilesStore } from '../../store/composerFiles';

/** The drag data of a project tree entry: {projectRoot, path}. */
export const TREE_DRAG_TYPE = 'application/x-corvane-project-entry';

export function useComposerDrop(projectPath: string | undefined) {
  const [over, setOver] = useState(false);
  const accepts = (e: DragEvent) => {
    const types = [...e.dataTransfer.types];
    return projectPath !== undefined && (types.includes(TREE_DRAG_TYPE) || types.includes('Files') || types.includes('text/uri-list'));
  };
  return {
    'data-drop-over': over,
    onDragOver: (e: DragEvent) => {
      if (!accepts(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      setOver(true);
    },
    onDragLeave: () => setOver(false),
    onDrop: (e: DragEvent) => {
      setOver(false);
      if (!accepts(e) || projectPath === undefined) return;
      e.preventDefault();
      const store = useComposerFilesStore.getState();
      const tree = e.dataTransfer.getData(TREE_DRAG_TYPE);
      if (tree) {
        try {
          const { path } = JSON.parse(tree) as { path: string };
          void store.dropTreeEntry(projectPath, path);
        } catch {
          // Not our own drag data: nothing to attach.
        }
        return;
      }
      const paths = droppedPaths(e.dataTransfer.getData('text/uri-list'), e.dataTransfer.getData('text/plain'));
      if (paths.length > 0) void store.dropPaths(projectPath, paths);
      else if (e.dataTransfer.files.length > 0)
        store.note(projectPath, '无法取得拖入文件的路径，请从项目文件树拖入或使用“添加到聊天”');
    },
  };
}

export function ComposerFiles({ projectPath }: { projectPath: string | undefined }) {
  const owner = useComposerFilesStore((s) => s.owner);
  const items = useComposerFilesStore((s) => s.items);
  const notices = useComposerFilesStore((s) => s.notices);
  const store = useComposerFilesStore.getState();
  if (projectPath === undefined || owner !== projectPath || (items.length === 0 && notices.length === 0)) return null;
  return (
    <div className="composer-files" data-testid="composer-files">
      {items.map((a, i) => (
        <span
          key={attachmentKey(a)}
          className="chip composer-file"
          data-testid="composer-file"
          data-type={a.type}
          data-path={a.type === 'skill' ? a.skillName : a.path}
          title={a.type === 'skill' ? `/${a.skillName}` : a.path}
        >
          {a.type === 'skill' ? `/${a.skillName}` : a.type === 'externalFile' ? `外部 · ${a.name}` : a.name}
          <button type="button" className="chip-remove" aria-label="移除" data-testid="composer-file-remove" onClick={() => store.remove(i)}>
            ×
          </button>
        </span>
      ))}
      {notices.map((n, i) => (
        <p key={i} className="composer-file-notice" role="status" data-testid="composer-file-notice">
          {n}
        </p>
      ))}
      {notices.length > 0 && (
        <button type="button" className="link-button" onClick={() => store.clearNotices()}>
          知道了
        </button>
      )}
    </div>
  );
}
