// Lumidex inside the window: the platform's pages in tabs, each opened through a fresh sign-on
// address; the signed-in user's projects and a project's conversations to pick from; the trace
// page the embedded platform asks for, in a tab of its own; and the built-in capability server's
// settings (token configured or not, environment, address, project id).
//
// The platform's address comes from the environments file. The window keeps none of its own: an
// address that cannot be read, is not http(s) or names the reserved "example" domain (the
// shipped placeholders) leaves the view unconfigured, and no frame is made.
import { create } from 'zustand';
import { invoke, listen, renderError, type Unlisten } from '../../ipc';
import { navigate } from '../../router';

export const UNCONFIGURED = 'Lumidex 未配置：请在环境配置文件中填写平台地址';
export const EMPTY_CONVERSATION = '(空对话)';
export const OPEN_PAGE_EVENT = 'lumidex://open-page';

export interface LumidexProject {
  projectId: string;
  projectName: string;
  projectCode: string;
  status: string;
}

export interface LumidexConversation {
  conversationId: string;
  initialMessagePreview: string;
}

export interface LumidexMcpStatus {
  tokenConfigured: boolean;
  projectId: string;
  endpointUrl: string;
  environment: 'dev' | 'test' | 'production';
}

export interface LumidexTab {
  id: number;
  title: string;
  /** The sign-on address the frame loads first. */
  signOnUrl: string;
  /** Where the frame goes once signed on (the trace page); null: it stays where sign-on lands. */
  target: string | null;
  /** The frame has left the sign-on address for `target`. */
  arrived: boolean;
}

export type BaseState = { state: 'loading' } | { state: 'configured'; origin: string } | { state: 'unconfigured' };

export interface LumidexState {
  base: BaseState;
  tabs: LumidexTab[];
  activeTab: number | null;
  /** A tab being opened (its sign-on address asked for). */
  opening: boolean;
  error: string | null;
  /** What happened to a drop or a download (shown until dismissed). */
  notice: string | null;
  projects: LumidexProject[] | null;
  projectsLoading: boolean;
  projectsError: string | null;
  projectQuery: string;
  selectedProject: string | null;
  conversations: Record<string, LumidexConversation[]>;
  conversationsLoading: boolean;
  conversationsError: string | null;
  mcp: LumidexMcpStatus | null;
  mcpError: string | null;
  mcpSaving: boolean;

  /** Listens for the trace page the platform asks for (once). */
  start(): void;
  stop(): void;
  loadBase(): Promise<void>;
  openTab(title: string, args?: { project_code?: string | null; conversation_id?: string | null }): Promise<void>;
  openTrace(href: string): Promise<void>;
  /** A platform page (same origin as the base) in a new tab, through a fresh sign-on. */
  openPage(title: string, href: string): Promise<void>;
  showNotice(text: string | null): void;
  frameLoaded(id: number): void;
  selectTab(id: number): void;
  closeTab(id: number): void;
  clearError(): void;
  loadProjects(): Promise<void>;
  setProjectQuery(query: string): void;
  selectProject(projectId: string): Promise<void>;
  loadMcp(): Promise<void>;
  saveProjectId(projectId: string): Promise<boolean>;
}

/**
 * The origin of a platform address the window may frame, or null: http(s) with a host outside
 * the reserved "example" domain.
 */
export function frameOrigin(address: unknown): string | null {
  if (typeof address !== 'string' || !/^https?:\/\//.test(address)) return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  const host = url.hostname.replace(/\.$/, '').toLowerCase();
  if (host === '' || host === 'example' || host.endsWith('.example')) return null;
  return url.origin;
}

/** A project as the picker shows it: its name followed by its code in parentheses. */
export function projectLabel(p: LumidexProject): string {
  return p.projectCode ? `${p.projectName} (${p.projectCode})` : p.projectName;
}

export function conversationLabel(c: LumidexConversation): string {
  return c.initialMessagePreview === '' ? EMPTY_CONVERSATION : c.initialMessagePreview;
}

/** The projects whose name or code holds the query (letter case ignored). */
export function filterProjects(projects: LumidexProject[], query: string): LumidexProject[] {
  const q = query.trim().toLowerCase();
  if (q === '') return projects;
  return projects.filter((p) => p.projectName.toLowerCase().includes(q) || p.projectCode.toLowerCase().includes(q));
}

let nextTab = 1;
let subscription: Promise<Unlisten> | null = null;

export const useLumidexStore = create<LumidexState>((set, get) => {
  const addTab = async (title: string, args: object, target: string | null) => {
    if (get().base.state !== 'configured') await get().loadBase();
    if (get().base.state !== 'configured') return;
    set({ opening: true, error: null });
    try {
      const signOnUrl = await invoke<string>('lumidex_generate_sso_url', args);
      const tab: LumidexTab = { id: nextTab++, title, signOnUrl, target, arrived: target === null };
      set((s) => ({ tabs: [...s.tabs, tab], activeTab: tab.id, opening: false }));
    } catch (e) {
      set({ opening: false, error: renderError(e) });
    }
  };

  return {
    base: { state: 'loading' },
    tabs: [],
    activeTab: null,
    opening: false,
    error: null,
    notice: null,
    projects: null,
    projectsLoading: false,
    projectsError: null,
    projectQuery: '',
    selectedProject: null,
    conversations: {},
    conversationsLoading: false,
    conversationsError: null,
    mcp: null,
    mcpError: null,
    mcpSaving: false,

    start() {
      if (subscription) return;
      subscription = listen<{ href?: unknown }>(OPEN_PAGE_EVENT, (payload) => {
        if (typeof payload?.href === 'string') void get().openTrace(payload.href);
      });
    },

    stop() {
      const current = subscription;
      subscription = null;
      void current?.then((unlisten) => unlisten());
    },

    async loadBase() {
      try {
        const address = await invoke<string>('lumidex_get_web_base_url');
        const origin = frameOrigin(address);
        set({ base: origin ? { state: 'configured', origin } : { state: 'unconfigured' } });
      } catch {
        set({ base: { state: 'unconfigured' } });
      }
    },

    openTab: (title, args = {}) => addTab(title, { project_code: args.project_code ?? null, conversation_id: args.conversation_id ?? null }, null),

    openTrace: (href) => get().openPage('全景日志', href),

    async openPage(title, href) {
      // Only the platform's own page is shown.
      const base = get().base;
      if (base.state === 'configured' && frameOrigin(href) !== base.origin) return;
      await addTab(title, { project_code: null, conversation_id: null }, href);
      navigate({ name: 'lumidex' });
    },

    showNotice: (notice) => set({ notice }),

    frameLoaded(id) {
      set((s) => ({ tabs: s.tabs.map((t) => (t.id === id && !t.arrived ? { ...t, arrived: true } : t)) }));
    },

    selectTab: (id) => set({ activeTab: id }),

    closeTab(id) {
      set((s) => {
        const index = s.tabs.findIndex((t) => t.id === id);
        const tabs = s.tabs.filter((t) => t.id !== id);
        let activeTab = s.activeTab;
        if (activeTab === id) activeTab = tabs.length === 0 ? null : tabs[Math.min(index, tabs.length - 1)].id;
        return { tabs, activeTab };
      });
    },

    clearError: () => set({ error: null }),

    async loadProjects() {
      set({ projectsLoading: true, projectsError: null });
      try {
        const projects = await invoke<LumidexProject[]>('lumidex_get_projects');
        set({ projects, projectsLoading: false });
      } catch (e) {
        set({ projectsLoading: false, projectsError: renderError(e) });
      }
    },

    setProjectQuery: (projectQuery) => set({ projectQuery }),

    async selectProject(projectId) {
      set({ selectedProject: projectId, conversationsLoading: true, conversationsError: null });
      try {
        const list = await invoke<LumidexConversation[]>('lumidex_get_conversations', { project_id: projectId });
        if (get().selectedProject !== projectId) return;
        set((s) => ({ conversations: { ...s.conversations, [projectId]: list }, conversationsLoading: false }));
      } catch (e) {
        if (get().selectedProject !== projectId) return;
        set({ conversationsLoading: false, conversationsError: renderError(e) });
      }
    },

    async loadMcp() {
      try {
        set({ mcp: await invoke<LumidexMcpStatus>('lumidex_mcp_config_get'), mcpError: null });
      } catch (e) {
        set({ mcpError: renderError(e) });
      }
    },

    async saveProjectId(projectId) {
      set({ mcpSaving: true, mcpError: null });
      try {
        const mcp = await invoke<LumidexMcpStatus>('lumidex_mcp_project_set', { project_id: projectId });
        set({ mcp, mcpSaving: false });
        return true;
      } catch (e) {
        set({ mcpSaving: false, mcpError: renderError(e) });
        return false;
      }
    },
  };
});
