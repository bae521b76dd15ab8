import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { dialogShown, summaryLines, useLegacyImportStore, type LegacyReport, type LegacyStatus } from './legacyImport';

const initial = useLegacyImportStore.getState();

const offered: LegacyStatus = {
  available: true,
  prompt: true,
  synced: false,
  sourceFingerprint: '/old/chat.db:10:1',
  summary: { sessions: 2, messages: 5, projects: 1, mcpServers: 3, tfsConfigured: true, onlineDocuments: 0 },
  error: null,
};

const outcome = (imported: number) => ({ imported, merged: 0, skipped: 0, failed: 0 });
const report: LegacyReport = {
  sessions: outcome(2),
  messages: outcome(5),
  projects: outcome(1),
  mcpServers: outcome(3),
  tfs: outcome(1),
  onlineDocuments: outcome(0),
  sourceFingerprint: offered.sourceFingerprint,
  errors: [],
};

describe('legacy import store', () => {
  const ipc = useFakeIpc(() => useLegacyImportStore.setState(initial, true));
  const { frames, answer } = commandsOf(ipc);

  it('lists the six counts', () => {
    expect(summaryLines(offered.summary)).toEqual(['会话 2', '消息 5', '项目 1', 'MCP 服务器 3', 'TFS 设置 已找到', '在线文档 0']);
    expect(summaryLines({ ...offered.summary, tfsConfigured: false })[4]).toBe('TFS 设置 无');
  });

  it('imports with the TFS choice and keeps the report until closed', async () => {
    const s = useLegacyImportStore.getState();
    void s.check();
    await answer('legacy_sync_status', { ok: true, result: offered });
    expect(dialogShown(useLegacyImportStore.getState())).toBe(true);
    s.setReplaceTfs(true);
    void useLegacyImportStore.getState().apply();
    await flush();
    expect(useLegacyImportStore.getState().running).toBe(true);
    // A second press while it runs starts nothing.
    void useLegacyImportStore.getState().apply();
    await flush();
    expect(frames('legacy_sync_apply')).toHaveLength(1);
    expect(frames('legacy_sync_apply')[0].args).toEqual({ options: { replaceTfs: true } });
    await answer('legacy_sync_apply', { ok: true, result: report });
    const after = useLegacyImportStore.getState();
    expect(after.running).toBe(false);
    expect(after.report).toEqual(report);
    expect(dialogShown(after)).toBe(true);
    after.closeReport();
    expect(dialogShown(useLegacyImportStore.getState())).toBe(false);
  });

  it('shows a failure with a retry of the same command, and declines with the fingerprint', async () => {
    useLegacyImportStore.setState({ status: offered });
    void useLegacyImportStore.getState().apply();
    await answer('legacy_sync_apply', { ok: false, error: 'No legacy Corvane data source found' });
    let st = useLegacyImportStore.getState();
    expect(st.error).toBe('No legacy Corvane data source found');
    expect(dialogShown({ ...st, status: { ...offered, prompt: false } })).toBe(true);
    void st.retryFailed();
    await flush();
    expect(frames('legacy_sync_apply')).toHaveLength(2);
    await answer('legacy_sync_apply', { ok: false, error: 'disk I/O error' });

    void useLegacyImportStore.getState().skip();
    await answer('legacy_sync_skip', { ok: true, result: null });
    expect(frames('legacy_sync_skip')[0].args).toEqual({ source_fingerprint: offered.sourceFingerprint });
    st = useLegacyImportStore.getState();
    expect(st.error).toBeNull();
    expect(dialogShown(st)).toBe(false);

    // A reset from the settings asks again, and the offer comes back.
    void st.reset();
    await answer('legacy_sync_reset', { ok: true, result: offered });
    expect(dialogShown(useLegacyImportStore.getState())).toBe(true);
  });
});
