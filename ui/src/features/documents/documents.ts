// Online documents: links to documents on outside services, kept in categories, searched,
// opened in the default browser and referenced into a chat. The native side keeps them and
// sends no events: after every change the page reads the list again. Errors are shown as the
// native side sent them.
import { create } from 'zustand';
import { invoke, renderError } from '../../ipc';

export interface OnlineDocument {
  id: string;
  categoryId: string | null;
  title: string;
  url: string;
  provider: 'tencent' | 'yuque' | 'notion' | 'generic' | string;
  providerFileId: string | null;
  tags: string[];
  notes: string | null;
  content: string | null;
  metadataWarning: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface DocumentCategory {
  id: string;
  name: string;
  sortOrder: number;
  createdAt: string;
  updatedAt: string;
}

export interface DocumentChatReference {
  type: 'onlineDocument';
  id: string;
  title: string;
  url: string;
}

/** What the add and edit forms send; tags as the user typed them, comma separated. */
export interface DocumentForm {
  url: string;
  title: string;
  tags: string;
  notes: string;
  categoryId: string;
}

export interface DocumentFilter {
  query: string;
  categoryId: string;
  tags: string;
}

/** The search runs this long after the last keystroke. */
export const SEARCH_DELAY_MS = 250;

export function splitTags(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

/** The text a chat gets for a document: its title, then its address on a line of its own. */
export function referenceText(ref: Pick<DocumentChatReference, 'title' | 'url'>): string {
  return `[文档] ${ref.title}\n${ref.url}`;
}

export function searchRequest(f: DocumentFilter): Record<string, unknown> {
  const request: Record<string, unknown> = {};
  if (f.query.trim() !== '') request.query = f.query;
  if (f.categoryId !== '') request.categoryId = f.categoryId;
  const tags = splitTags(f.tags);
  if (tags.length > 0) request.tags = tags;
  return request;
}

export function createRequest(f: DocumentForm): Record<string, unknown> {
  const request: Record<string, unknown> = { url: f.url, tags: splitTags(f.tags) };
  if (f.title.trim() !== '') request.title = f.title;
  if (f.notes !== '') request.notes = f.notes;
  if (f.categoryId !== '') request.categoryId = f.categoryId;
  return request;
}

/** An edit sends what it shows; an emptied title keeps the stored one (native rule). */
export function updateRequest(id: string, f: Omit<DocumentForm, 'url'>): Record<string, unknown> {
  const request: Record<string, unknown> = { id, title: f.title, tags: splitTags(f.tags), notes: f.notes };
  if (f.categoryId !== '') request.categoryId = f.categoryId;
  return request;
}

/**
 * The orders to write when `id` moves one place up (-1) or down (+1): every category gets its
 * new position (1, 2, ...) as its order, so that equal orders (listed by name) move too; only
 * the ones whose order changes are written.
 */
export function moveOrders(list: DocumentCategory[], id: string, step: -1 | 1): Array<{ id: string; sortOrder: number }> {
  const at = list.findIndex((c) => c.id === id);
  const other = at + step;
  if (at < 0 || other < 0 || other >= list.length) return [];
  const next = [...list];
  [next[at], next[other]] = [next[other], next[at]];
  return next.map((c, i) => ({ id: c.id, sortOrder: i + 1, was: c.sortOrder })).filter((c) => c.sortOrder !== c.was).map(({ id: cid, sortOrder }) => ({ id: cid, sortOrder }));
}

export interface DocumentsState {
  filter: DocumentFilter;
  documents: OnlineDocument[];
  categories: DocumentCategory[];
  loaded: boolean;
  busy: boolean;
  error: string | null;
  setFilter: (change: Partial<DocumentFilter>) => void;
  load: () => Promise<void>;
  loadCategories: () => Promise<void>;
  create: (form: DocumentForm) => Promise<boolean>;
  update: (id: string, form: Omit<DocumentForm, 'url'>) => Promise<boolean>;
  remove: (id: string) => Promise<void>;
  open: (id: string) => Promise<void>;
  reference: (id: string) => Promise<string | null>;
  createCategory: (name: string) => Promise<boolean>;
  renameCategory: (id: string, name: string) => Promise<boolean>;
  moveCategory: (id: string, step: -1 | 1) => Promise<void>;
  removeCategory: (id: string) => Promise<void>;
  clearError: () => void;
}

let searchTimer: ReturnType<typeof setTimeout> | null = null;
let listSeq = 0;

export const useDocumentsStore = create<DocumentsState>()((set, get) => {
  const failed = (e: unknown) => set({ error: renderError(e), busy: false });
  const run = async (work: () => Promise<unknown>): Promise<boolean> => {
    set({ busy: true, error: null });
    try {
      await work();
      set({ busy: false });
      return true;
    } catch (e) {
      failed(e);
      return false;
    }
  };
  return {
    filter: { query: '', categoryId: '', tags: '' },
    documents: [],
    categories: [],
    loaded: false,
    busy: false,
    error: null,
    setFilter: (change) => {
      set((s) => ({ filter: { ...s.filter, ...change } }));
      if (searchTimer !== null) clearTimeout(searchTimer);
      // The category picker answers at once; typing waits for a pause.
      if (change.query === undefined && change.tags === undefined) {
        searchTimer = null;
        void get().load();
        return;
      }
      searchTimer = setTimeout(() => {
        searchTimer = null;
        void get().load();
      }, SEARCH_DELAY_MS);
    },
    load: async () => {
      const seq = ++listSeq;
      try {
        const documents = await invoke<OnlineDocument[]>('document_list', { request: searchRequest(get().filter) });
        // An older search that answers late never replaces a newer one.
        if (seq === listSeq) set({ documents, loaded: true });
      } catch (e) {
        if (seq === listSeq) failed(e);
      }
    },
    loadCategories: async () => {
      try {
        set({ categories: await invoke<DocumentCategory[]>('document_category_list', {}) });
      } catch (e) {
        failed(e);
      }
    },
    create: (form) =>
      run(async () => {
        await invoke('document_create', { request: createRequest(form) });
        await get().load();
      }),
    update: (id, form) =>
      run(async () => {
        await invoke('document_update', { request: updateRequest(id, form) });
        await get().load();
      }),
    remove: async (id) => {
      await run(async () => {
        await invoke('document_delete', { id });
        await get().load();
      });
    },
    open: async (id) => {
      await run(() => invoke('document_open_external', { id }));
    },
    reference: async (id) => {
      try {
        return referenceText(await invoke<DocumentChatReference>('document_build_chat_reference', { id }));
      } catch (e) {
        failed(e);
        return null;
      }
    },
    createCategory: (name) =>
      run(async () => {
        await invoke('document_category_create', { request: { name, sortOrder: get().categories.length + 1 } });
        await get().loadCategories();
      }),
    renameCategory: (id, name) =>
      run(async () => {
        await invoke('document_category_update', { request: { id, name } });
        await get().loadCategories();
      }),
    moveCategory: async (id, step) => {
      const changes = moveOrders(get().categories, id, step);
      if (changes.length === 0) return;
      await run(async () => {
        for (const c of changes) await invoke('document_category_update', { request: c });
        await get().loadCategories();
      });
    },
    removeCategory: async (id) => {
      await run(async () => {
        await invoke('document_category_delete', { id, delete_contained_documents: false });
        if (get().filter.categoryId === id) set((s) => ({ filter: { ...s.filter, categoryId: '' } }));
        await get().loadCategories();
        await get().load();
      });
    },
    clearError: () => set({ error: null }),
  };
});
