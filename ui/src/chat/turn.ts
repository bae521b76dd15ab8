// The live turn: the agent's streamed events folded into display items, and the same items
// turned into the stored message blocks (and back, for history). Pure functions: the chat
// store holds the values, the hub feeds the events in per-frame batches.
import type { AcpEnvelope, Message, PlanEntry, TokenUsage } from './types';
import { StreamText, textOf, type AnswerText } from './streamText';

/** `cancelled`: the user stopped the turn while it ran; `interrupted`: its agent died under it. */
export type ToolStatus = 'pending' | 'running' | 'completed' | 'failed' | 'cancelled' | 'interrupted';

export type TurnItem = (
  | { k: 'text'; seq: number; text: AnswerText }
  | { k: 'thinking'; seq: number; text: string; startedAt: number; endedAt?: number }
  | {
      k: 'tool';
      seq: number;
      id: string;
      name: string;
      exact?: string;
      title: string;
      input?: string;
      output?: string;
      status: ToolStatus;
      startedAt: number;
      endedAt?: number;
    }
  | { k: 'plan'; seq: number; entries: PlanEntry[] }
  | { k: 'error'; seq: number; text: string; retryable?: boolean }
  /** Where an input the user sent into the running turn (`inputId`, its stored message) came in. */
  | { k: 'steer'; seq: number; inputId: string }
) & {
  /** The run leg whose event made the item: a steer opens a new leg of the run. */
  leg?: string;
};

/** An input sent into the running turn, once the agent took it, and the leg it opened. */
export interface TurnSteer {
  inputId: string;
  legId?: string;
}

export interface LiveTurn {
  instanceId: number;
  /** The events that shape the items, sorted by seq (kept to fold again after a late one). */
  log: AcpEnvelope[];
  items: TurnItem[];
  startedAt: number;
  firstEventAt?: number;
  firstContentAt?: number;
  done: boolean;
  completeSeq?: number;
  stopReason?: string;
  usage?: TokenUsage | null;
  /** False when the window joined the turn late and does not hold it from its first event. */
  whole?: boolean;
  /** The run's model, for a turn the window joined late (the session's reports came before). */
  model?: string;
  /** A paired remote device started it: shown as it streams, kept by neither this window nor the store. */
  remote?: boolean;
  /** When the user asked to stop it (the clock of `applyEvents`' `now`). */
  stopAskedAt?: number;
  /** The inputs sent into it that the agent took, in the order it took them. */
  steers?: TurnSteer[];
}

/** Event types that change the items of a turn (the rest is session state). */
export const TURN_TYPES: ReadonlySet<string> = new Set([
  'content_delta',
  'thinking',
  'tool_call',
  'tool_call_update',
  'plan_update',
  'error',
  'turn_complete',
]);

/** The React key of a live turn's row. */
export function turnKey(turn: Pick<LiveTurn, 'instanceId' | 'startedAt'>): string {
  return `live:${turn.instanceId}:${turn.startedAt}`;
}

export function newTurn(instanceId: number, now: number): LiveTurn {
  return { instanceId, log: [], items: [], startedAt: now, done: false };
}

function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

/** Tool input and output travel as text; an object is shown as compact JSON. */
function toolText(v: unknown): string | undefined {
  if (v === undefined) return undefined;
  if (v === null) return '';
  if (typeof v === 'string') return v;
  return JSON.stringify(v);
}

export function readToolStatus(v: unknown): ToolStatus | undefined {
  switch (v) {
    case 'pending':
      return 'pending';
    case 'inprogress':
    case 'in_progress':
    case 'running':
      return 'running';
    case 'completed':
      return 'completed';
    case 'failed':
    case 'error':
      return 'failed';
    default:
      return undefined;
  }
}

function readPlan(v: unknown): PlanEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => e !== null && typeof e === 'object')
    .map((e) => ({ content: str(e.content) ?? '', priority: str(e.priority) ?? 'medium', status: str(e.status) ?? 'pending' }));
}

/** Thinking ends when the agent does something else: the answer, a tool call, an error. */
function closeThinking(items: TurnItem[], at: number): void {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.k !== 'thinking') continue;
    if (it.endedAt === undefined) items[i] = { ...it, endedAt: at };
    return;
  }
}

/** The run leg an event belongs to, when it names one. */
function legOf(env: AcpEnvelope): string | undefined {
  const ex = env.execution as { lease?: { legId?: unknown } } | null | undefined;
  return str(ex?.lease?.legId);
}

/** Folds one event into a copy of `items`; the items it does not touch keep their identity. */
function fold(items: TurnItem[], env: AcpEnvelope, at: number): TurnItem[] {
  const out = foldItem(items, env, at);
  const leg = legOf(env);
  // A new item remembers its leg, so that what a steer's leg produced starts after the steer.
  if (leg !== undefined && out !== items && out.length > items.length && out[out.length - 1].leg === undefined)
    out[out.length - 1] = { ...out[out.length - 1], leg };
  return out;
}

function foldItem(items: TurnItem[], env: AcpEnvelope, at: number): TurnItem[] {
  const out = items.slice();
  const last = out[out.length - 1];
  switch (env.type) {
    case 'content_delta': {
      const text = str(env.text) ?? '';
      if (text === '') return items;
      closeThinking(out, at);
      const tail = out[out.length - 1];
      const leg = legOf(env);
      // The answer is kept in its pieces: a long stream never rebuilds its whole text per delta.
      // Text of another leg (the answer to a steer) is a block of its own.
      if (tail?.k === 'text' && (leg === undefined || tail.leg === undefined || tail.leg === leg)) {
        const held = typeof tail.text === 'string' ? StreamText.of(tail.text) : tail.text;
        out[out.length - 1] = { ...tail, text: held.append(text) };
      } else out.push({ k: 'text', seq: env.seq, text: StreamText.of(text) });
      return out;
    }
    case 'thinking': {
      const text = str(env.thinkingText) ?? '';
      if (last?.k === 'thinking' && last.endedAt === undefined) out[out.length - 1] = { ...last, text: last.text + text };
      else out.push({ k: 'thinking', seq: env.seq, text, startedAt: at });
      return out;
    }
    case 'tool_call': {
      closeThinking(out, at);
      const id = str(env.toolCallId) ?? `tool-${env.seq}`;
      const at_ = out.findIndex((i) => i.k === 'tool' && i.id === id);
      const base = {
        k: 'tool' as const,
        seq: env.seq,
        id,
        name: str(env.toolName) ?? 'tool',
        exact: str(env.exactToolName),
        title: str(env.toolTitle) ?? str(env.toolName) ?? '',
        input: toolText(env.toolInput),
        status: 'pending' as ToolStatus,
        startedAt: at,
      };
      if (at_ >= 0) {
        const held = out[at_] as Extract<TurnItem, { k: 'tool' }>;
        out[at_] = { ...held, ...base, status: held.status, startedAt: held.startedAt, input: base.input ?? held.input };
      } else out.push(base);
      return out;
    }
    case 'tool_call_update': {
      const id = str(env.toolCallId);
      let idx = -1;
      for (let i = out.length - 1; i >= 0; i--) {
        const it = out[i];
        if (it.k === 'tool' && it.id === id) {
          idx = i;
          break;
        }
      }
      if (idx < 0) return items;
      const held = out[idx] as Extract<TurnItem, { k: 'tool' }>;
      const status = readToolStatus(env.toolStatus) ?? held.status;
      const terminal = status === 'completed' || status === 'failed';
      out[idx] = {
        ...held,
        title: str(env.toolTitle) || held.title,
        input: toolText(env.toolInput) ?? held.input,
        output: toolText(env.toolOutput) ?? held.output,
        status,
        endedAt: terminal ? (held.endedAt ?? at) : held.endedAt,
      };
      return out;
    }
    case 'plan_update': {
      const entries = readPlan(env.entries);
      const idx = out.findIndex((i) => i.k === 'plan');
      if (entries.length === 0) {
        if (idx >= 0) out.splice(idx, 1);
        return idx >= 0 ? out : items;
      }
      if (idx >= 0) out[idx] = { k: 'plan', seq: out[idx].seq, entries };
      else out.push({ k: 'plan', seq: env.seq, entries });
      return out;
    }
    case 'error': {
      closeThinking(out, at);
      out.push({ k: 'error', seq: env.seq, text: str(env.error) ?? '' });
      return out;
    }
    default:
      return items;
  }
}

/** The turn's tool calls still open end as `status` (the agent will not report them again). */
export function closeOpenTools(items: readonly TurnItem[], status: ToolStatus, at: number): TurnItem[] {
  return items.map((it) =>
    it.k === 'tool' && (it.status === 'pending' || it.status === 'running') ? { ...it, status, endedAt: it.endedAt ?? at } : it,
  );
}

function finish(turn: LiveTurn, env: AcpEnvelope, at: number): LiveTurn {
  const stopped = env.stopReason === 'cancelled';
  const asked = turn.stopAskedAt;
  const items = (stopped ? closeOpenTools(turn.items, 'cancelled', at) : turn.items).map((it) => {
    if (it.k === 'thinking' && it.endedAt === undefined) return { ...it, endedAt: at };
    // The agent reports the calls a stop cut short as failed (a delegation among them): they
    // read as stopped, not as failures.
    if (stopped && asked !== undefined && it.k === 'tool' && it.status === 'failed' && it.endedAt !== undefined && it.endedAt >= asked)
      return { ...it, status: 'cancelled' as ToolStatus };
    return it;
  });
  const usage = env.usage && typeof env.usage === 'object' ? (env.usage as TokenUsage) : null;
  return { ...turn, items, done: true, completeSeq: env.seq, stopReason: str(env.stopReason) ?? 'unknown', usage };
}

function findSeq(log: AcpEnvelope[], seq: number): { found: boolean; at: number } {
  let lo = 0;
  let hi = log.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (log[mid].seq < seq) lo = mid + 1;
    else hi = mid;
  }
  return { found: lo < log.length && log[lo].seq === seq, at: lo };
}

/**
 * Applies a batch of one session's turn events. Repeats (same seq) are dropped; events of an
 * older instance than the turn's are dropped; an event that arrives after later ones is put in
 * seq order and the items are folded again from the log.
 */
export function applyEvents(turn: LiveTurn, envs: readonly AcpEnvelope[], now: number): LiveTurn {
  let log = turn.log;
  let items = turn.items;
  let next = turn;
  let refold = false;
  let copied = false;
  // A run of answer deltas in order is folded as one: a fast stream brings hundreds a frame, and
  // folding each would build a turn and a text value per delta.
  const run: string[] = [];
  let runEvent: AcpEnvelope | null = null;
  const foldRun = () => {
    if (runEvent === null) return;
    items = fold(items, run.length === 1 ? runEvent : { ...runEvent, text: run.join('') }, now);
    run.length = 0;
    runEvent = null;
  };
  for (const env of envs) {
    if (env.instanceId !== next.instanceId || next.done) continue;
    const { found, at } = findSeq(log, env.seq);
    if (found) continue;
    if (!copied) {
      log = log.slice();
      copied = true;
    }
    const late = at < log.length;
    log.splice(at, 0, env);
    if (next.firstEventAt === undefined || (next.firstContentAt === undefined && env.type === 'content_delta'))
      next = { ...next, firstEventAt: next.firstEventAt ?? now, firstContentAt: next.firstContentAt ?? (env.type === 'content_delta' ? now : undefined) };
    if (env.type === 'turn_complete') {
      if (!refold) foldRun();
      next = finish({ ...next, log, items: refold ? foldAll(log, now) : items }, env, now);
      items = next.items;
      refold = false;
      continue;
    }
    if (late) {
      // Folded again from the log at the end, the run with everything else.
      refold = true;
      run.length = 0;
      runEvent = null;
    }
    if (refold) continue;
    const text = env.type === 'content_delta' ? str(env.text) : undefined;
    if (text !== undefined) {
      if (text !== '') {
        if (runEvent !== null && legOf(runEvent) !== legOf(env)) foldRun();
        run.push(text);
        runEvent ??= env;
      }
      continue;
    }
    foldRun();
    items = fold(items, env, now);
  }
  if (refold) items = foldAll(log, now);
  else foldRun();
  if (log === turn.log && items === turn.items && next === turn) return turn;
  return { ...next, log, items };
}

function foldAll(log: AcpEnvelope[], now: number): TurnItem[] {
  let items: TurnItem[] = [];
  for (const env of log) if (env.type !== 'turn_complete') items = fold(items, env, now);
  return items;
}

/**
 * The turn's items with its steers in place: each before the first item of the leg it opened,
 * or after everything when nothing of that leg came yet.
 */
export function turnItems(turn: Pick<LiveTurn, 'items' | 'steers'>): TurnItem[] {
  const { items, steers } = turn;
  if (!steers || steers.length === 0) return items as TurnItem[];
  const out = items.slice();
  const after: TurnItem[] = [];
  for (const s of steers) {
    if (out.some((i) => i.k === 'steer' && i.inputId === s.inputId)) continue;
    const at = s.legId === undefined ? -1 : out.findIndex((i) => i.leg === s.legId);
    if (at >= 0) out.splice(at, 0, { k: 'steer', seq: out[at].seq, inputId: s.inputId, leg: s.legId });
    else after.push({ k: 'steer', seq: Number.MAX_SAFE_INTEGER, inputId: s.inputId, leg: s.legId });
  }
  return after.length > 0 ? [...out, ...after] : out;
}

/**
 * The ids of the user's inputs that a turn shows where the agent took them: those the stored
 * answers name, and those of the running turn.
 */
export function steeredInputs(messages: readonly Message[], liveSteers?: readonly TurnSteer[]): Set<string> {
  const ids = new Set<string>(liveSteers?.map((s) => s.inputId) ?? []);
  for (const m of messages) {
    if (m.role !== 'assistant' || !Array.isArray(m.blocks)) continue;
    for (const b of m.blocks as unknown[]) {
      const r = b as { type?: unknown; inputId?: unknown } | null;
      if (r && r.type === 'steer' && typeof r.inputId === 'string') ids.add(r.inputId);
    }
  }
  return ids;
}

/** The answer text of a turn: its text items joined. */
export function turnText(items: readonly TurnItem[]): string {
  const texts = items.filter((i): i is Extract<TurnItem, { k: 'text' }> => i.k === 'text').map((i) => textOf(i.text));
  // One answer stays the very string its view has: the saved turn is then known to be the same.
  return texts.length === 1 ? texts[0] : texts.join('\n\n');
}

export const TOOL_OUTPUT_LIMIT = 64 * 1024;

/** Stored tool output is cut so that a long session's history stays small. */
export function cutOutput(text: string | undefined): string | undefined {
  if (text === undefined) return undefined;
  const bytes = new TextEncoder().encode(text);
  if (bytes.length <= TOOL_OUTPUT_LIMIT) return text;
  const kept = new TextDecoder().decode(bytes.slice(0, TOOL_OUTPUT_LIMIT)).replace(/\uFFFD+$/, '');
  return `${kept}…（已截断 ${bytes.length - TOOL_OUTPUT_LIMIT} 字节）`;
}

function storedStatus(s: ToolStatus): string {
  if (s === 'failed' || s === 'cancelled' || s === 'interrupted') return 'error';
  return s;
}

/** The message blocks the window stores for a turn's items. */
export function itemsToBlocks(items: readonly TurnItem[], stopReason?: string): unknown[] {
  const blocks: unknown[] = [];
  for (const it of items) {
    switch (it.k) {
      case 'text':
        blocks.push({ type: 'text', text: textOf(it.text) });
        break;
      case 'thinking':
        blocks.push({ type: 'thinking', text: it.text, durationMs: it.endedAt !== undefined ? it.endedAt - it.startedAt : null });
        break;
      case 'tool':
        blocks.push({
          type: 'tool_call',
          toolCallId: it.id,
          toolName: it.name,
          exactToolName: it.exact ?? null,
          title: it.title,
          input: it.input ?? null,
          output: cutOutput(it.output) ?? null,
          status: storedStatus(it.status),
          durationMs: it.endedAt !== undefined ? it.endedAt - it.startedAt : null,
          // Stored as an ended call ("error") for every reader; this window reads why it ended.
          ...(it.status === 'cancelled' || it.status === 'interrupted' ? { endedBy: it.status } : {}),
        });
        break;
      case 'plan':
        blocks.push({ type: 'plan', entries: it.entries });
        break;
      case 'error':
        blocks.push({ type: 'error', retryable: it.retryable ?? false, message: it.text });
        break;
      case 'steer':
        blocks.push({ type: 'steer', inputId: it.inputId });
        break;
    }
  }
  if (stopReason !== undefined) blocks.push({ type: 'turn_end', stopReason });
  return blocks;
}

/**
 * The display items of a stored message: its blocks when they are an array, else its content
 * as one text item. Unknown block types are skipped; a stored image shows as its data URL.
 */
export function blocksToItems(blocks: unknown, content: string): { items: TurnItem[]; stopReason?: string; images: string[] } {
  const images: string[] = [];
  if (!Array.isArray(blocks)) return { items: content === '' ? [] : [{ k: 'text', seq: 0, text: content }], images };
  const items: TurnItem[] = [];
  let stopReason: string | undefined;
  blocks.forEach((b, seq) => {
    if (b === null || typeof b !== 'object') return;
    const r = b as Record<string, unknown>;
    switch (r.type) {
      case 'text':
        if (typeof r.text === 'string') items.push({ k: 'text', seq, text: r.text });
        break;
      case 'thinking': {
        const d = typeof r.durationMs === 'number' ? r.durationMs : 0;
        items.push({ k: 'thinking', seq, text: str(r.text) ?? '', startedAt: 0, endedAt: d });
        break;
      }
      case 'tool_call': {
        const d = typeof r.durationMs === 'number' ? r.durationMs : undefined;
        items.push({
          k: 'tool',
          seq,
          id: str(r.toolCallId) ?? `tool-${seq}`,
          name: str(r.toolName) ?? 'tool',
          exact: str(r.exactToolName),
          title: str(r.title) ?? '',
          input: str(r.input),
          output: str(r.output),
          status: r.endedBy === 'cancelled' || r.endedBy === 'interrupted' ? r.endedBy : (readToolStatus(r.status) ?? 'completed'),
          startedAt: 0,
          endedAt: d,
        });
        break;
      }
      case 'plan':
        items.push({ k: 'plan', seq, entries: readPlan(r.entries) });
        break;
      case 'error':
        items.push({ k: 'error', seq, text: str(r.message) ?? '', retryable: r.retryable === true });
        break;
      case 'steer':
        if (typeof r.inputId === 'string') items.push({ k: 'steer', seq, inputId: r.inputId });
        break;
      case 'turn_end':
        stopReason = str(r.stopReason);
        break;
      case 'image': {
        const url = str(r.url) ?? (typeof r.data === 'string' ? `data:${str(r.mimeType) ?? 'image/png'};base64,${r.data}` : undefined);
        if (url && /^data:image\/(png|jpeg|gif|webp);base64,/.test(url)) images.push(url);
        break;
      }
    }
  });
  if (items.length === 0 && content !== '') items.push({ k: 'text', seq: 0, text: content });
  return { items, stopReason, images };
}

/** Sum of the tool calls' run time, for the message timing. */
export function toolMs(items: readonly TurnItem[]): number {
  let sum = 0;
  for (const it of items) if (it.k === 'tool' && it.endedAt !== undefined) sum += Math.max(0, it.endedAt - it.startedAt);
  return sum;
}
