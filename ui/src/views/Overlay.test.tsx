import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { SidecarStatus } from '../chat/types';
import { RuntimeOverlay } from './Overlay';

const render = (status: SidecarStatus, retrying = false) =>
  renderToStaticMarkup(<RuntimeOverlay status={status} retrying={retrying} onRetry={() => undefined} />);

const MB = 1 << 20;

describe('the start-up overlay', () => {
  it.each([
    ['checking', { state: 'checking' }, ['正在检查智能体运行时…'], ['<progress', 'runtime-retry']],
    [
      'a sized download of the second of two packages',
      { state: 'downloading', currentPackage: 'claude', packageIndex: 2, totalPackages: 2, progress: 12.5, downloadedBytes: 60.5 * MB, totalBytes: 484 * MB, speed: 3 * MB },
      ['正在下载 claude（2/2）', '12.5% · 60.5 MB / 484.0 MB · 3.0 MB/s', '<progress max="100" value="12.5">', 'data-downloaded="63438848"', 'data-total="507510784"'],
      ['runtime-retry'],
    ],
    [
      'a download without a length',
      { state: 'downloading', currentPackage: 'node', packageIndex: 1, totalPackages: 1, progress: 0.0, downloadedBytes: 2048, totalBytes: 0, speed: 512 },
      ['正在下载 node<', '已下载 2 KB · 512 B/s', '<progress></progress>'],
      ['%', '（1/1）'],
    ],
    ['unpacking', { state: 'extracting', currentPackage: 'node' }, ['正在解压 node…', '<progress></progress>'], ['runtime-figures']],
    [
      'the lock held by another instance',
      { state: 'error', error: 'Lock timeout: another Corvane instance is downloading dependencies', errorCode: 'E006' },
      ['另一个 Corvane 正在下载运行时，请稍候', 'Lock timeout: another Corvane', 'role="alert"', '>重试</button>'],
      ['spinner', '<progress'],
    ],
    ['an unknown code', { state: 'error', error: 'x', errorCode: 'E999' }, ['智能体运行时准备失败'], []],
  ] as [string, SidecarStatus, string[], string[]][])('%s', (_name, status, shown, absent) => {
    const html = render(status);
    for (const text of shown) expect(html).toContain(text);
    for (const text of absent) expect(html).not.toContain(text);
  });

  it('holds its retry button while a retry runs', () => {
    expect(render({ state: 'error', error: 'x', errorCode: 'E001' }, true)).toMatch(/data-testid="runtime-retry" disabled="">正在重试…/);
  });
});
