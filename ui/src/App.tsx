import { lazy, Suspense, useEffect, type ReactNode } from 'react';
import { useAppStore, type AppState } from './store/app';
import { useSettingsStore } from './store/settings';
import { useRuntimeStore } from './store/runtime';
import { boot } from './events/boot';
import { navigate, parseRoute, useRoute } from './router';
import { Sidebar } from './views/Sidebar';
import { ChatView } from './views/ChatView';
import { RuntimeOverlay } from './views/Overlay';
import { dialogShown, useLegacyImportStore } from './features/legacyImport/legacyImport';
import { PermissionNotices } from './views/PermissionDock';
import { AccountArea } from './features/account/AccountArea';
import { useAccountStore } from './features/account/account';
import { noteChat, sessionToReopen } from './store/lastChat';
import { useLumidexLive } from './features/lumidex/lumidexLive';

// The pages one opens now and then load on first use, so that the chat a person starts in is
// not held up by their code.
const ExtensionCenterView = lazy(() => import('./features/extensions/ExtensionCenter').then((m) => ({ default: m.ExtensionCenterView })));
const ExpertCenterView = lazy(() => import('./features/experts/ExpertCenter').then((m) => ({ default: m.ExpertCenterView })));
const TfsPageView = lazy(() => import('./features/tfs/TfsPage').then((m) => ({ default: m.TfsPageView })));
const DocumentsView = lazy(() => import('./features/documents/DocumentsView'));
const SettingsSections = lazy(() => import('./views/SettingsPage').then((m) => ({ default: m.SettingsSections })));
// Offered once, when an older installation's data is found.
const LegacyImportDialog = lazy(() => import('./features/legacyImport/LegacyImportDialog').then((m) => ({ default: m.LegacyImportDialog })));
// The about page's export is used now and then.
const DiagnosticsExport = lazy(() => import('./features/diagnostics/DiagnosticsExport').then((m) => ({ default: m.DiagnosticsExport })));
const LumidexView = lazy(() => import('./features/lumidex/LumidexView').then((m) => ({ default: m.LumidexView })));

function PageLoading() {
  return <p className="page-loading">正在加载…</p>;
}

function formatTime(at: number): string {
  return new Date(at).toLocaleTimeString('zh-CN', { hour12: false });
}

export type AppViewProps = Pick<AppState, 'connected' | 'name' | 'version' | 'loadError'> & {
  onSettings?: () => void;
  onExtensions?: () => void;
  onExperts?: () => void;
  children?: ReactNode;
};

function Workspace() {
  const route = useRoute();
  const sidecar = useRuntimeStore((r) => r.sidecar);
  const retrying = useRuntimeStore((r) => r.retrying);
  const retry = useRuntimeStore((r) => r.retrySidecar);
  const covered = sidecar !== null && sidecar.state !== 'ready';
  useLumidexLive();
  const openId = route.name === 'session' ? route.id : null;
  useEffect(() => {
    if (openId !== null) noteChat(openId);
  }, [openId]);
  let content: ReactNode;
  if (route.name === 'session') content = <ChatView key={route.id} sessionId={route.id} />;
  else if (route.name === 'tfs') content = <TfsPageView />;
  else if (route.name === 'documents') content = <DocumentsView />;
  else if (route.name === 'draft') content = <ChatView key={`draft:${route.projectPath}`} sessionId={null} draftProject={route.projectPath} />;
  else if (route.name === 'lumidex') content = <LumidexView />;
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
        <DiagnosticsExport />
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
  const legacyOffered = useLegacyImportStore(dialogShown);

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
  useEffect(() => useAccountStore.getState().start(), []);
  useEffect(() => {
    void useLegacyImportStore.getState().check();
  }, []);
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = theme;
    root.style.fontSize = `${fontSize}px`;
  }, [theme, fontSize]);

  return (
    <AppView
      {...state}
      onSettings={() => navigate(route.name === 'settings' ? { name: 'home' } : { name: 'settings' })}
      onExtensions={() => navigate(route.name === 'extensions' ? { name: 'home' } : { name: 'extensions' })}
      onExperts={() => navigate(route.name === 'experts' ? { name: 'home' } : { name: 'experts' })}
    >
      {route.name === 'experts' ? (
        <div className="settings-page" data-testid="experts-page">
          <button type="button" className="link-button" data-testid="experts-back" onClick={() => history.back()}>
            ← 返回
          </button>
          <Suspense fallback={<PageLoading />}>
            <ExpertCenterView />
          </Suspense>
        </div>
      ) : route.name === 'extensions' ? (
        <div className="settings-page" data-testid="extensions-page">
          <button type="button" className="link-button" data-testid="extensions-back" onClick={() => history.back()}>
            ← 返回
          </button>
          <Suspense fallback={<PageLoading />}>
            <ExtensionCenterView />
          </Suspense>
        </div>
      ) : route.name === 'settings' ? (
        <div className="settings-page" data-testid="settings-page">
          <button type="button" className="link-button" data-testid="settings-back" onClick={() => history.back()}>
            ← 返回
          </button>
          <Suspense fallback={<PageLoading />}>
            <SettingsSections about={<AboutPanel name={state.name} version={state.version} liveEvent={state.liveEvent} />} />
          </Suspense>
        </div>
      ) : (
        <Workspace />
      )}
      {legacyOffered && (
        <Suspense fallback={null}>
          <LegacyImportDialog />
        </Suspense>
      )}
    </AppView>
  );
}

export function AppView({ connected, name, version, loadError, onSettings, onExtensions, onExperts, children }: AppViewProps) {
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
        <AccountArea />
        <button type="button" className="link-button" data-testid="open-extensions" onClick={onExtensions}>
          扩展中心
        </button>
        <button type="button" className="link-button" data-testid="open-experts" onClick={onExperts}>
          专家
        </button>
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
