import { lazy, Suspense, useEffect, type ReactNode } from 'react';
import { useAppStore, type AppState } from './store/app';
import { useSettingsStore } from './store/settings';
import { useRuntimeStore } from './store/runtime';
import { boot } from './events/boot';
import { navigate, parseRoute, useRoute } from './router';
import { Sidebar } from './views/Sidebar';
import { ChatView } from './views/ChatView';
import { RuntimeOverlay } from './views/Overlay';
import { PermissionNotices } from './views/PermissionDock';
import { noteChat, sessionToReopen } from './store/lastChat';
import { contributions, FEATURES, findPage, startFeatures, type PageName } from './features';
import type { Feature, View } from './features/feature';

// The pages one opens now and then load on first use, so that the chat a person starts in is
// not held up by their code; the features' pages and sections are loaded so too.
const SettingsSections = lazy(() => import('./views/SettingsPage').then((m) => ({ default: m.SettingsSections })));

function PageLoading() {
  return <p className="page-loading">正在加载…</p>;
}

function formatTime(at: number): string {
  return new Date(at).toLocaleTimeString('zh-CN', { hour12: false });
}

export type AppViewProps = Pick<AppState, 'connected' | 'name' | 'version' | 'loadError'> & {
  onSettings?: () => void;
  /** A title-bar link of a feature's page was pressed. */
  onPage?: (name: PageName) => void;
  children?: ReactNode;
};

// Read once: the hooks run in the same order on every render.
const WORKSPACE_HOOKS = contributions('useWorkspace');
const OVERLAYS = contributions('overlay');
const ABOUT_PARTS = contributions('about');

function Workspace() {
  const route = useRoute();
  const sidecar = useRuntimeStore((r) => r.sidecar);
  const retrying = useRuntimeStore((r) => r.retrying);
  const retry = useRuntimeStore((r) => r.retrySidecar);
  const covered = sidecar !== null && sidecar.state !== 'ready';
  for (const use of WORKSPACE_HOOKS) use();
  const openId = route.name === 'session' ? route.id : null;
  useEffect(() => {
    if (openId !== null) noteChat(openId);
  }, [openId]);
  const page = findPage(route.name);
  let content: ReactNode;
  if (route.name === 'session') content = <ChatView key={route.id} sessionId={route.id} />;
  else if (route.name === 'draft') content = <ChatView key={`draft:${route.projectPath}`} sessionId={null} draftProject={route.projectPath} />;
  else if (page?.place === 'workspace') content = <page.view />;
  else
    content = (
      <div className="welcome" data-testid="welcome">
        <h2>欢迎使用 Corvane</h2>
        <p>在左侧打开一个项目文件夹，或选择一个会话继续工作。</p>
      </div>
    );
  return (
    <div className="workspace">
      <Sidebar />
      <main className="main">
        <Suspense fallback={<PageLoading />}>{content}</Suspense>
      </main>
      <PermissionNotices />
      {/* The whole workspace waits for the agent runtime; the title bar keeps settings reachable. */}
      {covered && <RuntimeOverlay status={sidecar} retrying={retrying} onRetry={() => void retry()} />}
    </div>
  );
}

/** A page that takes the whole window under the title bar, with a way back. */
function WindowPage({ name, children }: { name: string; children: ReactNode }) {
  return (
    <div className="settings-page" data-testid={`${name}-page`}>
      <button type="button" className="link-button" data-testid={`${name}-back`} onClick={() => history.back()}>
        ← 返回
      </button>
      <Suspense fallback={<PageLoading />}>{children}</Suspense>
    </div>
  );
}

export function AboutPanel({ name, version, liveEvent }: Pick<AppState, 'name' | 'version' | 'liveEvent'>) {
  return (
    <section className="settings about" data-testid="about-view">
      <h2>关于</h2>
      <p>
        {name ?? 'Corvane'} {version ?? ''}
      </p>
      <p data-testid="live-event" data-state={liveEvent ? 'received' : 'waiting'} data-at={liveEvent?.at}>
        {liveEvent ? `事件已收到 · ${formatTime(liveEvent.at)}` : '等待事件…'}
      </p>
      <Suspense fallback={<PageLoading />}>
        {ABOUT_PARTS.map((Part, i) => (
          <Part key={i} />
        ))}
      </Suspense>
    </section>
  );
}

export function App() {
  const state = useAppStore();
  const start = state.start;
  const route = useRoute();
  const theme = useSettingsStore((s) => s.theme);
  const fontSize = useSettingsStore((s) => s.fontSize);

  useEffect(() => start(), [start]);
  useEffect(() => {
    // A start on the bare address (a restart, a new window) comes back to the chat left open.
    if (parseRoute(location.hash).name !== 'home') return;
    void sessionToReopen().then((id) => {
      if (id !== null && parseRoute(location.hash).name === 'home') navigate({ name: 'session', id });
    });
  }, []);
  useEffect(() => {
    boot();
  }, []);
  useEffect(() => startFeatures(), []);
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = theme;
    root.style.fontSize = `${fontSize}px`;
  }, [theme, fontSize]);

  const toggle = (name: 'settings' | PageName) => navigate(route.name === name ? { name: 'home' } : { name });
  const page = findPage(route.name);
  return (
    <AppView {...state} onSettings={() => toggle('settings')} onPage={toggle}>
      {route.name === 'settings' ? (
        <WindowPage name="settings">
          <SettingsSections about={<AboutPanel name={state.name} version={state.version} liveEvent={state.liveEvent} />} />
        </WindowPage>
      ) : page?.place === 'window' ? (
        <WindowPage key={page.name} name={page.name}>
          <page.view />
        </WindowPage>
      ) : (
        <Workspace />
      )}
      {OVERLAYS.map((Overlay, i) => (
        <Overlay key={i} />
      ))}
    </AppView>
  );
}

/** A feature's title-bar items: its own, then the links to its pages. */
function HeaderItems({ feature, onPage }: { feature: Feature; onPage?: (name: PageName) => void }) {
  const Item: View | undefined = feature.header;
  return (
    <>
      {Item && <Item />}
      {feature.pages
        ?.filter((p) => p.headerLink !== undefined)
        .map((p) => (
          <button key={p.name} type="button" className="link-button" data-testid={`open-${p.name}`} onClick={() => onPage?.(p.name as PageName)}>
            {p.headerLink}
          </button>
        ))}
    </>
  );
}

export function AppView({ connected, name, version, loadError, onSettings, onPage, children }: AppViewProps) {
  return (
    <div className="app">
      <header className="app-header">
        <h1 data-testid="app-name">{name ?? '…'}</h1>
        <span data-testid="app-version" className="app-version">
          {version === null ? '版本 …' : `版本 ${version}`}
        </span>
        <span
          data-testid="ipc-status"
          data-state={connected ? 'connected' : 'disconnected'}
          className={connected ? 'ipc-status ipc-status--up' : 'ipc-status ipc-status--down'}
        >
          {connected ? '已连接' : '正在连接…'}
        </span>
        {(FEATURES as readonly Feature[]).map((f) => (
          <HeaderItems key={f.id} feature={f} onPage={onPage} />
        ))}
        <button type="button" className="icon-button" data-testid="open-settings" title="设置" aria-label="设置" onClick={onSettings}>
          ⚙
        </button>
      </header>
      {!connected && name !== null && (
        <p className="banner banner--warn" data-testid="ipc-lost">
          与本机服务的连接已断开，正在重连…
        </p>
      )}
      {loadError !== null && (
        <p data-testid="app-error" className="app-error" role="alert">
          {loadError}
        </p>
      )}
      {children}
    </div>
  );
}
