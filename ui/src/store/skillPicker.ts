// The composer's skill picker: the project's own skills merged with the installed ones, for the
// word after "/". The list is read again each time the picker opens and whenever the native side
// says the skills of the shown project changed; only the reply to the latest read counts.
// A session bound to an expert offers only the skills that expert chose (its send refuses any
// other "/" name), read from the expert catalogue that its editor picks them from.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import type { ExtensionStateView } from '../features/extensions/extensionResources';

export const PROJECT_SKILLS_CHANGED = 'project-skills://changed';

export interface ProjectSkill {
  name: string;
  description: string;
  relativePath: string;
}

export interface PickerSkill {
  name: string;
  description: string;
  source: 'project' | 'installed';
}

/**
 * The installed, enabled skills of the extension registry, as the extension state lists them
 * (the native side refreshes the registry from disk first). A skill waiting for a reload is left
 * out until the sessions have it, as the drop of a SKILL.md counts only enabled skills.
 */
export async function installedSkills(): Promise<PickerSkill[]> {
  const view = await invoke<Pick<ExtensionStateView, 'resources'>>('extension_state', {});
  return view.resources
    .filter((r) => r.kind === 'skill' && r.status === 'enabled')
    .map((r) => ({ name: r.name, description: r.description ?? '', source: 'installed' as const }));
}

/**
 * One entry per name (letter case aside): the project's version of a name shadows an installed
 * one, as a dropped SKILL.md is recognised as the project's skill first. Ordered by name.
 */
export function mergeSkills(project: readonly ProjectSkill[], installed: readonly PickerSkill[]): PickerSkill[] {
  const byName = new Map<string, PickerSkill>();
  for (const s of project) {
    const key = s.name.toLowerCase();
    if (!byName.has(key)) byName.set(key, { name: s.name, description: s.description, source: 'project' });
  }
  for (const s of installed) {
    const key = s.name.toLowerCase();
    if (!byName.has(key)) byName.set(key, s);
  }
  return [...byName.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, s]) => s);
}

/** The skills for what was typed after "/": names that start with it, then names that hold it, then descriptions that do. */
export function matchingSkills(skills: readonly PickerSkill[], query: string): PickerSkill[] {
  const q = query.toLowerCase();
  const rank = (s: PickerSkill) => {
    const name = s.name.toLowerCase();
    return name.startsWith(q) ? 0 : name.includes(q) ? 1 : s.description.toLowerCase().includes(q) ? 2 : 3;
  };
  // The sort is stable: within a rank the skills keep their order by name.
  return skills.map((s) => ({ s, r: rank(s) })).filter((x) => x.r < 3).sort((a, b) => a.r - b.r).map((x) => x.s);
}

interface CatalogSkill {
  id: string;
  name: string;
  description: string;
}

const PROJECT_SKILL_PREFIX = 'project:';
const PROJECT_SKILL_DESCRIPTION = '项目 Skill · ';

/**
 * The catalogue's skills that an expert chose (`skillIds`), one per name, ordered by name. A
 * chosen id the catalogue no longer has is left out: its send is refused natively anyway.
 */
export function chosenSkills(catalog: readonly CatalogSkill[], skillIds: readonly string[]): PickerSkill[] {
  const chosen = new Set(skillIds);
  const byName = new Map<string, PickerSkill>();
  for (const s of catalog) {
    if (!chosen.has(s.id) || byName.has(s.name)) continue;
    const project = s.id.startsWith(PROJECT_SKILL_PREFIX);
    const description = project && s.description.startsWith(PROJECT_SKILL_DESCRIPTION) ? s.description.slice(PROJECT_SKILL_DESCRIPTION.length) : s.description;
    byName.set(s.name, { name: s.name, description, source: project ? 'project' : 'installed' });
  }
  return [...byName.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, s]) => s);
}

/** What one list of the picker is for: a project, and the expert's chosen skills when one is bound. */
export function pickerScope(root: string, expertSkillIds: readonly string[] | null | undefined): string {
  return expertSkillIds ? `${root}\n${JSON.stringify(expertSkillIds)}` : root;
}

/** A project key as the native side writes it: no "//?/" or "unc/" prefix, no trailing "/"; a backslash is part of a name. */
export function projectKeyOf(path: string): string {
  let s = path;
  if (s.startsWith('//?/')) s = s.slice(4);
  if (s.slice(0, 4).toLowerCase() === 'unc/') s = `//${s.slice(4)}`;
  while (s.length > 1 && s.endsWith('/')) s = s.slice(0, -1);
  return s;
}

export interface SkillPickerState {
  root: string | null;
  /** `pickerScope` of the list shown. */
  scope: string | null;
  skills: PickerSkill[];
  loading: boolean;
  error: string | null;
  /** Reads the list for `root`, only `expertSkillIds` when a bound expert chose them. */
  load: (root: string, expertSkillIds?: readonly string[] | null) => Promise<void>;
  /** Reads the list again when the event names the project the list is for. */
  changed: (payload: unknown) => void;
}

let seq = 0;
// The expert's skills of the latest read, so the store's own re-read keeps to them.
let lastExpertSkillIds: readonly string[] | null = null;

export const useSkillPickerStore = create<SkillPickerState>((set, get) => ({
  root: null,
  scope: null,
  skills: [],
  loading: false,
  error: null,
  load: async (root, expertSkillIds = null) => {
    const n = ++seq;
    lastExpertSkillIds = expertSkillIds;
    const scope = pickerScope(root, expertSkillIds);
    // Another project's (or expert's) skills never show, not even while these are on their way.
    set((s) => (s.scope === scope ? { loading: true } : { root, scope, skills: [], error: null, loading: true }));
    try {
      let skills: PickerSkill[];
      if (expertSkillIds) {
        const catalog = await invoke<{ skills: CatalogSkill[] }>('expert_catalog', { project_path: root });
        skills = chosenSkills(catalog.skills ?? [], expertSkillIds);
      } else {
        const [project, installed] = await Promise.all([
          invoke<ProjectSkill[]>('project_skill_list', { project_root: root }),
          installedSkills(),
        ]);
        skills = mergeSkills(project, installed);
      }
      if (n !== seq) return;
      set({ skills, loading: false, error: null });
    } catch (e) {
      if (n !== seq) return;
      set({ skills: [], loading: false, error: shownError(e) });
    }
  },
  changed: (payload) => {
    const root = get().root;
    const key = (payload as { projectKey?: unknown } | null)?.projectKey;
    if (root === null || typeof key !== 'string' || projectKeyOf(key) !== projectKeyOf(root)) return;
    void get().load(root, lastExpertSkillIds);
  },
}));
