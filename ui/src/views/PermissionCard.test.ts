import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { toolIdentity } from './PermissionCard';

// What the installed agent sends, as recorded for the native tests.
const recording = (name: string) =>
  JSON.parse(readFileSync(new URL(`../../../tests/fixtures/installed-agent/tools/${name}.json`, import.meta.url), 'utf8')) as {
    updates: { update: Record<string, unknown> }[];
    permission: { toolCall: Record<string, unknown> } | null;
  };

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
});
