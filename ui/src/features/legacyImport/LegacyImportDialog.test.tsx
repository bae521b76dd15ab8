// @vitest-environment jsdom
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it } from 'vitest';
import { useLegacyImportStore, type LegacyStatus } from './legacyImport';
import { LegacyImportDialogView, LegacyImportSettings } from './LegacyImportDialog';
import { act } from 'react';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { useTestRoot } from '../../test-root';

const initial = useLegacyImportStore.getState();
const status: LegacyStatus = {
  available: true,
  prompt: true,
  synced: false,
  sourceFingerprint: 'f',
  summary: { sessions: 4, messages: 9, projects: 0, mcpServers: 2, tfsConfigured: false, onlineDocuments: 1 },
  error: null,
};
const outcome = { imported: 0, merged: 0, skipped: 0, failed: 0 };

describe('the legacy import dialog', () => {
  afterEach(() => useLegacyImportStore.setState(initial, true));
  const render = () => renderToStaticMarkup(<LegacyImportDialogView {...useLegacyImportStore.getState()} />);

  it('is absent without an offer', () => {
    useLegacyImportStore.setState({ status: { ...status, prompt: false } });
    expect(render()).toBe('');
  });

  it('offers the counts, the TFS choice and the three buttons', () => {
    useLegacyImportStore.setState({ status });
    const html = render();
    for (const text of ['发现旧版 Corvane 数据', '可以导入：', '会话 4', '消息 9', 'MCP 服务器 2', 'TFS 设置 无', '在线文档 1', '用旧版 TFS 设置替换当前设置', '>导入<', '>暂不导入<', '>重新检查<'])
      expect(html).toContain(text);
  });

  it('shows the run, then the report table with its notes', () => {
    useLegacyImportStore.setState({ status, running: true });
    expect(render()).toContain('正在导入…');
    useLegacyImportStore.setState({
      running: false,
      report: {
        sessions: { ...outcome, imported: 4 },
        messages: { ...outcome, imported: 8, failed: 1 },
        projects: outcome,
        mcpServers: { ...outcome, imported: 2, skipped: 1 },
        tfs: outcome,
        onlineDocuments: outcome,
        sourceFingerprint: 'f',
        errors: ['Skipped message m9 because session is missing'],
      },
    });
    const html = render();
    expect(html).toContain('<th>导入</th><th>跳过</th><th>失败</th>');
    expect(html).toContain('<th scope="row">消息</th><td>8</td><td>0</td><td>1</td>');
    expect(html).toContain('已导入的 MCP 服务器默认关闭，请在扩展中心启用');
    // The report's line reads in Chinese; the text as it came is its details line.
    expect(html).toContain('已跳过一条消息：它所属的会话不存在（m9）<span class="notice-detail error-detail" data-testid="error-detail">Skipped message m9 because session is missing</span>');
  });

  it('shows a failure as given, with a retry', () => {
    useLegacyImportStore.setState({ status: { ...status, prompt: false }, error: 'No legacy Corvane data source found', failedAction: 'apply' });
    const html = render();
    expect(html).toContain('没有找到旧版 Corvane 的数据<span class="notice-detail error-detail" data-testid="error-detail">No legacy Corvane data source found</span>');
    expect(html).toContain('>重试<');
  });
});

describe('offering the older data again', () => {
  const ipc = useFakeIpc(() => useLegacyImportStore.setState(initial, true));
  const t = useTestRoot();

  it.each<[string, LegacyStatus, string | null]>([
    ['no older data', { ...status, available: false, prompt: false }, '没有找到可导入的旧版数据'],
    ['data already imported', { ...status, prompt: false, synced: true }, '旧版数据已导入或已跳过，没有需要再次提示的内容'],
    ['data to offer: the dialog opens instead', status, null],
  ])('%s', async (_name, after, note) => {
    t.render(<LegacyImportSettings />);
    act(() => t.host.querySelector<HTMLButtonElement>('[data-testid="legacy-import-reset"]')!.click());
    await act(async () => {
      await commandsOf(ipc).answer('legacy_sync_reset', { ok: true, result: after });
      await flush();
    });
    expect(t.host.querySelector('[data-testid="legacy-import-none"]')?.textContent ?? null).toBe(note);
  });
});
