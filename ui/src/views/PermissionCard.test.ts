import { describe, expect, it } from 'vitest';
import { optionLabel, toolIdentity } from './PermissionCard';
import { toolRecording } from '../installedAgentFixture';
import type { PermissionOption } from '../store/permissions';

// What the installed agent sends, as recorded for the native tests and as the window receives it.
const recording = toolRecording;

describe('permission card', () => {
  it('names the tool the agent names, never the first word of the title', () => {
    const cases: { name: string; call: Record<string, unknown> | null; want: string | undefined }[] = [
      // The agent's own requests: a shell command, a file name or a URL as the title.
      { name: 'Bash', call: recording('Bash').permission!.toolCall, want: 'Bash' },
      { name: 'Write', call: recording('Write').permission!.toolCall, want: 'Write' },
      { name: 'WebFetch', call: recording('WebFetch').permission!.toolCall, want: 'WebFetch' },
      { name: 'the MCP tool', call: recording('mcp').permission!.toolCall, want: 'mcp__echo__echo' },
      { name: 'a tool call update', call: recording('Task').updates[0].update, want: 'Task' },
      { name: '_meta wins over name', call: { name: 'Read', _meta: { claudeCode: { toolName: 'Bash' } }, title: 'Read x' }, want: 'Bash' },
      { name: 'no identity', call: { title: 'Read /etc/hosts', kind: 'read' }, want: undefined },
      { name: 'an empty name', call: { name: '', title: 'Read x' }, want: undefined },
      { name: 'no tool call', call: null, want: undefined },
    ];
    for (const c of cases) expect(toolIdentity(c.call), c.name).toBe(c.want);
  });

  it('labels the options by their kind in the page\'s language, the agent\'s words only where two share a kind', () => {
    const labels = (options: PermissionOption[]) => options.map((o) => optionLabel(o, options));
    const plan: PermissionOption[] = [
      { optionId: 'exit-plan-auto', name: 'Yes, and use auto mode', kind: 'allow_always' },
      { optionId: 'exit-plan-bypass', name: 'Yes, and bypass permissions', kind: 'allow_always' },
      { optionId: 'exit-plan-default', name: 'Yes, manually approve edits', kind: 'allow_once' },
      { optionId: 'reject', name: 'No, keep planning', kind: 'reject_once' },
    ];
    const cases: { name: string; options: PermissionOption[]; want: string[] }[] = [
      // As the installed agent sends them.
      { name: 'Write', options: recording('Write').permission!.options, want: ['允许', '允许，同类不再询问', '拒绝'] },
      { name: 'Bash', options: recording('Bash').permission!.options, want: ['允许', '拒绝'] },
      { name: 'the MCP tool', options: recording('mcp').permission!.options, want: ['允许', '允许，同类不再询问', '拒绝'] },
      {
        name: 'leaving plan mode',
        options: plan,
        want: ['允许，同类不再询问（Yes, and use auto mode）', '允许，同类不再询问（Yes, and bypass permissions）', '允许', '拒绝'],
      },
      { name: 'reject always', options: [{ optionId: 'n', name: 'Never', kind: 'reject_always' }], want: ['拒绝，同类不再询问'] },
      { name: 'a kind of its own', options: [{ optionId: 'x', name: 'Maybe later', kind: 'defer' }], want: ['Maybe later'] },
    ];
    for (const c of cases) expect(labels(c.options), c.name).toEqual(c.want);
  });
});
