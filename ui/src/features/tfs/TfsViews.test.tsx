import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { TfsSettingsPanel, type TfsSettingsPanelProps } from './TfsSettings';
import { TfsPagePanel, type TfsPagePanelProps } from './TfsPage';
import { EMPTY_CONFIG } from './tfs';

const noop = async () => undefined;
const form: TfsSettingsPanelProps = {
  loaded: true,
  config: EMPTY_CONFIG,
  savedMask: '',
  projects: [],
  busy: null,
  test: null,
  error: null,
  notice: null,
  setServerUrl: () => undefined,
  setPat: () => undefined,
  focusPat: () => undefined,
  blurPat: () => undefined,
  testConnection: noop,
  fetchCollections: noop,
  selectCollection: noop,
  fetchProjects: noop,
  setDefaultProject: () => undefined,
  save: async () => true,
};

describe('TFS settings panel', () => {
  it('warns for plain http, shows the test result and marks collections', () => {
    const html = renderToStaticMarkup(
      <TfsSettingsPanel
        {...form}
        config={{
          ...EMPTY_CONFIG,
          serverUrl: 'http://tfs.corp:8080/tfs',
          status: 'connected',
          latency: 12,
          collections: [
            { name: 'Locked', accessible: false },
            { name: 'Main', accessible: true },
          ],
          selectedCollection: 'Main',
        }}
        test={{ success: true, latency: 12 }}
      />,
    );
    expect(html).toContain('连接未加密：PAT 会以明文发送到该服务器');
    expect(html).toContain('连接成功（12 ms）');
    expect(html).toContain('已连接');
    expect(html).toMatch(/data-name="Locked"[^>]*>Locked <span[^>]*>无权限/);
    expect(html).toMatch(/data-name="Main"[^>]*>Main <span[^>]*>可访问/);
    // Readable collections are offered first.
    expect(html.indexOf('<option value="Main"')).toBeLessThan(html.indexOf('<option value="Locked"'));
  });

  it('has no warning over https and shows a failed test', () => {
    const html = renderToStaticMarkup(
      <TfsSettingsPanel {...form} config={{ ...EMPTY_CONFIG, serverUrl: 'https://tfs.corp/tfs' }} test={{ success: false, latency: 1 }} />,
    );
    expect(html).not.toContain('连接未加密');
    expect(html).toContain('连接失败');
    expect(html).toContain('未验证');
  });
});

describe('TFS work item page', () => {
  const page: TfsPagePanelProps = {
    tab: 'mine',
    context: { collection: 'Main', project: null },
    items: null,
    busy: false,
    error: null,
    notice: null,
    wiql: '',
    idsText: '',
    shortcuts: [],
    shortcutName: '',
    setTab: () => undefined,
    setWiql: () => undefined,
    setIdsText: () => undefined,
    setShortcutName: () => undefined,
    runMine: noop,
    runBugs: noop,
    runWiql: noop,
    runIds: noop,
    loadShortcuts: noop,
    saveShortcut: noop,
    sendToChat: noop,
    openInBrowser: noop,
  };

  it('lists work items with their details and actions, or says there are none', () => {
    const html = renderToStaticMarkup(
      <TfsPagePanel
        {...page}
        items={[
          {
            id: 5,
            title: '修复登录',
            workItemType: 'Bug',
            state: 'Active',
            assignedTo: '张三',
            project: 'Web',
            collection: 'Main',
            url: null,
            descriptionSummary: '登录页报错',
            updatedAt: '2026-12-01T10:00:00Z',
          },
        ]}
      />,
    );
    for (const text of ['#5', '修复登录', 'Bug', 'Active', '指派给 张三', '项目 Web', '登录页报错', '发送到聊天', '在浏览器中打开', '项目：（未选择）'])
      expect(html).toContain(text);
    expect(renderToStaticMarkup(<TfsPagePanel {...page} items={[]} />)).toContain('没有找到工作项');
  });

  it('shows the shortcuts on the WIQL tab', () => {
    const html = renderToStaticMarkup(
      <TfsPagePanel {...page} tab="wiql" shortcuts={[{ id: 'a', name: '最近的', collection: null, project: null, wiql: 'w', sortOrder: 1 }]} />,
    );
    expect(html).toContain('保存为快捷查询');
    expect(html).toContain('最近的');
  });
});
