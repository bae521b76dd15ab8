// The extension center: the runtime reload button over the tabs of extension kinds. Only MCP
// servers have a tab so far. How far each running session got with a reload is shown in that
// session's own chat.
import { useEffect, useState } from 'react';
import { useExtensionsStore } from '../../store/extensions';
import { McpPanel } from './McpPanel';
import './extensions.css';

export function ExtensionCenterView() {
  const store = useExtensionsStore();
  const { load } = store;
  useEffect(() => {
    void load();
  }, [load]);
  const [tab] = useState<'mcp'>('mcp');
  return (
    <section className="extension-center" data-testid="extension-center">
      <div className="extension-center-head">
        <h2>扩展中心</h2>
        <button
          type="button"
          className="button-primary"
          data-testid="extension-runtime-reload"
          disabled={store.reloading}
          onClick={() => void store.reloadRuntime()}
        >
          {store.reloading ? '正在重载…' : '重载运行时'}
        </button>
      </div>
      <p className="permission-hint" data-testid="extension-reload-hint">
        {store.reloadRequested
          ? '已请求重载：运行中的会话会在当前任务结束后使用新的扩展配置，进度见各会话。'
          : '改动会在智能体会话下次启动时生效；运行中的会话会自动重载，也可以点击“重载运行时”再次应用。'}
      </p>
      <div className="extension-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'mcp'} className="extension-tab" data-testid="extension-tab-mcp">
          MCP 服务器
        </button>
      </div>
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
          saveEditor={() => void store.saveEditor()}
          setEnabled={(id, on) => void store.setEnabled(id, on)}
          rename={store.rename}
          remove={(id) => void store.remove(id)}
          test={(id) => void store.test(id)}
        />
      )}
    </section>
  );
}
