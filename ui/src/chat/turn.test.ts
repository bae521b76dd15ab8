import { describe, expect, it } from 'vitest';
import { applyEvents, blocksToItems, cutOutput, itemsToBlocks, newTurn, TOOL_OUTPUT_LIMIT, type LiveTurn } from './turn';
import type { AcpEnvelope } from './types';
import { textOf } from './streamText';

let seq = 0;
function ev(type: string, members: Record<string, unknown> = {}, at?: number, instanceId = 1): AcpEnvelope {
  return { seq: at ?? seq++, connectionId: 's1', instanceId, type, ...members };
}
/** The items with live answer texts (kept in pieces) written out. */
function plain(items: LiveTurn['items']): unknown[] {
  return items.map((i) => (i.k === 'text' ? { ...i, text: textOf(i.text) } : i));
}
function run(envs: AcpEnvelope[], turn: LiveTurn = newTurn(1, 0), now = 10): LiveTurn {
  return applyEvents(turn, envs, now);
}

describe('applyEvents', () => {
  it('joins deltas into one text item and keeps untouched items as they were', () => {
    seq = 0;
    const t1 = run([ev('tool_call', { toolCallId: 'a', toolName: 'read', toolTitle: 'Read x' }), ev('content_delta', { text: 'Hel' })]);
    const t2 = applyEvents(t1, [ev('content_delta', { text: 'lo' })], 11);
    expect(t2.items.map((i) => i.k)).toEqual(['tool', 'text']);
    expect(plain(t2.items)[1]).toMatchObject({ text: 'Hello' });
    expect(t2.items[0]).toBe(t1.items[0]);
  });

  it('drops repeats and events of another instance', () => {
    seq = 0;
    const a = ev('content_delta', { text: 'a' });
    const t = run([a, a, ev('content_delta', { text: 'b' }, 5, 0), ev('content_delta', { text: 'c' })]);
    expect(plain(t.items)).toEqual([{ k: 'text', seq: 0, text: 'ac' }]);
    expect(applyEvents(t, [a], 12)).toBe(t);
  });

  it('puts a late event in seq order and folds again', () => {
    const t = run([ev('content_delta', { text: 'A' }, 1), ev('content_delta', { text: 'C' }, 3)]);
    const late = applyEvents(t, [ev('content_delta', { text: 'B' }, 2)], 12);
    expect(plain(late.items)).toEqual([{ k: 'text', seq: 1, text: 'ABC' }]);
    const tool = applyEvents(late, [ev('tool_call', { toolCallId: 'x', toolName: 'bash', toolTitle: 'ls' }, 0)], 13);
    expect(tool.items.map((i) => i.k)).toEqual(['tool', 'text']);
  });

  // A batch folds its runs of deltas together; it must end where applying its events one at a
  // time ends, whatever the batch holds.
  it.each<[string, [string, Record<string, unknown>, number][]]>([
    ['deltas around thinking and a tool', [['content_delta', { text: 'a' }, 1], ['content_delta', { text: '' }, 2], ['thinking', { thinkingText: 'hm' }, 3], ['content_delta', { text: 'b' }, 4], ['tool_call', { toolCallId: 't', toolName: 'read', toolTitle: 'Read' }, 5], ['content_delta', { text: 'c' }, 6], ['content_delta', { text: 'd' }, 7]]],
    ['a late delta in the middle of a run', [['content_delta', { text: 'A' }, 1], ['content_delta', { text: 'C' }, 3], ['content_delta', { text: 'B' }, 2], ['content_delta', { text: 'D' }, 4]]],
    ['a repeat and the turn end after a run', [['content_delta', { text: 'x' }, 1], ['content_delta', { text: 'x' }, 1], ['content_delta', { text: 'y' }, 2], ['turn_complete', { stopReason: 'end_turn' }, 3], ['content_delta', { text: 'z' }, 4]]],
    ['a late delta before the turn end', [['content_delta', { text: '1' }, 1], ['content_delta', { text: '3' }, 3], ['content_delta', { text: '2' }, 2], ['turn_complete', { stopReason: 'end_turn' }, 4]]],
    ['a delta without text', [['content_delta', {}, 1], ['content_delta', { text: 'q' }, 2], ['error', { error: 'boom' }, 3], ['content_delta', { text: 'r' }, 4]]],
  ])('a batch ends as its events one at a time: %s', (_name, list) => {
    const envs = list.map(([type, members, at]) => ev(type, members, at));
    const single = envs.reduce((t, e) => applyEvents(t, [e], 10), newTurn(1, 0));
    for (let size = 2; size <= envs.length; size++) {
      let t = newTurn(1, 0);
      for (let i = 0; i < envs.length; i += size) t = applyEvents(t, envs.slice(i, i + size), 10);
      expect(plain(t.items)).toEqual(plain(single.items));
      expect({ ...t, items: null, log: t.log.map((e) => e.seq) }).toEqual({ ...single, items: null, log: single.log.map((e) => e.seq) });
    }
  });

  it.each([
    ['inprogress', 'running'],
    ['in_progress', 'running'],
    ['completed', 'completed'],
    ['failed', 'failed'],
    ['', 'pending'],
  ])('maps tool status %j to %s', (status, want) => {
    seq = 0;
    const t = run([ev('tool_call', { toolCallId: 'a', toolName: 'edit', toolTitle: 'Edit f' }), ev('tool_call_update', { toolCallId: 'a', toolStatus: status, toolOutput: 'ok' })]);
    expect(t.items[0]).toMatchObject({ k: 'tool', status: want, output: 'ok' });
  });

  it('takes the title an update gives, and keeps it through updates that give none', () => {
    seq = 0;
    // As the installed agent opens a Write and names it once it knows the file.
    const t = run([
      ev('tool_call', { toolCallId: 'w', toolName: 'preparing', exactToolName: 'Write', toolTitle: 'Preparing file…' }),
      ev('tool_call_update', { toolCallId: 'w', toolTitle: 'Write written.txt', toolStatus: '' }),
      ev('tool_call_update', { toolCallId: 'w', toolStatus: 'completed' }),
    ]);
    expect(t.items[0]).toMatchObject({ k: 'tool', title: 'Write written.txt', status: 'completed' });
  });

  it('replaces the plan in place and clears it with an empty list', () => {
    seq = 0;
    const entries = [{ content: 'one', priority: 'high', status: 'pending' }];
    let t = run([ev('plan_update', { entries }), ev('content_delta', { text: 'x' })]);
    t = applyEvents(t, [ev('plan_update', { entries: [{ ...entries[0], status: 'completed' }] })], 11);
    expect(t.items[0]).toMatchObject({ k: 'plan', entries: [{ status: 'completed' }] });
    t = applyEvents(t, [ev('plan_update', { entries: [] })], 12);
    expect(t.items.map((i) => i.k)).toEqual(['text']);
  });

  it('closes thinking when the answer begins and ends open tool calls on a stop', () => {
    seq = 0;
    let t = run([ev('thinking', { thinkingText: 'hmm' }), ev('plan_update', { entries: [{ content: 'p', priority: 'low', status: 'pending' }] })], newTurn(1, 0), 4);
    expect((t.items[0] as { endedAt?: number }).endedAt).toBeUndefined();
    t = applyEvents(t, [ev('tool_call', { toolCallId: 'a', toolName: 'bash', toolTitle: 'sleep' })], 5);
    expect(t.items[0]).toMatchObject({ k: 'thinking', endedAt: 5 });
    t = applyEvents(t, [ev('turn_complete', { stopReason: 'cancelled', usage: null })], 9);
    expect(t.done).toBe(true);
    expect(t.stopReason).toBe('cancelled');
    expect(t.items[2]).toMatchObject({ status: 'cancelled', endedAt: 9 });
    // Nothing more folds into a finished turn.
    expect(applyEvents(t, [ev('content_delta', { text: 'late' })], 10)).toBe(t);
  });

  it('a stop reads as a stop on the calls it cut short, the ones the agent reports failed among them; an earlier failure stays one', () => {
    seq = 0;
    const call = (id: string, name: string) => ev('tool_call', { toolCallId: id, toolName: name, toolTitle: id });
    let t = run([call('before', 'bash'), ev('tool_call_update', { toolCallId: 'before', toolStatus: 'failed' }), call('agent', 'Agent'), call('open', 'bash')], newTurn(1, 0), 4);
    t = { ...t, stopAskedAt: 6 };
    t = applyEvents(t, [ev('tool_call_update', { toolCallId: 'agent', toolStatus: 'failed' })], 7);
    t = applyEvents(t, [ev('turn_complete', { stopReason: 'cancelled', usage: null })], 9);
    expect(t.items.map((i) => (i.k === 'tool' ? [i.id, i.status] : i.k))).toEqual([['before', 'failed'], ['agent', 'cancelled'], ['open', 'cancelled']]);
    // Stored, a stopped call is an ended one, as a failed one, and read back as stopped.
    const blocks = itemsToBlocks(t.items);
    expect((blocks as { status?: string }[]).map((b) => b.status)).toEqual(['error', 'error', 'error']);
    expect(blocksToItems(blocks, '').items.map((i) => (i.k === 'tool' ? i.status : i.k))).toEqual(['failed', 'cancelled', 'cancelled']);
  });

  it('a turn that ends any other way leaves its failed calls failed', () => {
    seq = 0;
    let t = run([ev('tool_call', { toolCallId: 'a', toolName: 'Agent', toolTitle: 'a' })], newTurn(1, 0), 4);
    t = { ...t, stopAskedAt: 5 };
    t = applyEvents(t, [ev('tool_call_update', { toolCallId: 'a', toolStatus: 'failed' }), ev('turn_complete', { stopReason: 'end_turn', usage: null })], 7);
    expect(t.items[0]).toMatchObject({ status: 'failed' });
  });
});

describe('blocks', () => {
  it('round-trips the items of a turn through the stored blocks', () => {
    seq = 0;
    const t = run([
      ev('thinking', { thinkingText: 'plan' }),
      ev('content_delta', { text: 'Done.' }),
      ev('tool_call', { toolCallId: 'e', toolName: 'edit', exactToolName: 'Edit', toolTitle: 'Edit a.ts', toolInput: '{"file_path":"a.ts"}' }),
      ev('tool_call_update', { toolCallId: 'e', toolStatus: 'failed' }),
      ev('plan_update', { entries: [{ content: 'x', priority: 'low', status: 'in_progress' }] }),
      ev('turn_complete', { stopReason: 'end_turn', usage: { inputTokens: 1, outputTokens: 2 } }),
    ]);
    const blocks = itemsToBlocks(t.items, t.stopReason);
    expect(blocks.map((b) => (b as { type: string }).type)).toEqual(['thinking', 'text', 'tool_call', 'plan', 'turn_end']);
    expect(blocks[2]).toMatchObject({ status: 'error', exactToolName: 'Edit', input: '{"file_path":"a.ts"}' });
    const back = blocksToItems(blocks, 'Done.');
    expect(back.stopReason).toBe('end_turn');
    expect(back.items.map((i) => i.k)).toEqual(['thinking', 'text', 'tool', 'plan']);
    expect(back.items[2]).toMatchObject({ status: 'failed', exact: 'Edit' });
  });

  it('shows content when blocks are absent or hold nothing it knows', () => {
    expect(blocksToItems(null, 'plain').items).toEqual([{ k: 'text', seq: 0, text: 'plain' }]);
    expect(blocksToItems([{ type: 'mystery' }], 'fallback').items).toEqual([{ k: 'text', seq: 0, text: 'fallback' }]);
    expect(blocksToItems([{ type: 'image', url: 'data:image/png;base64,AAAA' }, { type: 'image', url: 'https://x/y.png' }], '').images).toEqual([
      'data:image/png;base64,AAAA',
    ]);
  });

  it('cuts stored tool output at the limit without splitting a character', () => {
    expect(cutOutput('short')).toBe('short');
    const long = '中'.repeat(TOOL_OUTPUT_LIMIT);
    const cut = cutOutput(long)!;
    expect(cut).toMatch(/…（已截断 \d+ 字节）$/);
    expect(cut).not.toContain('\uFFFD');
    expect(new TextEncoder().encode(cut.replace(/…（.*$/, '')).length).toBeLessThanOrEqual(TOOL_OUTPUT_LIMIT);
  });
});
