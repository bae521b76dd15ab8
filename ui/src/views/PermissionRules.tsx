// The permission-rules settings: allow everything, allow groups of tools, or allow one tool,
// optionally only for paths matching a pattern. What a rule matches is told beside the editor,
// as the native side applies it.
import { useState } from 'react';
import { SettingsRow } from './SettingsRow';
import { CATEGORIES, usePermissionRulesStore } from '../store/permissionRules';
import './permissions.css';

function syncText(at: number | null, error: string | null): string {
  if (error) return `同步失败：${error}`;
  if (at === null) return '尚未同步（启动 1 秒后同步）';
  return `已同步 · ${new Date(at).toLocaleTimeString('zh-CN', { hour12: false })}`;
}

export function PermissionRulesView() {
  const st = usePermissionRulesStore();
  const [tool, setTool] = useState('');
  const [pattern, setPattern] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const add = () => {
    const p = st.addRule({ toolName: tool, pattern });
    setProblem(p);
    if (!p) {
      setTool('');
      setPattern('');
    }
  };
  return (
    <section className="settings permission-rules" data-testid="permission-rules">
      <h2>权限规则</h2>
      <p className="settings-status" data-testid="permission-rules-sync" data-synced={st.syncedAt ?? ''}>
        {syncText(st.syncedAt, st.syncError)}
      </p>
      <SettingsRow label="允许所有工具请求">
        {(id) => (
            <input id={id} type="checkbox" data-testid="permission-global-allow" checked={st.globalAllow} onChange={(e) => st.setGlobalAllow(e.target.checked)} />
        )}
      </SettingsRow>
      {st.globalAllow && <p className="permission-warn">智能体的所有工具请求都会自动允许（提问除外）。</p>}
      <fieldset className="permission-categories">
        <legend>按类别允许</legend>
        {CATEGORIES.map((c) => (
          <SettingsRow
            key={c.id}
            label={
              <>
                {c.label} <code className="permission-tools">{c.tools.join('、')}</code>
              </>
            }
          >
            {(id) => (
              <input
                id={id}
                type="checkbox"
                data-testid={`permission-category-${c.id}`}
                checked={st.categories.includes(c.id)}
                onChange={(e) => st.setCategory(c.id, e.target.checked)}
              />
            )}
          </SettingsRow>
        ))}
      </fieldset>
      <div className="permission-rule-list">
        <h3>单条规则</h3>
        {st.rules.length === 0 ? (
          <p className="permission-hint">还没有规则。</p>
        ) : (
          <table className="permission-table" data-testid="permission-rule-table">
            <thead>
              <tr>
                <th>工具名</th>
                <th>路径模式</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {st.rules.map((r) => (
                <tr key={r.id} data-testid="permission-rule" data-tool={r.toolName}>
                  <td>
                    <code>{r.toolName}</code>
                  </td>
                  <td>{r.pattern ? <code>{r.pattern}</code> : <span className="permission-hint">任意</span>}</td>
                  <td>
                    <button type="button" className="link-button" data-testid="permission-rule-remove" onClick={() => st.removeRule(r.id)}>
                      删除
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <form
          className="permission-rule-form"
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
        >
          <input data-testid="permission-rule-tool" aria-label="工具名" placeholder="工具名，如 read、edit、bash、mcp__" value={tool} onChange={(e) => setTool(e.target.value)} />
          <input data-testid="permission-rule-pattern" aria-label="路径模式（可选）" placeholder="路径模式（可选），如 /home/me/project/*" value={pattern} onChange={(e) => setPattern(e.target.value)} />
          <button type="submit" className="button-primary" data-testid="permission-rule-add">
            添加规则
          </button>
        </form>
        {problem && (
          <p className="app-error" role="alert" data-testid="permission-rule-problem">
            {problem}
          </p>
        )}
      </div>
      <div className="permission-help" data-testid="permission-rules-help">
        <h3>规则如何匹配</h3>
        <ul>
          <li>规则只对工具请求生效；智能体的提问总是交给你回答。</li>
          <li>
            工具名与智能体的工具名（小写）逐字比较，例如 <code>read</code>、<code>edit</code>、<code>write</code>、<code>bash</code>；填写的工具名会转成小写。
            <code>mcp__</code> 匹配所有 MCP 工具。
          </li>
          <li>
            规则看智能体给出的工具名，从不看请求的标题（命令或任务说明可以以任何词开头）；只有 <code>bash</code> 规则会允许运行命令，
            <code>mcp__</code> 只允许确由 MCP 服务器提供的工具。请求没有工具名或与工具本身不一致时，规则不会生效，请求仍交给你。
          </li>
          <li>
            路径模式与请求中的完整文件路径比较，区分大小写：<code>*</code> 匹配任意多个字符（包括 <code>/</code>），<code>?</code> 匹配一个字符，其他字符按原样匹配。
          </li>
          <li>带路径模式的规则只允许绝对路径，且路径中不能含有 <code>.</code> 或 <code>..</code> 段；请求中没有文件路径时规则不生效。</li>
          <li>路径中的链接先解析：写出的路径和解析后的路径都要匹配，所以指向项目外的链接不算在项目内；无法解析的路径（例如所在文件夹不存在）仍交给你。</li>
          <li>自动允许时只选择“仅本次允许”的选项；没有这种选项的请求仍交给你。</li>
          <li>第一条匹配的规则生效；规则只保存在本窗口中，每次修改后立即同步。</li>
        </ul>
      </div>
    </section>
  );
}
