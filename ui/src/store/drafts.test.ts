// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { boundDrafts, DRAFTS_STORAGE_KEY, MAX_DRAFTS, MAX_STORED_CHARS, readDrafts, WRITE_DELAY_MS, type Draft } from './drafts';

const draft = (text: string, at: number, over: Partial<Draft> = {}): Draft => ({ text, attachments: [], at, ...over });

describe('stored drafts', () => {
  it.each<[string, string | null, Record<string, Draft>]>([
    ['nothing stored', null, {}],
    ['a damaged value', '{"session:a": {"text": "半', {}],
    ['a list instead of the drafts', '[1, 2]', {}],
    [
      'entries of another shape are skipped, bad attachments dropped',
      JSON.stringify({
        'session:a': { text: '未发出的问题', attachments: [{ type: 'skill', skillName: 'review' }, { type: 'projectFile', path: 'a.md' }], at: 5 },
        'session:b': { text: 42, attachments: [], at: 1 },
        'session:c': { text: '', attachments: [], at: 2 },
      }),
      { 'session:a': draft('未发出的问题', 5, { attachments: [{ type: 'skill', skillName: 'review' }] }) },
    ],
  ])('%s', (_name, raw, want) => {
    expect(readDrafts(raw)).toEqual(want);
  });

  it('keeps the newest drafts within the count', () => {
    const many: Record<string, Draft> = {};
    for (let i = 0; i < MAX_DRAFTS + 5; i++) many[`session:${i}`] = draft(`第 ${i} 条`, i);
    many['session:empty'] = draft('', 1000);
    const kept = Object.keys(boundDrafts(many));
    expect(kept).toHaveLength(MAX_DRAFTS);
    expect(kept).not.toContain('session:empty');
    expect(kept).not.toContain('session:4');
    expect(kept).toContain('session:5');
  });

  it('drops the oldest when the size is reached, never the newest', () => {
    const big = 'x'.repeat(MAX_STORED_CHARS / 2);
    expect(Object.keys(boundDrafts({ old: draft(big, 1), mid: draft(big, 2), now: draft('短', 3) })).sort()).toEqual(['mid', 'now']);
    // What the user types now stays, however long.
    expect(Object.keys(boundDrafts({ old: draft('短', 1), now: draft(big + big, 2) }))).toEqual(['now']);
  });
});

describe('the drafts of the page', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());
  const load = async () => (await import('./drafts')).useDraftsStore;

  it('come back after a reload, written a moment after the last key', async () => {
    const drafts = await load();
    drafts.getState().setText('session:a', '写到一半');
    drafts.getState().setAttachments('session:a', [{ type: 'skill', skillName: 'review' }]);
    drafts.getState().setText('new:/p', '新会话的第一句');
    expect(localStorage.getItem(DRAFTS_STORAGE_KEY)).toBeNull();
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    const again = await (vi.resetModules(), load());
    expect(again.getState().drafts['session:a']).toMatchObject({ text: '写到一半', attachments: [{ type: 'skill', skillName: 'review' }] });
    expect(again.getState().drafts['new:/p']?.text).toBe('新会话的第一句');
  });

  it('are written at once when the page goes away', async () => {
    const drafts = await load();
    drafts.getState().setText('session:a', '还没等到写出');
    window.dispatchEvent(new Event('pagehide'));
    expect(readDrafts(localStorage.getItem(DRAFTS_STORAGE_KEY))['session:a']?.text).toBe('还没等到写出');
  });

  it('an emptied draft is forgotten', async () => {
    const drafts = await load();
    drafts.getState().setText('session:a', '发出去了');
    drafts.getState().flush();
    drafts.getState().setText('session:a', '');
    expect(drafts.getState().drafts['session:a']).toBeUndefined();
    drafts.getState().flush();
    expect(localStorage.getItem(DRAFTS_STORAGE_KEY)).toBeNull();
  });
});
