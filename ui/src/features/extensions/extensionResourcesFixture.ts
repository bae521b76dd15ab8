// A registry row as the extension state lists it, for the tests of the store and the views.
import type { ExtensionResource } from './extensionResources';

export const unloaded = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null } as const;

export function resource(id: string, over: Partial<ExtensionResource> = {}): ExtensionResource {
  return {
    id,
    kind: 'skill',
    name: id,
    version: '1.0.0',
    description: null,
    tags: [],
    source: 'local',
    status: 'enabled',
    installedAt: null,
    updatedAt: null,
    validationErrors: [],
    lifecycleState: null,
    runtime: unloaded,
    dependencies: [],
    permissions: [],
    storagePathSummary: `/home/u/.corvane/.claude/skills/${id}`,
    ...over,
  };
}

