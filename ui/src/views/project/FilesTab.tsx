// The project's files: a lazily expanded tree with its context menu, and the open files with
// their source and preview. Requests from chat links and the agent's host actions come through
// the panel store and open here.
import { useEffect, useMemo, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useFilesStore } from '../../store/files';
import { useProjectPanelStore } from '../../store/projectPanel';
import { useComposerFilesStore } from '../../store/composerFiles';
import { ConfirmDialog } from '../Menu';
import { FileView } from '../files/FileView';
import { NameDialog } from '../files/NameDialog';
import { TREE_DRAG_TYPE } from '../files/ComposerFiles';
import type { TreeNode } from '../../model/files';
import { treeLines } from '../files/treeLines';
import '../files/files.css';

type MenuAt = { x: number; y: number; node: TreeNode | null };
type Ask =
  | { kind: 'create'; folder: string; type: 'file' | 'directory' }
  | { kind: 'rename'; node: TreeNode }
  | { kind: 'delete'; node: TreeNode };

function useTakeRequests(projectPath: string) {
  const request = useProjectPanelStore((p) => p.request);
  const root = useFilesStore((s) => s.root);
  useEffect(() => {
    if (!request || request.kind !== 'file' || root !== projectPath) return;
    useProjectPanelStore.getState().taken(request.seq);
    void useFilesStore.getState().open(request.path, { view: request.view });
  }, [request, root, projectPath]);
}

const ROW_HEIGHT = 22;

/**
 * The tree as one list of lines of which only those in view (and a few around) are in the
 * page: a folder of tens of thousands of files opens as fast as a small one.
 */
function TreeRows({ scroller, onMenu }: { scroller: HTMLDivElement | null; onMenu: (e: ReactMouseEvent, n: TreeNode) => void }) {
  const folders = useFilesStore((s) => s.folders);
  const expanded = useFilesStore((s) => s.expanded);
  const active = useFilesStore((s) => s.active);
  const loading = useFilesStore((s) => s.loading);
  const root = useFilesStore((s) => s.root);
  const lines = useMemo(() => treeLines(folders, expanded, loading), [folders, expanded, loading]);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    getItemKey: (i) => {
      const line = lines[i];
      return line.kind === 'node' ? line.node.path : `loading:${line.folder}`;
    },
  });
  const drag = (e: DragEvent, n: TreeNode) => {
    e.dataTransfer.setData(TREE_DRAG_TYPE, JSON.stringify({ projectRoot: root, path: n.path }));
    e.dataTransfer.setData('text/plain', n.path);
    e.dataTransfer.effectAllowed = 'copy';
  };
  return (
    <ul role="tree" className="tree" data-testid="file-tree" data-lines={lines.length} aria-label="项目文件" style={{ height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((vi) => {
        const line = lines[vi.index];
        const place = { transform: `translateY(${vi.start}px)` };
        if (line.kind === 'loading')
          return (
            <li key={vi.key} data-index={vi.index} ref={virtualizer.measureElement} className="tree-line tree-loading" style={{ ...place, paddingLeft: 8 + line.depth * 14 }}>
              正在读取…
            </li>
          );
        const { node: n, depth } = line;
        const dir = n.kind === 'directory';
        const open = dir && expanded[n.path] === true;
        return (
          <li key={vi.key} data-index={vi.index} ref={virtualizer.measureElement} role="none" className="tree-line" style={place}>
            <div
              role="treeitem"
              aria-level={depth + 1}
              aria-expanded={dir ? open : undefined}
              aria-selected={active === n.path}
              tabIndex={0}
              className={active === n.path ? 'tree-row tree-row--on' : 'tree-row'}
              style={{ paddingLeft: 6 + depth * 14 }}
              data-testid="tree-row"
              data-path={n.path}
              data-kind={n.kind}
              data-depth={depth}
              draggable
              onDragStart={(e) => drag(e, n)}
              onClick={() => void (dir ? useFilesStore.getState().toggle(n.path) : useFilesStore.getState().open(n.path))}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void (dir ? useFilesStore.getState().toggle(n.path) : useFilesStore.getState().open(n.path));
              }}
              onContextMenu={(e) => onMenu(e, n)}
              title={n.path}
            >
              <span className="tree-twist">{dir ? (open ? '▾' : n.hasMoreChildren === false ? ' ' : '▸') : ''}</span>
              <span className={dir ? 'tree-icon tree-icon--dir' : 'tree-icon'} aria-hidden="true" />
              <span className="tree-name">{n.name}</span>
            </div>
          </li>
        );
      })}
    </ul>
  );
}

export function FilesTab({ projectPath }: { projectPath: string; sessionId: string | null }) {
  const files = useFilesStore;
  const root = files((s) => s.root);
  const treeError = files((s) => s.treeError);
  const notice = files((s) => s.notice);
  const hasTabs = files((s) => s.tabs.length > 0);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);
  // Held as state, not a ref: the list measures its box once the box is there, also when the
  // tab is shown again.
  const [treeBox, setTreeBox] = useState<HTMLDivElement | null>(null);

  useEffect(() => {
    void files.getState().attach(projectPath);
  }, [projectPath, files]);
  useTakeRequests(projectPath);

  useEffect(() => {
    if (!menu) return undefined;
    const close = () => setMenu(null);
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && setMenu(null);
    document.addEventListener('mousedown', close);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('mousedown', close);
      document.removeEventListener('keydown', esc);
    };
  }, [menu]);

  const openMenu = (e: ReactMouseEvent, node: TreeNode | null) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, node });
  };
  const folderOf = (n: TreeNode | null) => (n === null ? '' : n.kind === 'directory' ? n.path : n.path.slice(0, Math.max(0, n.path.lastIndexOf('/'))));
  const item = (label: string, testId: string, run: () => void, danger = false) => (
    <li key={testId}>
      <button
        type="button"
        role="menuitem"
        className={danger ? 'menu-item menu-item--danger' : 'menu-item'}
        data-testid={testId}
        onMouseDown={(e) => e.stopPropagation()}
        onClick={() => {
          setMenu(null);
          run();
        }}
      >
        {label}
      </button>
    </li>
  );

  const s = files.getState();
  return (
    <div className="files-tab" data-testid="project-files-tab" data-root={root ?? ''}>
      <div className="files-toolbar">
        <span className="files-title" title={projectPath}>
          {projectPath.split('/').filter(Boolean).pop() ?? projectPath}
        </span>
        <button type="button" className="icon-button" title="新建文件" data-testid="files-new-file" onClick={() => setAsk({ kind: 'create', folder: '', type: 'file' })}>
          ＋
        </button>
        <button type="button" className="icon-button" title="新建文件夹" data-testid="files-new-folder" onClick={() => setAsk({ kind: 'create', folder: '', type: 'directory' })}>
          ⊞
        </button>
        <button type="button" className="icon-button" title="刷新" data-testid="files-refresh" onClick={() => void s.refresh(Object.keys(s.folders))}>
          ↻
        </button>
      </div>
      {notice && (
        <p className="files-notice" role="status" data-testid="files-notice">
          <span>{notice}</span>
          <button type="button" className="link-button" onClick={() => s.setNotice(null)}>
            知道了
          </button>
        </p>
      )}
      <div className={hasTabs ? 'files-tree files-tree--split' : 'files-tree'} ref={setTreeBox} data-testid="file-tree-box" onContextMenu={(e) => openMenu(e, null)}>
        {treeError ? (
          <p className="files-error" role="alert" data-testid="files-tree-error">
            {treeError}
          </p>
        ) : (
          <TreeRows scroller={treeBox} onMenu={openMenu} />
        )}
      </div>
      {hasTabs && root && <FileView root={root} />}
      {menu && (
        <ul className="menu-list files-menu" role="menu" data-testid="files-menu" style={{ left: menu.x, top: menu.y }}>
          {item('新建文件', 'files-menu-new-file', () => setAsk({ kind: 'create', folder: folderOf(menu.node), type: 'file' }))}
          {item('新建文件夹', 'files-menu-new-folder', () => setAsk({ kind: 'create', folder: folderOf(menu.node), type: 'directory' }))}
          {menu.node && item('重命名', 'files-menu-rename', () => setAsk({ kind: 'rename', node: menu.node! }))}
          {menu.node && item('删除', 'files-menu-delete', () => setAsk({ kind: 'delete', node: menu.node! }), true)}
          {item('在文件管理器中打开', 'files-menu-reveal', () => void s.reveal(menu.node?.path ?? ''))}
          {menu.node &&
            menu.node.kind !== 'directory' &&
            item('添加到聊天', 'files-menu-add-chat', () => void useComposerFilesStore.getState().addReference(projectPath, menu.node!.path))}
        </ul>
      )}
      {ask?.kind === 'create' && (
        <NameDialog
          title={ask.type === 'file' ? '新建文件' : '新建文件夹'}
          label={ask.folder === '' ? '位置：项目根目录' : `位置：${ask.folder}`}
          initial=""
          onSubmit={(name) => s.create(ask.folder, name, ask.type)}
          onClose={() => setAsk(null)}
        />
      )}
      {ask?.kind === 'rename' && (
        <NameDialog
          title="重命名"
          label={ask.node.path}
          initial={ask.node.name}
          onSubmit={(name) => s.rename(ask.node.path, name)}
          onClose={() => setAsk(null)}
        />
      )}
      {ask?.kind === 'delete' && (
        <ConfirmDialog
          title="删除"
          body={
            <p>
              确定删除{ask.node.kind === 'directory' ? '文件夹' : '文件'}“{ask.node.path}”吗？此操作无法撤销。
            </p>
          }
          confirmLabel="删除"
          danger
          onCancel={() => setAsk(null)}
          onConfirm={() => {
            const node = ask.node;
            setAsk(null);
            void s.remove(node.path).then((err) => err && s.setNotice(`删除失败：${err}`));
          }}
        />
      )}
    </div>
  );
}
