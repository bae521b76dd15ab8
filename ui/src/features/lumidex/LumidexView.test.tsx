import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { LumidexPicker, LumidexTabs, type PickerProps } from './LumidexView';
import { CapabilityPanel } from './CapabilitySettings';

const noop = () => undefined;
const picker: PickerProps = {
  projects: [
    { projectId: 'p-1', projectName: '支付平台', projectCode: 'PAY', status: '' },
    { projectId: 'p-2', projectName: '数据中台', projectCode: 'DATA', status: '' },
  ],
  projectsLoading: false,
  projectsError: null,
  query: '',
  selectedProject: null,
  conversations: null,
  conversationsLoading: false,
  conversationsError: null,
  opening: false,
  onQuery: noop,
  onLoadProjects: noop,
  onSelectProject: noop,
  onOpenProject: noop,
  onOpenConversation: noop,
};

describe('LumidexPicker', () => {
  it('lists projects by name and code, filtered, and the picked project conversations', () => {
    const html = renderToStaticMarkup(
      <LumidexPicker
        {...picker}
        query="data"
        selectedProject="p-2"
        conversations={[
          { conversationId: 'c-1', initialMessagePreview: '排查支付超时' },
          { conversationId: 'c-2', initialMessagePreview: '' },
        ]}
      />,
    );
    expect(html).toContain('数据中台 (DATA)');
    expect(html).not.toContain('支付平台 (PAY)');
    expect(html).toContain('排查支付超时');
    expect(html).toContain('(空对话)');
  });

  it('shows the native side errors as sent', () => {
    const html = renderToStaticMarkup(<LumidexPicker {...picker} projects={null} projectsError="未登录" />);
    expect(html).toContain('未登录');
  });
});

describe('LumidexTabs', () => {
  it('loads the sign-on address first and the trace page once signed on; only the active frame shows', () => {
    const tabs = [
      { id: 1, title: '支付平台 (PAY)', signOnUrl: 'http://h/sso/?ssoToken=t1', target: null, arrived: true },
      { id: 2, title: '全景日志', signOnUrl: 'http://h/sso/?ssoToken=t2', target: 'http://h/trace?x=1', arrived: false },
      { id: 3, title: '全景日志', signOnUrl: 'http://h/sso/?ssoToken=t3', target: 'http://h/trace?x=2', arrived: true },
    ];
    const html = renderToStaticMarkup(<LumidexTabs tabs={tabs} activeTab={2} onSelect={noop} onClose={noop} onFrameLoad={noop} />);
    const frames = [...html.matchAll(/<iframe[^>]*>/g)].map((m) => m[0]);
    expect(frames).toHaveLength(3);
    expect(frames[0]).toContain('src="http://h/sso/?ssoToken=t1"');
    expect(frames[1]).toContain('src="http://h/sso/?ssoToken=t2"');
    expect(frames[2]).toContain('src="http://h/trace?x=2"');
    expect(frames[0]).toContain('hidden');
    expect(frames[1]).not.toContain('hidden');
    for (const f of frames) {
      expect(f).toContain('sandbox="');
      expect(f).not.toContain('allow-top-navigation');
    }
  });
});

describe('CapabilityPanel', () => {
  it('says whether the token is configured and shows the environment, address and project id', () => {
    const status = { tokenConfigured: true, projectId: 'p-1', endpointUrl: 'https://cap.test/mcp', environment: 'test' as const };
    const html = renderToStaticMarkup(<CapabilityPanel status={status} error={null} saving={false} onSave={noop} />);
    expect(html).toContain('Lumidex 能力服务');
    expect(html).toContain('已配置 ldec_ 凭证');
    expect(html).toContain('测试环境');
    expect(html).toContain('https://cap.test/mcp');
    expect(html).toContain('value="p-1"');
    const none = renderToStaticMarkup(
      <CapabilityPanel status={{ ...status, tokenConfigured: false }} error="X-Project-Id 不能为空" saving={false} onSave={noop} />,
    );
    expect(none).toContain('未配置凭证');
    expect(none).toContain('X-Project-Id 不能为空');
  });
});
