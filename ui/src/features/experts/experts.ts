// Experts: saved agent profiles (a role, rules, the skills, MCP servers and built-in tools the
// agent may use, perhaps a fixed endpoint and model), global or of one project; the expert
// centre's list and editor, the catalogue its pickers offer, and the expert a session is bound
// to. The native side validates everything and its refusal texts are shown as they come: the
// window adds no rule of its own, so it can never disagree with the check that counts.
// A binding change restarts the session's agent natively; the restart shows through the
// session's existing phase and reload events, so nothing here polls.
import { create } from 'zustand';
import { shownError } from '../../chat/errors';
import type { Session } from '../../chat/types';
import { invoke } from '../../ipc';
import { bindImport, catalogKey, TEAM_TEXTS, useExpertTeamsStore, type TeamImportResult, type TeamPreview } from './expertTeams';
import { useSessionsStore } from '../../store/sessions';

export interface ExpertResourceSnapshot {
  id: string;
  version: string;
  digest: string;
}

export interface ExpertProfile {
  /** Empty for an expert not saved yet; the native side then assigns one. */
  id: string;
  /** Empty for a global expert, else the project directory it belongs to. */
  projectPath: string;
  name: string;
  group?: string;
  role: string;
  skillIds: string[];
  mcpIds: string[];
  builtinTools: string[];
  rules: string;
  endpointId: string | null;
  modelId: string | null;
  /** An imported team; kept as it came, the editor does not change it. */
  team?: unknown;
  resourceSnapshot?: ExpertResourceSnapshot;
}

export interface ExpertCatalogItem {
  id: string;
  name: string;
  description: string;
}

export interface ExpertCatalog {
  skills: ExpertCatalogItem[];
  mcps: ExpertCatalogItem[];
}

export interface SessionExpertBinding {
  expert: ExpertProfile | null;
  endpointId: string | null;
  modelId: string;
}

/** The optional built-in agent tools an expert may enable, in the order they are offered. */
export const BUILTIN_TOOLS = ['CronList', 'CronCreate', 'CronDelete', 'EnterWorktree', 'ExitWorktree', 'ScheduleWakeup'] as const;

export const BUILTIN_TOOL_TEXTS: Record<(typeof BUILTIN_TOOLS)[number], string> = {
  CronList: '查看定时任务',
  CronCreate: '创建定时任务',
  CronDelete: '删除定时任务',
  EnterWorktree: '进入工作树',
  ExitWorktree: '退出工作树',
  ScheduleWakeup: '定时唤醒',
};

/** A profile the editor starts a new expert from: global, or of `projectPath`. */
export function blankProfile(projectPath: string): ExpertProfile {
  return { id: '', projectPath, name: '', role: '', skillIds: [], mcpIds: [], builtinTools: [], rules: '', endpointId: null, modelId: null };
}

/** `list` with `id` added at its end, or taken out when it is there: the user's order is kept. */
export function toggled(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

/**
 * The profile as sent to `expert_save`: the keys the record has, an empty group left out.
 * Texts go as typed; the native side trims the group and checks the rest.
 */
export function profileToSave(p: ExpertProfile): ExpertProfile {
  const out: ExpertProfile = {
    id: p.id,
    projectPath: p.projectPath,
    name: p.name,
    role: p.role,
    skillIds: [...p.skillIds],
    mcpIds: [...p.mcpIds],
    builtinTools: [...p.builtinTools],
    rules: p.rules,
    endpointId: p.endpointId,
    modelId: p.modelId,
  };
  if (p.group !== undefined && p.group !== '') out.group = p.group;
  if (p.team !== undefined && p.team !== null) out.team = p.team;
  if (p.resourceSnapshot) out.resourceSnapshot = p.resourceSnapshot;
  return out;
}

/** The experts in the order the native side keeps them, grouped by their group in first-seen order. */
export function groupedExperts(list: readonly ExpertProfile[]): { group: string; experts: ExpertProfile[] }[] {
  const groups: { group: string; experts: ExpertProfile[] }[] = [];
  for (const e of list) {
    const g = e.group ?? '';
    const at = groups.find((x) => x.group === g);
    if (at) at.experts.push(e);
    else groups.push({ group: g, experts: [e] });
  }
  return groups;
}

/** The editor: the profile being edited (a copy), and what its save said. */
export interface ExpertEditor {
  profile: ExpertProfile;
  /** The profile as it was opened; null for a new expert. */
  original: ExpertProfile | null;
  saving: boolean;
  error: string | null;
  /** A team folder previewed and drafted from, bound to its snapshot when the draft is saved. */
  pendingImport?: TeamPreview;
}

export interface ExpertsState {
  /** The project whose experts are listed with the global ones; "" lists the global ones only; null before the first choice. */
  projectPath: string | null;
  list: ExpertProfile[];
  loaded: boolean;
  error: string | null;
  /** The offer of the editor's pickers, for the project it was read for. */
  catalog: ExpertCatalog | null;
  catalogFor: string | null;
  catalogError: string | null;
  editor: ExpertEditor | null;
  /** A delete under way: one at a time. */
  busy: boolean;
  selectProject: (projectPath: string) => Promise<void>;
  load: () => Promise<void>;
  loadCatalog: (projectPath: string) => Promise<void>;
  openEditor: (profile: ExpertProfile | null) => void;
  editProfile: (patch: Partial<ExpertProfile>) => void;
  closeEditor: () => void;
  /** Opens a draft from a team preview; the refusal text while another draft or a save is open. */
  openTeamDraft: (profile: ExpertProfile, preview: TeamPreview) => string | null;
  save: () => Promise<boolean>;
  remove: (id: string) => Promise<boolean>;
  /** A new session in `projectPath` bound to the expert from its start: the session, or the refusal. */
  startSession: (expertId: string, projectPath: string, title?: string) => Promise<Started>;

  /** Per session: its binding as last read, a change under way, the last failure. */
  bindings: Record<string, SessionExpertBinding | undefined>;
  changing: Record<string, boolean>;
  bindingError: Record<string, string | undefined>;
  /** Sessions whose binding could not be read (a damaged one): the menu offers a plain session. */
  bindingUnreadable: Record<string, boolean | undefined>;
  /** The experts a project's sessions may be bound to (its own and the global ones), by project. */
  offered: Record<string, ExpertProfile[] | undefined>;
  offerError: Record<string, string | undefined>;
  /** The expert a new conversation of a project will start with; absent = none. */
  draftChoice: Record<string, ExpertProfile | undefined>;
  loadBinding: (sessionId: string) => Promise<void>;
  setExpert: (sessionId: string, expertId: string | null) => Promise<boolean>;
  loadOffered: (projectPath: string) => Promise<void>;
  chooseForDraft: (projectPath: string, expert: ExpertProfile | null) => void;
  clearBindingError: (sessionId: string) => void;
}

export type Started = { ok: true; value: Session } | { ok: false; error: string };

const put = <T>(rec: Record<string, T>, key: string, value: T): Record<string, T> => ({ ...rec, [key]: value });

// Answers that come back after the user moved on (another project listed, a newer read of the
// same session) are dropped: only the latest request of each key counts.
let listTicket = 0;
let catalogTicket = 0;
const bindingTickets = new Map<string, number>();
const offerTickets = new Map<string, number>();

export const useExpertsStore = create<ExpertsState>()((set, get) => ({
  projectPath: null,
  list: [],
  loaded: false,
  error: null,
  catalog: null,
  catalogFor: null,
  catalogError: null,
  editor: null,
  busy: false,
  bindings: {},
  changing: {},
  bindingError: {},
  bindingUnreadable: {},
  offered: {},
  offerError: {},
  draftChoice: {},

  selectProject: async (projectPath) => {
    if (projectPath === get().projectPath && get().loaded) return;
    set({ projectPath, loaded: false, list: [], error: null });
    await get().load();
  },

  load: async () => {
    const ticket = ++listTicket;
    const projectPath = get().projectPath ?? '';
    try {
      const list = await invoke<ExpertProfile[]>('expert_list', { project_path: projectPath });
      if (ticket !== listTicket) return;
      set({ list: Array.isArray(list) ? list : [], loaded: true, error: null });
    } catch (e) {
      if (ticket !== listTicket) return;
      // A list that cannot be read shows nothing rather than a part of it.
      set({ list: [], loaded: true, error: shownError(e) });
    }
  },

  loadCatalog: async (projectPath) => {
    const ticket = ++catalogTicket;
    set((st) => (st.catalogFor === projectPath ? { catalogError: null } : { catalog: null, catalogFor: projectPath, catalogError: null }));
    try {
      const catalog = await invoke<ExpertCatalog>('expert_catalog', { project_path: projectPath });
      if (ticket !== catalogTicket) return;
      set({ catalog: { skills: catalog?.skills ?? [], mcps: catalog?.mcps ?? [] }, catalogFor: projectPath });
    } catch (e) {
      if (ticket !== catalogTicket) return;
      set({ catalog: null, catalogError: shownError(e) });
    }
  },

  openEditor: (profile) => {
    const start = profile ? { ...profile, skillIds: [...profile.skillIds], mcpIds: [...profile.mcpIds], builtinTools: [...(profile.builtinTools ?? [])] } : blankProfile(get().projectPath ?? '');
    set({ editor: { profile: start, original: profile, saving: false, error: null } });
    // A project expert is offered its project's skills too; a global one, which may not use
    // them, only the installed ones.
    void get().loadCatalog(start.projectPath);
  },

  editProfile: (patch) => {
    const editor = get().editor;
    if (!editor || editor.saving) return;
    const profile = { ...editor.profile, ...patch };
    set({ editor: { ...editor, profile, error: null } });
    if (patch.projectPath !== undefined && patch.projectPath !== editor.profile.projectPath) void get().loadCatalog(profile.projectPath);
  },

  closeEditor: () => {
    if (get().editor?.saving) return;
    set({ editor: null });
  },

  openTeamDraft: (profile, preview) => {
    if (get().editor) return TEAM_TEXTS.busy;
    set({ editor: { profile, original: null, saving: false, error: null, pendingImport: preview } });
    void get().loadCatalog(profile.projectPath);
    return null;
  },

  save: async () => {
    const editor = get().editor;
    if (!editor || editor.saving) return false;
    const refuse = (error: string) => {
      const now = get().editor;
      if (now) set({ editor: { ...now, saving: false, error } });
      return false;
    };
    // A saved team is saved only against a catalogue that opened: its materials are proven there.
    const snap = editor.profile.resourceSnapshot;
    if (!editor.pendingImport && snap && editor.profile.team) {
      const cat = useExpertTeamsStore.getState().catalogs[catalogKey(snap)];
      if (!cat || cat.status === 'loading') return refuse(TEAM_TEXTS.catalogPending);
      if (cat.status === 'failed') return refuse(`${TEAM_TEXTS.catalogFailed}${cat.error}`);
    }
    set({ editor: { ...editor, saving: true, error: null } });
    let profile = editor.profile;
    if (editor.pendingImport) {
      let result: TeamImportResult;
      try {
        result = await invoke<TeamImportResult>('expert_team_import', {
          source_path: editor.pendingImport.sourcePath,
          expected_digest: editor.pendingImport.digest,
        });
      } catch (e) {
        return refuse(shownError(e));
      }
      const bound = bindImport(profile, editor.pendingImport, result);
      if (!bound.ok) return refuse(bound.error);
      profile = bound.profile;
    }
    try {
      await invoke<ExpertProfile>('expert_save', { profile: profileToSave(profile) });
    } catch (e) {
      // The form stays open with what was typed, the refusal under it.
      const now = get().editor;
      if (now) set({ editor: { ...now, saving: false, error: shownError(e) } });
      return false;
    }
    set({ editor: null });
    await get().load();
    // Sessions' pickers read the experts again when they next open.
    set({ offered: {} });
    return true;
  },

  remove: async (id) => {
    if (get().busy) return false;
    set({ busy: true, error: null });
    let error: string | null = null;
    try {
      await invoke('expert_delete', { id });
    } catch (e) {
      error = shownError(e);
    }
    // The list again either way; a refusal stays shown over it.
    await get().load();
    set({ busy: false, offered: {}, ...(error === null ? {} : { error }) });
    return error === null;
  },

  startSession: async (expertId, projectPath, title) => {
    const args: Record<string, unknown> = { project_path: projectPath, expert_id: expertId };
    if (title !== undefined) args.title = title;
    try {
      const made = await invoke<Session>('session_create', args);
      // The project's list shows it; the chat reads the row itself when it opens.
      void useSessionsStore.getState().loadProject(projectPath);
      return { ok: true, value: made };
    } catch (e) {
      return { ok: false, error: shownError(e) };
    }
  },

  loadBinding: async (sid) => {
    const ticket = (bindingTickets.get(sid) ?? 0) + 1;
    bindingTickets.set(sid, ticket);
    try {
      const binding = await invoke<SessionExpertBinding>('session_expert_context', { session_id: sid });
      if (bindingTickets.get(sid) !== ticket) return;
      set((st) => ({ bindings: put(st.bindings, sid, binding), bindingError: put(st.bindingError, sid, undefined), bindingUnreadable: put(st.bindingUnreadable, sid, undefined) }));
    } catch (e) {
      if (bindingTickets.get(sid) !== ticket) return;
      set((st) => ({ bindings: put(st.bindings, sid, undefined), bindingError: put(st.bindingError, sid, shownError(e)), bindingUnreadable: put(st.bindingUnreadable, sid, true) }));
    }
  },

  setExpert: async (sid, expertId) => {
    if (get().changing[sid]) return false;
    // A read still on its way answers for the binding before this change: it is dropped.
    bindingTickets.set(sid, (bindingTickets.get(sid) ?? 0) + 1);
    set((st) => ({ changing: put(st.changing, sid, true), bindingError: put(st.bindingError, sid, undefined) }));
    try {
      const binding = await invoke<SessionExpertBinding>('session_set_expert', { session_id: sid, expert_id: expertId });
      set((st) => ({ bindings: put(st.bindings, sid, binding), changing: put(st.changing, sid, false) }));
      return true;
    } catch (e) {
      // Nothing changed natively: the binding shown stays.
      set((st) => ({ changing: put(st.changing, sid, false), bindingError: put(st.bindingError, sid, shownError(e)) }));
      return false;
    }
  },

  loadOffered: async (projectPath) => {
    const ticket = (offerTickets.get(projectPath) ?? 0) + 1;
    offerTickets.set(projectPath, ticket);
    try {
      const list = await invoke<ExpertProfile[]>('expert_list', { project_path: projectPath });
      if (offerTickets.get(projectPath) !== ticket) return;
      set((st) => ({ offered: put(st.offered, projectPath, Array.isArray(list) ? list : []), offerError: put(st.offerError, projectPath, undefined) }));
    } catch (e) {
      if (offerTickets.get(projectPath) !== ticket) return;
      set((st) => ({ offered: put(st.offered, projectPath, undefined), offerError: put(st.offerError, projectPath, shownError(e)) }));
    }
  },

  chooseForDraft: (projectPath, expert) => set((st) => ({ draftChoice: put(st.draftChoice, projectPath, expert ?? undefined) })),

  clearBindingError: (sid) => set((st) => ({ bindingError: put(st.bindingError, sid, undefined) })),
}));
