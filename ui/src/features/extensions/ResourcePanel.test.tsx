// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../test-root';
import { ResourcePanel, type ResourcePanelProps } from './ResourcePanel';
import { DEGRADED_TEXT, reloadStatusText } from './ExtensionCenter';
import { resource } from './extensionResourcesFixture';

function props(over: Partial<ResourcePanelProps> = {}): ResourcePanelProps {
  return {
    kind: 'skill',
    resources: [],
    loaded: true,
    busy: false,
    error: null,
    notice: null,
    intents: {},
    setEnabled: vi.fn(),
    uninstall: vi.fn(),
    install: vi.fn(async () => true),
    pick: vi.fn(),
    ...over,
  };
}

describe('ResourcePanel', () => {
  const t = useTestRoot();
  const row = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="resource-row"][data-id="${id}"]`);
  const within = (el: Element | null, testId: string) => el?.querySelector<HTMLElement>(`[data-testid="${testId}"]`) ?? null;
  const all = (el: Element | null, testId: string) => [...(el?.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`) ?? [])].map((e) => e.textContent);
  const click = (el: HTMLElement | null) => act(() => el?.click());
  const type = (el: HTMLElement | null, value: string) =>
    act(() => {
      const input = el as HTMLInputElement;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('shows each row with its status, runtime state, problems and the actions its source allows', () => {
    t.render(
      <ResourcePanel
        {...props({
          resources: [
            resource('pdf', { name: 'PDF 工具', description: '读取 PDF', tags: ['docs', 'pdf'], runtime: { state: 'active', reloadRequired: false, lastRuntimeAt: null, error: null } }),
            resource('core', { source: 'builtIn', status: 'disabled' }),
            resource('gone', { status: 'invalid', validationErrors: ['已安装资源路径不可用'] }),
            resource('moved', {
              status: 'reloadRequired',
              runtime: { state: 'reloadRequired', reloadRequired: true, lastRuntimeAt: null, error: { code: 'runtime_error', message: 'agent refused the skill' } },
            }),
          ],
          intents: { moved: false },
        })}
      />,
    );
    const pdf = row('pdf');
    expect(within(pdf, 'resource-name')?.textContent).toBe('PDF 工具');
    expect(within(pdf, 'resource-status')?.textContent).toBe('已启用');
    expect(within(pdf, 'resource-runtime')?.textContent).toBe('运行中');
    expect(within(pdf, 'resource-description')?.textContent).toBe('读取 PDF');
    expect(pdf?.textContent).toContain('docs · pdf');
    expect((within(pdf, 'resource-enabled') as HTMLInputElement).checked).toBe(true);
    expect(within(pdf, 'resource-uninstall')).not.toBeNull();

    expect((within(row('core'), 'resource-enabled') as HTMLInputElement).checked).toBe(false);
    expect(within(row('core'), 'resource-uninstall')).toBeNull();

    expect(within(row('gone'), 'resource-status')?.textContent).toBe('无效');
    expect(all(row('gone'), 'resource-problem')).toEqual(['已安装资源路径不可用']);

    const moved = row('moved');
    expect(moved?.dataset.reload).toBe('reloadRequired');
    expect(within(moved, 'resource-status')?.textContent).toBe('需要重载');
    expect((within(moved, 'resource-enabled') as HTMLInputElement).checked).toBe(false);
    expect(all(moved, 'resource-problem')).toEqual(['agent refused the skill']);
    expect(pdf?.dataset.reload).toBeUndefined();
  });

  it('uninstalls only after the confirmation and switches with the row and the new value', () => {
    const p = props({ resources: [resource('pdf')] });
    t.render(<ResourcePanel {...p} />);
    click(within(row('pdf'), 'resource-uninstall'));
    expect(p.uninstall).not.toHaveBeenCalled();
    click(within(row('pdf'), 'resource-uninstall-cancel'));
    expect(within(row('pdf'), 'resource-uninstall-confirm')).toBeNull();
    click(within(row('pdf'), 'resource-uninstall'));
    click(within(row('pdf'), 'resource-uninstall-confirm'));
    expect(p.uninstall).toHaveBeenCalledWith(p.resources[0]);
    click(within(row('pdf'), 'resource-enabled'));
    expect(p.setEnabled).toHaveBeenCalledWith(p.resources[0], false);
  });

  it('installs the typed path (the button says folder or archive), clears it once installed, and opens the choosers', async () => {
    let accept = false;
    const install = vi.fn(async () => accept);
    const p = props({ kind: 'plugin', install, resources: [resource('helper', { kind: 'plugin', lifecycleState: 'resolvingDependencies' })] });
    t.render(<ResourcePanel {...p} />);
    expect(within(row('helper'), 'resource-lifecycle')?.textContent).toBe('生命周期：正在解析依赖');
    const button = () => t.host.querySelector<HTMLButtonElement>('[data-testid="plugin-install"]')!;
    const field = () => t.host.querySelector<HTMLInputElement>('[data-testid="plugin-install-path"]')!;
    expect(button().disabled).toBe(true);
    type(field(), '/src/helper.tar.gz');
    expect(button().textContent).toBe('从压缩包安装');
    await act(async () => button().click());
    expect(install).toHaveBeenLastCalledWith('/src/helper.tar.gz');
    expect(field().value).toBe('/src/helper.tar.gz');
    accept = true;
    type(field(), '/src/helper');
    expect(button().textContent).toBe('从文件夹安装');
    await act(async () => button().click());
    expect(field().value).toBe('');
    click(t.host.querySelector('[data-testid="plugin-pick-folder"]'));
    click(t.host.querySelector('[data-testid="plugin-pick-archive"]'));
    expect(p.pick).toHaveBeenNthCalledWith(1, 'folder');
    expect(p.pick).toHaveBeenNthCalledWith(2, 'archive');
    // The plugins tab has no search.
    expect(t.host.querySelector('[data-testid="skill-search"]')).toBeNull();
  });

  it('searches as typed and says when nothing matched; shows the notice and the refusal', () => {
    const setQuery = vi.fn();
    t.render(<ResourcePanel {...props({ query: 'zzz', setQuery, notice: '已安装 Skill PDF 工具', error: 'Skill manifest version is required' })} />);
    expect(t.host.querySelector('[data-testid="skill-empty"]')?.textContent).toBe('没有匹配的 Skill。');
    type(t.host.querySelector('[data-testid="skill-search"]'), 'pdf');
    expect(setQuery).toHaveBeenCalledWith('pdf');
    expect(t.host.querySelector('[data-testid="skill-notice"]')?.textContent).toBe('已安装 Skill PDF 工具');
    expect(t.host.querySelector('[data-testid="skill-error"]')?.textContent).toBe('Skill manifest version is required');
    t.render(<ResourcePanel {...props({ loaded: false })} />);
    expect(t.host.querySelector('[data-testid="skill-empty"]')?.textContent).toBe('正在读取 Skill…');
  });
});

describe('reload status line', () => {
  it.each([
    [{ status: 'pending', desiredGeneration: 4, appliedGeneration: 3 }, '运行中的会话等待重载（已应用第 3 代，目标第 4 代）'],
    [{ status: 'reloading', desiredGeneration: 4, appliedGeneration: 3 }, '正在重载运行中的会话（目标第 4 代）…'],
    [{ status: 'applied', desiredGeneration: 4, appliedGeneration: 4 }, '运行中的会话已使用当前扩展配置'],
    [{ status: 'degraded', desiredGeneration: 4, appliedGeneration: 3 }, DEGRADED_TEXT],
    [{ status: 'failed', desiredGeneration: 4, appliedGeneration: 3 }, DEGRADED_TEXT],
  ] as const)('%j reads %s', (status, text) => {
    expect(reloadStatusText({ ...status, lastError: null })).toBe(text);
  });
});
