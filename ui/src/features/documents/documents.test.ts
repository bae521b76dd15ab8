import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc } from '../../test-socket';
import {
  createRequest,
  moveOrders,
  referenceText,
  searchRequest,
  SEARCH_DELAY_MS,
  updateRequest,
  useDocumentsStore,
  type DocumentCategory,
} from './documents';

const initial = useDocumentsStore.getState();

function cat(id: string, sortOrder: number): DocumentCategory {
  return { id, name: id, sortOrder, createdAt: '2026-01-01 00:00:00', updatedAt: '2026-01-01 00:00:00' };
}

describe('documents store', () => {
  const ipc = useFakeIpc(() => useDocumentsStore.setState(initial, true));
  afterEach(() => vi.useRealTimers());

  it('builds the requests the commands read', () => {
    expect(searchRequest({ query: '  ', categoryId: '', tags: ' ,' })).toEqual({});
    expect(searchRequest({ query: ' API ', categoryId: 'c1', tags: 'a， b' })).toEqual({ query: ' API ', categoryId: 'c1', tags: ['a', 'b'] });
    expect(createRequest({ url: ' https://x ', title: ' ', tags: '', notes: '', categoryId: '' })).toEqual({ url: ' https://x ', tags: [] });
    expect(createRequest({ url: 'u', title: 'T', tags: 'x', notes: 'n', categoryId: 'c' })).toEqual({ url: 'u', title: 'T', tags: ['x'], notes: 'n', categoryId: 'c' });
    // An edit never sends null, so a category is never cleared by it.
    expect(updateRequest('d', { title: '', tags: '', notes: '', categoryId: '' })).toEqual({ id: 'd', title: '', tags: [], notes: '' });
    expect(referenceText({ title: '发布说明', url: 'https://a/b' })).toBe('[文档] 发布说明\nhttps://a/b');
  });

  it('moves a category by writing the positions that change', () => {
    const list = [cat('a', 1), cat('z', 1), cat('b', 2)];
    // z keeps its 1; a and b go behind it.
    expect(moveOrders(list, 'z', -1)).toEqual([
      { id: 'a', sortOrder: 2 },
      { id: 'b', sortOrder: 3 },
    ]);
    expect(moveOrders([cat('a', 1), cat('b', 2)], 'a', 1)).toEqual([
      { id: 'b', sortOrder: 1 },
      { id: 'a', sortOrder: 2 },
    ]);
    expect(moveOrders(list, 'a', -1)).toEqual([]);
    expect(moveOrders(list, 'b', 1)).toEqual([]);
  });

  it('searches once typing pauses, and a late older answer never replaces a newer one', async () => {
    vi.useFakeTimers();
    const s = useDocumentsStore.getState();
    s.setFilter({ query: 'a' });
    s.setFilter({ query: 'ap' });
    vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
    await flush();
    expect(ipc.socket().frames().filter((f) => f.cmd === 'document_list')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await flush();
    const lists = ipc.socket().frames().filter((f) => f.cmd === 'document_list');
    expect(lists).toHaveLength(1);
    expect(lists[0].args).toEqual({ request: { query: 'ap' } });
    // A category choice asks at once; its answer is the one kept.
    s.setFilter({ categoryId: 'c1' });
    await flush();
    const [older, newer] = ipc.socket().frames().filter((f) => f.cmd === 'document_list');
    ipc.socket().receive({ id: newer.id, ok: true, result: [{ id: 'new' }] });
    ipc.socket().receive({ id: older.id, ok: true, result: [{ id: 'old' }] });
    await flush();
    expect(useDocumentsStore.getState().documents.map((d) => d.id)).toEqual(['new']);
  });

  it('creates a category one past those shown, and deletes one keeping its documents', async () => {
    useDocumentsStore.setState({ categories: [cat('a', 1), cat('b', 2)] });
    void useDocumentsStore.getState().createCategory('新');
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'document_category_create', args: { request: { name: '新', sortOrder: 3 } } });
    ipc.answerLast({ ok: false, error: 'Category name is required' });
    await flush();
    expect(useDocumentsStore.getState().error).toBe('Category name is required');
    void useDocumentsStore.getState().removeCategory('a');
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'document_category_delete', args: { id: 'a', delete_contained_documents: false } });
  });
});
