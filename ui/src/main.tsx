import { Component, StrictMode, type ErrorInfo, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { reportError } from './ipc';
import './styles.css';

window.addEventListener('error', (ev) => {
  reportError('window_error', ev.error ?? ev.message);
});
window.addEventListener('unhandledrejection', (ev) => {
  reportError('unhandled_rejection', ev.reason);
});

class RenderErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, _info: ErrorInfo) {
    reportError('react_render', error);
  }

  render() {
    if (this.state.failed) return <p className="app-error">界面出现错误，请重新加载。</p>;
    return this.props.children;
  }
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <RenderErrorBoundary>
        <App />
      </RenderErrorBoundary>
    </StrictMode>,
  );
}
