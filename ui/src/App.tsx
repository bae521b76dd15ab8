import { useEffect, type ReactNode } from 'react';
import { EndpointsView } from './Endpoints';
import { SettingsView } from './Settings';
import { useAppStore, type AppState } from './store/app';

function formatTime(at: number): string {
  return new Date(at).toLocaleTimeString('zh-CN', { hour12: false });
}

export type AppViewProps = Pick<AppState, 'connected' | 'name' | 'version' | 'loadError' | 'liveEvent'> & {
  children?: ReactNode;
};

export function App() {
  const state = useAppStore();
  const start = state.start;

  useEffect(() => start(), [start]);

  return (
    <AppView {...state}>
      <SettingsView />
      <EndpointsView />
    </AppView>
  );
}

export function AppView({ connected, name, version, loadError, liveEvent, children }: AppViewProps) {
  return (
    <main className="app">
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
      </header>
      <section className="app-body">
        <p
          data-testid="live-event"
          data-state={liveEvent ? 'received' : 'waiting'}
          data-at={liveEvent?.at}
        >
          {liveEvent ? `事件已收到 · ${formatTime(liveEvent.at)}` : '等待事件…'}
        </p>
        {loadError !== null && (
          <p data-testid="app-error" className="app-error" role="alert">
            {loadError}
          </p>
        )}
        {children}
      </section>
    </main>
  );
}
