// Local file links in agent messages. The renderer marks links and inline code that name a
// local path (data-local-path); a click opens the file in the project panel, the context menu
// offers "打开文件", "打开所在文件夹" and "另存为...". Every action starts with file_prepare_open,
// which checks the path natively and admits a file outside the project for preview.
import { createRoot, type Root } from 'react-dom/client';
import { parseRoute } from '../../router';
import { prepareChatFile, revealFile, saveFileAs, type PreparedChatFile } from '../../store/desktop';
import { useProjectPanelStore } from '../../store/projectPanel';
import { LOCAL_PATH_ATTR } from '../../model/localPaths';

const CODE_TEXT: Record<string, string> = {
  no_session: '请先打开会话再使用文件链接',
  not_found: '文件或目录不存在',
  invalid_path: '路径无效或超出项目',
  permission_denied: '没有权限访问该路径',
  network_unavailable: '网络位置不可用',
  file_manager: '无法打开文件管理器',
  not_file: '这不是一个文件',
  same_file: '不能另存到原文件',
  save_failed: '另存失败',
};

export function chatLinkError(error: unknown): string {
  const text = String(error instanceof Error ? error.message : error);
  return CODE_TEXT[text] ?? (text.startsWith('此项目尚未打开该外部文件') ? text : `无法访问该路径（${text}）`);
}

type Shown = { x: number; y: number; path: string; note: string | null; prepared: PreparedChatFile | null };
let root: Root | null = null;
let host: HTMLDivElement | null = null;

function render(shown: Shown | null) {
  if (!host) {
    host = document.createElement('div');
    host.className = 'chat-link-layer';
    document.body.appendChild(host);
    root = createRoot(host);
  }
  root!.render(shown ? <LinkMenu shown={shown} /> : null);
}

function hide() {
  render(null);
}

async function prepare(path: string): Promise<PreparedChatFile> {
  const route = parseRoute(location.hash);
  if (route.name !== 'session') throw new Error('no_session');
  return prepareChatFile(route.id, path);
}

function openPrepared(p: PreparedChatFile) {
  useProjectPanelStore.getState().open({ kind: 'file', projectPath: p.projectRoot, path: p.path, view: 'source' });
}

async function act(path: string, at: { x: number; y: number }, what: 'open' | 'reveal' | 'saveAs') {
  try {
    const p = await prepare(path);
    if (what === 'open' && !p.isDir) openPrepared(p);
    else if (what === 'saveAs') {
      const saved = await saveFileAs(p.absolutePath);
      if (saved) render({ ...at, path, prepared: p, note: `已另存为 ${saved}` });
      else hide();
      return;
    } else await revealFile(p.absolutePath);
    hide();
  } catch (e) {
    render({ ...at, path, prepared: null, note: chatLinkError(e) });
  }
}

function LinkMenu({ shown }: { shown: Shown }) {
  const at = { x: shown.x, y: shown.y };
  const isDir = shown.prepared?.isDir ?? false;
  return (
    <div className="chat-link-backdrop" onMouseDown={hide}>
      <ul
        className="menu-list chat-link-menu"
        role="menu"
        data-testid="chat-link-menu"
        style={{ left: shown.x, top: shown.y }}
        onMouseDown={(e) => e.stopPropagation()}
      >
        <li className="chat-link-path" title={shown.path}>
          {shown.path}
        </li>
        {shown.note && (
          <li className="chat-link-note" role="alert" data-testid="chat-link-note">
            {shown.note}
          </li>
        )}
        <li>
          <button type="button" className="menu-item" role="menuitem" data-testid="chat-link-open" disabled={isDir} onClick={() => void act(shown.path, at, 'open')}>
            打开文件
          </button>
        </li>
        <li>
          <button type="button" className="menu-item" role="menuitem" data-testid="chat-link-reveal" onClick={() => void act(shown.path, at, 'reveal')}>
            打开所在文件夹
          </button>
        </li>
        <li>
          <button type="button" className="menu-item" role="menuitem" data-testid="chat-link-save-as" disabled={isDir} onClick={() => void act(shown.path, at, 'saveAs')}>
            另存为...
          </button>
        </li>
      </ul>
    </div>
  );
}

function linkOf(e: React.MouseEvent): { el: Element; path: string } | null {
  const el = (e.target as Element).closest?.(`[${LOCAL_PATH_ATTR}]`);
  const path = el?.getAttribute(LOCAL_PATH_ATTR);
  return el && path ? { el, path } : null;
}

/** A click on a local link: opens the file (a folder in the file manager). True when handled. */
export function onChatLinkClick(e: React.MouseEvent): boolean {
  const link = linkOf(e);
  if (!link) return false;
  e.preventDefault();
  const at = { x: e.clientX, y: e.clientY };
  void (async () => {
    try {
      const p = await prepare(link.path);
      if (p.isDir) await revealFile(p.absolutePath);
      else openPrepared(p);
    } catch (err) {
      render({ ...at, path: link.path, prepared: null, note: chatLinkError(err) });
    }
  })();
  return true;
}

/** The context menu of a local link. True when handled. */
export function onChatLinkMenu(e: React.MouseEvent): boolean {
  const link = linkOf(e);
  if (!link) return false;
  e.preventDefault();
  const shown: Shown = { x: e.clientX, y: e.clientY, path: link.path, note: null, prepared: null };
  render(shown);
  // Knowing whether it is a folder greys out what does not apply.
  prepare(link.path).then(
    (p) => render({ ...shown, prepared: p }),
    (err) => render({ ...shown, note: chatLinkError(err) }),
  );
  return true;
}
