import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { AboutPanel, AppView, type AppViewProps } from './App';

const before: AppViewProps = {
  connected: false,
  name: null,
  version: null,
  loadError: null,
};

function render(state: Partial<AppViewProps>): string {
  return renderToStaticMarkup(<AppView {...before} {...state} />);
}

function byTestId(html: string, id: string): string {
  const m = new RegExp(`<[^>]*data-testid="${id}"[^>]*>([^<]*)<`).exec(html);
  if (!m) throw new Error(`no element ${id} in ${html}`);
  return m[0];
}

describe('AppView', () => {
  it('shows placeholders before the native side answers', () => {
    const html = render({});
    expect(byTestId(html, 'app-name')).toContain('>…<');
    expect(byTestId(html, 'app-version')).toContain('>版本 …<');
    expect(byTestId(html, 'ipc-status')).toContain('data-state="disconnected"');
    expect(html).not.toContain('data-testid="app-error"');
    // Not yet connected for the first time: no lost-link banner.
    expect(html).not.toContain('data-testid="ipc-lost"');
  });

  it('shows the name, version and connection', () => {
    const html = render({ connected: true, name: 'Corvane', version: '0.1.0' });
    expect(byTestId(html, 'app-name')).toContain('>Corvane<');
    expect(byTestId(html, 'app-version')).toContain('>版本 0.1.0<');
    expect(byTestId(html, 'ipc-status')).toMatch(/data-state="connected"[^>]*>已连接</);
  });

  it('shows the lost-link banner once a known native side went away', () => {
    const html = render({ connected: false, name: 'Corvane', version: '0.1.0' });
    expect(byTestId(html, 'ipc-lost')).toContain('与本机服务的连接已断开，正在重连…');
  });

  it('shows a start-up error text as received', () => {
    const html = render({ loadError: 'Command plugin:app|name not found' });
    expect(byTestId(html, 'app-error')).toContain('>Command plugin:app|name not found<');
  });
});

describe('AboutPanel', () => {
  it('shows a waiting state, then the received event', () => {
    const waiting = renderToStaticMarkup(<AboutPanel name="Corvane" version="0.1.0" liveEvent={null} />);
    expect(byTestId(waiting, 'live-event')).toContain('data-state="waiting"');
    const at = Date.UTC(2025, 0, 2, 3, 4, 5);
    const got = renderToStaticMarkup(<AboutPanel name="Corvane" version="0.1.0" liveEvent={{ at }} />);
    const live = byTestId(got, 'live-event');
    expect(live).toContain('data-state="received"');
    expect(live).toContain(`data-at="${at}"`);
    expect(live).toContain('事件已收到');
  });
});
