// The extension center: the runtime reload button and the global reload status over the tabs of
// extension kinds (skills, plugins, MCP servers) and the marketplace. How far each running session got with a reload
// is shown in that session's own chat; the status here sums them up.
import { useEffect, useState } from 'react';
import { useExtensionsStore } from './extensions';
import { shownPlugins, shownSkills, useExtensionResourcesStore, type RuntimeReloadStatus } from './extensionResources';
import { McpPanel } from './McpPanel';
import { MarketplacePanel } from '../marketplace/MarketplacePanel';
import { ResourcePanel } from './ResourcePanel';
import { useMarketplaceStore } from '../marketplace/marketplace';
import { TfsMcpPanel } from '../tfs/TfsMcpPanel';
import { TFS_MCP_SERVER_ID, useTfsMcpStore } from '../tfs/tfsMcp';
import './extensions.css';

type Tab = 'skill' | 'plugin' | 'mcp' | 'market';
const TABS: [Tab, string][] = [
  ['skill', 'Skill'],
  ['plugin', '插件'],
  ['mcp', 'MCP 服务器'],
  ['market', '市场'],
];

export const DEGRADED_TEXT = '部分会话配置更新失败，请在对应会话重试';

/** The line that says where the running sessions are with the current extension set. */
export function reloadStatusText(status: RuntimeReloadStatus): string {
  switch (status.status) {
    case 'pending':
      return `运行中的会话等待重载（已应用第 ${status.appliedGeneration} 代，目标第 ${status.desiredGeneration} 代）`;
    case 'reloading':
      return `正在重载运行中的会话（目标第 ${status.desiredGeneration} 代）…`;
    case 'applied':
      return '运行中的会话已使用当前扩展配置';
    default:
      return DEGRADED_TEXT;
  }
}

export function ExtensionCenterView() {
  const store = useExtensionsStore();
  const resources = useExtensionResourcesStore();
  const { load } = store;
  const { load: loadResources, watch } = resources;
  useEffect(() => {
    void load();
    void loadResources();
    return watch();
  }, [load, loadResources, watch]);
  const [tab, setTab] = useState<Tab>('skill');
  const tfsMcp = useTfsMcpStore();
  const { load: loadTfsMcp, watch: watchTfsMcp } = tfsMcp;
  useEffect(() => {
    if (tab !== 'mcp') return;
    void loadTfsMcp();
    return watchTfsMcp();
  }, [tab, loadTfsMcp, watchTfsMcp]);
  const market = useMarketplaceStore();
  const loadMarket = market.load;
  useEffect(() => {
    if (tab === 'market') void loadMarket();
  }, [tab, loadMarket]);
  const reload = resources.reload;
  return (
    <section className="extension-center" data-testid="extension-center">
      <div className="extension-center-head">
        <h2>扩展中心</h2>
        <button
          type="button"
          className="button-primary"
          data-testid="extension-runtime-reload"
          disabled={store.reloading}
          onClick={() => void store.reloadRuntime().then(() => loadResources())}
        >
          {store.reloading ? '正在重载…' : '重载运行时'}
        </button>
      </div>
      <p className="permission-hint" data-testid="extension-reload-hint">
        {store.reloadRequested
          ? '已请求重载：运行中的会话会在当前任务结束后使用新的扩展配置，进度见各会话。'
          : '改动会在智能体会话下次启动时生效；运行中的会话会自动重载，也可以点击“重载运行时”再次应用。'}
      </p>
      {reload !== null && (
        <p
          className={reload.status === 'degraded' || reload.status === 'failed' ? 'notice' : 'permission-hint'}
          data-testid="extension-reload-status"
          data-status={reload.status}
          data-desired={reload.desiredGeneration}
          data-applied={reload.appliedGeneration}
        >
          <span>{reloadStatusText(reload)}</span>
          {reload.lastError !== null && <span className="notice-detail">{reload.lastError}</span>}
        </p>
      )}
      {resources.loadErrors.map((e) => (
        <p key={e} className="notice" role="status" data-testid="extension-load-error">
          {e}
        </p>
      ))}
      <div className="extension-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className="extension-tab"
            data-testid={`extension-tab-${id}`}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'market' && (
        <MarketplacePanel
          items={market.items}
          loaded={market.loaded}
          loading={market.loading}
          checking={market.checking}
          error={market.error}
          descriptions={market.descriptions}
          reload={() => void loadMarket()}
          checkUpdates={(kind) => void market.checkUpdates(kind)}
          acting={market.acting}
          outcomes={market.outcomes}
          act={(item, action) =>
            void market.act(item, action).then((done) => {
              // An installed MCP package appears in the MCP list, an installed skill in its tab.
              if (done?.changed) {
                void load();
                void loadResources();
              }
            })
          }
        />
      )}
      {(tab === 'skill' || tab === 'plugin') && (
        <ResourcePanel
          kind={tab}
          resources={tab === 'skill' ? shownSkills(resources) : shownPlugins(resources)}
          loaded={resources.loaded}
          busy={resources.busy}
          error={resources.error}
          notice={resources.notice}
          intents={resources.intents}
          {...(tab === 'skill' ? { query: resources.query, setQuery: resources.setQuery } : {})}
          setEnabled={(r, on) => void resources.setEnabled(r, on)}
          uninstall={(r) => void resources.uninstall(r)}
          install={(path) => resources.install(tab, path)}
          pick={(what) => void resources.pickAndInstall(tab, what)}
          noChooser={resources.noChooser}
          installFile={(file) => resources.installFile(tab, file)}
        />
      )}
      {tab === 'mcp' && (
        <TfsMcpPanel
          status={tfsMcp.status}
          progress={tfsMcp.progress}
          running={tfsMcp.running}
          error={tfsMcp.error}
          server={store.servers.find((s) => s.id === TFS_MCP_SERVER_ID)}
          busy={store.busy}
          // The package's servers join the list when it is registered.
          update={() => void tfsMcp.update().then(() => Promise.all([load(), loadResources()]))}
          remove={() => void tfsMcp.remove().then(() => Promise.all([load(), loadResources()]))}
          setEnabled={(id, on) => void store.setEnabled(id, on).then(() => loadResources())}
        />
      )}
      {tab === 'mcp' && (
        <McpPanel
          servers={store.servers}
          loaded={store.loaded}
          busy={store.busy}
          error={store.error}
          tests={store.tests}
          editor={store.editor}
          openEditor={store.openEditor}
          editEditor={store.editEditor}
          closeEditor={store.closeEditor}
          // A change of the MCP servers moves the reload status too.
          saveEditor={() => void store.saveEditor().then(() => loadResources())}
          setEnabled={(id, on) => void store.setEnabled(id, on).then(() => loadResources())}
          rename={store.rename}
          remove={(id) => void store.remove(id).then(() => loadResources())}
          test={(id) => void store.test(id)}
          confirmPlainHttp={(id, origin) => void store.confirmPlainHttp(id, origin).then(() => loadResources())}
        />
      )}
    </section>
  );
}
