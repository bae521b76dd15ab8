// The installed agent's recorded tool calls (tests/fixtures/installed-agent/tools) as the window
// receives them. The agent names only a permission request's call id, title and input, and the
// native side completes it from the call's earlier reports (its `name`, `kind` and the
// `claudeCode` keys that say which tool it is) before it reaches the window; tests read the
// recordings the same way.
import { readFileSync } from 'node:fs';
import type { PermissionOption } from './store/permissions';

type Fields = Record<string, unknown>;

export interface ToolRecording {
  updates: { update: Fields }[];
  permission: { toolCall: Fields; options: PermissionOption[] } | null;
}

const IDENTITY_KEYS = ['toolName', 'parentToolUseId', 'mcpServer'];

const claudeCode = (fields: Fields): Fields => ((fields._meta as Fields | undefined)?.claudeCode as Fields | undefined) ?? {};

export function toolRecording(name: string): ToolRecording {
  const file = new URL(`../../tests/fixtures/installed-agent/tools/${name}.json`, import.meta.url);
  const recording = JSON.parse(readFileSync(file, 'utf8')) as ToolRecording;
  if (!recording.permission) return recording;
  const call = { ...recording.permission.toolCall };
  const known: Fields = {};
  const held: Fields = {};
  for (const { update } of recording.updates) {
    if (update.toolCallId !== call.toolCallId) continue;
    for (const key of ['name', 'kind']) if (update[key] !== undefined) known[key] = update[key];
    const cc = claudeCode(update);
    for (const key of IDENTITY_KEYS) if (cc[key] !== undefined) held[key] = cc[key];
  }
  for (const key of ['name', 'kind']) if (call[key] === undefined && known[key] !== undefined) call[key] = known[key];
  const own = claudeCode(call);
  const merged = { ...held, ...own };
  if (Object.keys(merged).length > 0) call._meta = { ...((call._meta as Fields | undefined) ?? {}), claudeCode: merged };
  return { ...recording, permission: { ...recording.permission, toolCall: call } };
}
