import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { DiagnosticsExportPanel, runDiagnosticsExport, type ExportState } from './DiagnosticsExport';

const noop = () => undefined;
const render = (state: ExportState) => renderToStaticMarkup(<DiagnosticsExportPanel state={state} onExport={noop} />);

describe('DiagnosticsExportPanel', () => {
  it('offers the action, then shows it busy and disabled', () => {
    const idle = render({ kind: 'idle' });
    expect(idle).toContain('导出诊断包');
    expect(idle).not.toContain('disabled');
    const busy = render({ kind: 'busy' });
    expect(busy).toMatch(/<button[^>]*disabled=""/);
    expect(busy).toContain('正在导出诊断包…');
  });

  it('shows the saved path and every warning in the order given', () => {
    const html = render({
      kind: 'done',
      result: { zipPath: '/home/u/Downloads/Corvane Diagnostics/a.zip', fileCount: 11, sizeBytes: 9, warnings: ['第一', '第二', '第三'] },
    });
    expect(html).toContain('诊断包已保存：/home/u/Downloads/Corvane Diagnostics/a.zip');
    expect(html).toContain('<li>第一</li><li>第二</li><li>第三</li>');
    expect(html).not.toContain('正在导出');
  });

  it('shows an error unchanged', () => {
    const text = '无法确定诊断包保存位置：下载目录和应用数据目录均不可用，请检查用户目录配置。';
    expect(render({ kind: 'failed', error: text })).toContain(`>${text}</p>`);
  });
});

describe('runDiagnosticsExport', () => {
  it('calls the export command and passes its answer or its error text on', async () => {
    const result = { zipPath: '/x.zip', fileCount: 11, sizeBytes: 1, warnings: ['w'] };
    const calls: string[] = [];
    expect(await runDiagnosticsExport(async (cmd) => (calls.push(cmd), result))).toEqual({ kind: 'done', result });
    expect(calls).toEqual(['export_diagnostics']);
    expect(await runDiagnosticsExport(() => Promise.reject('诊断导出任务失败: boom'))).toEqual({
      kind: 'failed',
      error: '诊断导出任务失败: boom',
    });
  });
});
