import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { historyNotice, RulesPanel, type RulesPanelProps } from './RulesSettings';
import type { RuleEntry } from '../store/rules';

const noop = () => undefined;
const rule = (name: string, over: Partial<RuleEntry> = {}): RuleEntry => ({
  name,
  path: `/home/u/.claude/rules/${name}`,
  scope: 'global',
  enabled: true,
  exists: true,
  modifiedAt: '2026-03-01T08:15:02+00:00',
  ...over,
});

const base: RulesPanelProps = {
  includeClaudeMd: true,
  includeAgentsMd: false,
  switchesBusy: false,
  saveSwitch: noop,
  projects: [],
  projectPath: null,
  selectProject: noop,
  lists: { global: [], project: [] },
  loaded: { global: true, project: false },
  busy: null,
  errors: { global: null, project: null },
  editor: null,
  historySessions: null,
  create: noop,
  remove: noop,
  setEnabled: noop,
  openEditor: noop,
  editText: noop,
  saveEditor: noop,
  closeEditor: noop,
};

const render = (over: Partial<RulesPanelProps>) => renderToStaticMarkup(<RulesPanel {...base} {...over} />);
const rowOf = (html: string, name: string) => new RegExp(`<li[^>]*data-name="${name.replace('.', '\\.')}"[^>]*>(.*?)</li>`).exec(html)?.[0] ?? '';

describe('RulesPanel', () => {
  it('shows the switches as stored and each rule with its state', () => {
    const html = render({
      includeClaudeMd: false,
      includeAgentsMd: true,
      lists: {
        global: [rule('a.md'), rule('off.md', { enabled: false }), rule('gone.md', { enabled: false, exists: false, modifiedAt: null })],
        project: [],
      },
    });
    expect(html).toContain('规则与记忆');
    expect(html).toMatch(/data-testid="rules-include-claude-md"(?![^>]*checked)[^>]*>/);
    expect(html).toMatch(/data-testid="rules-include-agents-md"[^>]*checked=""/);
    expect(rowOf(html, 'a.md')).toContain('已启用');
    expect(rowOf(html, 'a.md')).toMatch(/2026-03-0[12] \d\d:\d\d/);
    expect(rowOf(html, 'off.md')).toContain('已停用');
    expect(rowOf(html, 'off.md')).not.toMatch(/data-testid="rule-enabled"[^>]*checked/);
    // A disabled entry without a file can be switched on or deleted, not edited.
    expect(rowOf(html, 'gone.md')).toContain('文件不存在');
    expect(rowOf(html, 'gone.md')).not.toContain('rule-edit');
    expect(rowOf(html, 'gone.md')).toContain('rule-delete');
  });

  it('offers the project rules only once a project is chosen', () => {
    expect(render({})).toContain('还没有打开的项目');
    expect(render({})).not.toContain('data-testid="rules-project-create"');
    const html = render({
      projects: [{ path: '/p/app', name: 'app', lastOpenedAt: '', metadata: null, pinned: false, pinnedAt: null }],
      projectPath: '/p/app',
      loaded: { global: true, project: true },
      lists: { global: [], project: [rule('style.md', { scope: 'project', path: '/p/app/.claude/rules/style.md' })] },
    });
    expect(html).toContain('项目规则');
    expect(html).toContain('data-testid="rules-project-create"');
    expect(rowOf(html, 'style.md')).toContain('/p/app/.claude/rules/style.md');
  });

  it('says beside a switched-off project rule that conversations holding it still send it', () => {
    const project = {
      projects: [{ path: '/p/app', name: 'app', lastOpenedAt: '', metadata: null, pinned: false, pinnedAt: null }],
      projectPath: '/p/app',
      loaded: { global: true, project: true },
      lists: {
        global: [rule('g-off.md', { enabled: false })],
        project: [
          rule('off.md', { scope: 'project', enabled: false }),
          rule('on.md', { scope: 'project' }),
          rule('gone.md', { scope: 'project', enabled: false, exists: false, modifiedAt: null }),
        ],
      },
    };
    const html = render({ ...project, historySessions: 3 });
    expect(rowOf(html, 'off.md')).toContain(historyNotice(3));
    expect(historyNotice(3)).toContain('3 个会话');
    // Only where the agent loaded the file itself into a conversation that exists.
    for (const name of ['on.md', 'gone.md', 'g-off.md']) expect(rowOf(html, name)).not.toContain('rule-history-notice');
    for (const historySessions of [0, null]) expect(render({ ...project, historySessions })).not.toContain('rule-history-notice');
  });

  it('shows errors as sent, and holds the controls while a change is under way', () => {
    const html = render({ errors: { global: '规则 a.md 已存在', project: null }, busy: 'global', lists: { global: [rule('a.md')], project: [] } });
    expect(html).toMatch(/data-testid="rules-global-error"[^>]*>规则 a\.md 已存在</);
    expect(html).toMatch(/data-testid="rules-global-create" disabled=""/);
    expect(rowOf(html, 'a.md')).toMatch(/data-testid="rule-delete" disabled=""/);
  });

  it('shows the editor with the file, its unsaved state and its save error', () => {
    const editor = { entry: rule('a.md'), projectPath: null, text: 'new', stored: 'old', loading: false, saving: false, savedOnce: false, error: 'Write error: disk full' };
    const html = render({ editor });
    expect(html).toContain('编辑规则 a.md');
    expect(html).toContain('有未保存的修改');
    expect(html).toMatch(/data-testid="rule-editor-error"[^>]*>Write error: disk full</);
    expect(html).not.toMatch(/data-testid="rule-editor-save" disabled=""/);
    expect(render({ editor: { ...editor, text: 'old', error: null } })).toMatch(/data-testid="rule-editor-save" disabled=""/);
  });
});
