// The project folders the user opened, pinned first, then the most recently opened.
import { create } from 'zustand';
import type { Project } from '../chat/types';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';

export interface ProjectsState {
  loaded: boolean;
  projects: Project[];
  error: string | null;
  busy: boolean;
  load: () => Promise<void>;
  open: (path: string) => Promise<Project | null>;
  togglePin: (path: string) => Promise<void>;
  remove: (path: string) => Promise<string[]>;
  relocate: (oldPath: string, newPath: string) => Promise<Project | null>;
  clearError: () => void;
}

/** The project's name: the last non-empty part of its path, split at "/" and "\". */
export function projectName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** Pinned first (the latest pin first), then the most recently opened. */
export function sortProjects(list: readonly Project[]): Project[] {
  return [...list].sort((a, b) => {
    if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    if (a.pinned && b.pinned && a.pinnedAt !== b.pinnedAt) return (b.pinnedAt ?? '').localeCompare(a.pinnedAt ?? '');
    return b.lastOpenedAt.localeCompare(a.lastOpenedAt);
  });
}

export const useProjectsStore = create<ProjectsState>()((set, get) => {
  const run = async <T>(work: () => Promise<T>, fallback: T): Promise<T> => {
    set({ busy: true, error: null });
    try {
      return await work();
    } catch (e) {
      set({ error: shownError(e) });
      return fallback;
    } finally {
      set({ busy: false });
    }
  };
  return {
    loaded: false,
    projects: [],
    error: null,
    busy: false,
    load: async () => {
      try {
        const list = await invoke<Project[]>('project_list');
        set({ loaded: true, projects: sortProjects(list) });
      } catch (e) {
        set({ loaded: true, error: shownError(e) });
      }
    },
    open: (raw) =>
      run(async () => {
        const path = raw.trim();
        if (path === '') throw '请选择项目目录';
        const project = await invoke<Project>('project_open', { path, name: projectName(path) });
        await get().load();
        return project;
      }, null),
    togglePin: (path) =>
      run(async () => {
        await invoke('project_toggle_pin', { path });
        await get().load();
      }, undefined),
    remove: (path) =>
      run(async () => {
        const ids = await invoke<string[]>('project_delete', { path });
        await get().load();
        return Array.isArray(ids) ? ids : [];
      }, [] as string[]),
    relocate: (oldPath, newPath) =>
      run(async () => {
        const p = await invoke<Project>('project_relocate_path', {
          old_path: oldPath,
          new_path: newPath,
          name: projectName(newPath),
        });
        await get().load();
        return p;
      }, null),
    clearError: () => set({ error: null }),
  };
});
