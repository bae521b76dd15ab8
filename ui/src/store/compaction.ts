// Compaction of a session's context, as the window follows it: whether a manual compaction can
// be offered, the session's maintenance record (the one open now, or the last one that closed
// while the window looked), the compactions the agent reported, and the uncertain ends that the
// user settles. A record may carry a context transition (a move of the session to a model with a
// smaller window, compacting first): the window follows its phases in the record it receives.
//
// Ordering: a maintenance record is taken only at a revision higher than the one held (command
// answers and events of one record may cross); an operation is kept per id at its highest
// revision, and a copy that names another session, instance, run or generation than the one
// held is dropped. A capability event of an older runtime instance than the one held is dropped.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';

export type CompactionStatus = 'running' | 'succeeded' | 'failed' | 'interrupted' | 'unknown';
export type CompactionInstallation = 'pending' | 'installed' | 'skipped' | 'unverified';

export interface CompactionOperation {
  operationId: string;
  sessionId: string;
  instanceId: string;
  runId: string | null;
  generation: number;
  sourceSequence: number;
  revision: number;
  mode: 'auto' | 'manual';
  status: CompactionStatus;
  installation: CompactionInstallation;
  startedAt: string | null;
  observedAt: string;
  beforeTokens: number | null;
  afterTokens: number | null;
  fenced: boolean;
  protocolAnomaly: boolean;
  failureReason?: string;
}

export interface CompactionMaintenance {
  operationId: string;
  sessionId: string;
  revision: number;
  requestFingerprint: string;
  instanceId: string | null;
  windowsJobName: string | null;
  unixProcessGroup?: { pgid: number; bootId: string; leaderStartedMicros: number };
  dispatched: boolean;
  requestEnded: boolean;
  closed: boolean;
  recoveryPending: boolean;
  error: string | null;
  contextTransition?: ContextTransition;
}

/** An endpoint and model as a transition froze it: its window in tokens and its configuration. */
export interface ContextSelection {
  endpointId: string;
  modelId: string;
  capacity: number;
  configFingerprint: string;
}

export const TRANSITION_PHASES = ['preparing', 'compacting', 'checking', 'applying', 'cancelling', 'completed', 'cancelled', 'failed'] as const;
export type ContextTransitionPhase = (typeof TRANSITION_PHASES)[number];

export interface ContextTransitionParent {
  runId: string;
  inputId: string;
  revision: number;
}

export interface ContextTransitionRuntime {
  instanceId: string;
  windowsJobName: string | null;
  unixProcessGroup: { pgid: number; bootId: string; leaderStartedMicros: number } | null;
}

/** The move of a session from its source selection to a target with a smaller window. */
export interface ContextTransition {
  source: ContextSelection;
  target: ContextSelection;
  nativeSessionId: string;
  phase: ContextTransitionPhase;
  parent?: ContextTransitionParent;
  targetRuntime?: ContextTransitionRuntime;
}

export interface MaintenanceState {
  maintenance: CompactionMaintenance;
  operation: CompactionOperation | null;
}

/** The one text of "compaction://error": the outcome of the operation is not known. */
export const UNCONFIRMED_TEXT = '压缩状态尚未确认，请核对原执行';
/** An answer that names another request than the one sent is not taken. */
export const FOREIGN_ANSWER_TEXT = '压缩应答与请求不符，请重新核对';

const STATUS: ReadonlySet<string> = new Set(['running', 'succeeded', 'failed', 'interrupted', 'unknown']);
const INSTALLATION: ReadonlySet<string> = new Set(['pending', 'installed', 'skipped', 'unverified']);
const count = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const textOrNull = (v: unknown) => v === null || typeof v === 'string';
const countOrNull = (v: unknown) => v === null || count(v);

export function readOperation(v: unknown): CompactionOperation | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const ok =
    typeof o.operationId === 'string' &&
    o.operationId !== '' &&
    typeof o.sessionId === 'string' &&
    typeof o.instanceId === 'string' &&
    textOrNull(o.runId) &&
    count(o.generation) &&
    count(o.sourceSequence) &&
    count(o.revision) &&
    (o.mode === 'auto' || o.mode === 'manual') &&
    typeof o.status === 'string' &&
    STATUS.has(o.status) &&
    typeof o.installation === 'string' &&
    INSTALLATION.has(o.installation) &&
    textOrNull(o.startedAt) &&
    typeof o.observedAt === 'string' &&
    countOrNull(o.beforeTokens) &&
    countOrNull(o.afterTokens) &&
    typeof o.fenced === 'boolean' &&
    typeof o.protocolAnomaly === 'boolean' &&
    (o.failureReason === undefined || typeof o.failureReason === 'string');
  return ok ? (o as unknown as CompactionOperation) : null;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const PHASES: ReadonlySet<string> = new Set(TRANSITION_PHASES);

function readSelection(v: unknown): ContextSelection | null {
  if (!isObject(v)) return null;
  const ok =
    typeof v.endpointId === 'string' && typeof v.modelId === 'string' && count(v.capacity) && typeof v.configFingerprint === 'string';
  return ok ? { endpointId: v.endpointId as string, modelId: v.modelId as string, capacity: v.capacity as number, configFingerprint: v.configFingerprint as string } : null;
}

function readProcessGroup(v: unknown): ContextTransitionRuntime['unixProcessGroup'] | undefined {
  if (v === null || v === undefined) return null;
  if (!isObject(v) || !count(v.pgid) || typeof v.bootId !== 'string' || !count(v.leaderStartedMicros)) return undefined;
  return { pgid: v.pgid as number, bootId: v.bootId as string, leaderStartedMicros: v.leaderStartedMicros as number };
}

/** A record's transition as it travels; null for one the window cannot follow. */
export function readTransition(v: unknown): ContextTransition | null {
  if (!isObject(v)) return null;
  const source = readSelection(v.source);
  const target = readSelection(v.target);
  if (!source || !target || typeof v.nativeSessionId !== 'string' || typeof v.phase !== 'string' || !PHASES.has(v.phase)) return null;
  const t: ContextTransition = { source, target, nativeSessionId: v.nativeSessionId, phase: v.phase as ContextTransitionPhase };
  if (v.parent !== undefined) {
    const p = v.parent;
    if (!isObject(p) || typeof p.runId !== 'string' || typeof p.inputId !== 'string' || !count(p.revision)) return null;
    t.parent = { runId: p.runId, inputId: p.inputId, revision: p.revision };
  }
  if (v.targetRuntime !== undefined) {
    const r = v.targetRuntime;
    if (!isObject(r) || typeof r.instanceId !== 'string' || !textOrNull(r.windowsJobName ?? null)) return null;
    const group = readProcessGroup(r.unixProcessGroup);
    if (group === undefined) return null;
    t.targetRuntime = { instanceId: r.instanceId, windowsJobName: (r.windowsJobName as string | null | undefined) ?? null, unixProcessGroup: group };
  }
  return t;
}

/** Whether a phase ends the transition (the record closes with it). */
export function transitionEnded(phase: ContextTransitionPhase): boolean {
  return phase === 'completed' || phase === 'cancelled' || phase === 'failed';
}

export function readState(v: unknown): MaintenanceState | null {
  if (!v || typeof v !== 'object') return null;
  const s = v as { maintenance?: unknown; operation?: unknown };
  const m = s.maintenance as Partial<CompactionMaintenance> | undefined;
  if (!m || typeof m !== 'object') return null;
  if (
    typeof m.operationId !== 'string' ||
    typeof m.sessionId !== 'string' ||
    !count(m.revision) ||
    typeof m.dispatched !== 'boolean' ||
    typeof m.requestEnded !== 'boolean' ||
    typeof m.closed !== 'boolean' ||
    typeof m.recoveryPending !== 'boolean' ||
    !textOrNull(m.error ?? null)
  )
    return null;
  const operation = s.operation === null || s.operation === undefined ? null : readOperation(s.operation);
  if (s.operation !== null && s.operation !== undefined && !operation) return null;
  // The operation of a record is the record's own compaction; any other is not this record's.
  if (operation && (operation.operationId !== m.operationId || operation.sessionId !== m.sessionId)) return null;
  let maintenance = m as CompactionMaintenance;
  if (m.contextTransition !== undefined) {
    // A transition the window cannot read is not guessed at: the record is not taken.
    const transition = readTransition(m.contextTransition);
    if (!transition) return null;
    maintenance = { ...maintenance, contextTransition: transition };
  }
  return { maintenance, operation };
}

/** Whether `next` may replace `held`: a new copy, or another copy of the same operation, same identity, higher revision. */
export function newerOperation(held: CompactionOperation | undefined, next: CompactionOperation): boolean {
  if (!held) return true;
  if (held.sessionId !== next.sessionId || held.instanceId !== next.instanceId || held.runId !== next.runId || held.generation !== next.generation) return false;
  return next.revision > held.revision;
}

/** The history with `op` taken in: in its place when held, else at the end (insertion order). */
export function mergeOperation(list: readonly CompactionOperation[], op: CompactionOperation): CompactionOperation[] {
  const i = list.findIndex((o) => o.operationId === op.operationId);
  if (i < 0) return [...list, op];
  if (!newerOperation(list[i], op)) return list as CompactionOperation[];
  const next = list.slice();
  next[i] = op;
  return next;
}

/** The operation's new context size, once its context is known to be installed. */
export function installedTokens(op: CompactionOperation): number | null {
  return op.installation === 'installed' && op.afterTokens !== null ? op.afterTokens : null;
}

/** What the indicator says of an operation (null: nothing under way to say). */
export function operationText(op: CompactionOperation): string {
  if (!op.fenced && op.status === 'running') return op.mode === 'auto' ? '智能体正在自动压缩上下文…' : '正在压缩上下文…';
  if (!op.fenced) return '正在等待压缩结果…';
  if (op.protocolAnomaly) return '压缩结果有矛盾，未采用新上下文';
  switch (op.status) {
    case 'succeeded':
      if (op.installation === 'installed') return '上下文已压缩';
      // A skip the agent never started a compaction for: it found nothing to compact.
      if (op.installation === 'skipped') return op.startedAt === null ? '没有可压缩的内容，上下文保持不变' : '压缩已完成，智能体保留了原上下文';
      return '压缩已完成，新上下文未确认';
    case 'failed':
      return '上下文压缩失败';
    case 'interrupted':
      return '上下文压缩被中断';
    default:
      return '压缩结果未知';
  }
}

/** One line per phase of a context transition, as the transition view shows it. */
export const PHASE_TEXTS: Record<ContextTransitionPhase, string> = {
  preparing: '正在核对原会话与目标模型',
  compacting: '正在整理原会话上下文',
  checking: '正在核对整理后的上下文是否放得下',
  applying: '正在切换到目标模型',
  cancelling: '正在取消模型切换',
  completed: '已切换到目标模型',
  cancelled: '模型切换已取消，保留原模型',
  failed: '模型切换未完成，保留原模型',
};

/** A window size as the picker and the transition view write it ("200k", "1M"). */
export function capacityText(tokens: number): string {
  if (tokens >= 1_000_000) return `${Number((tokens / 1_000_000).toFixed(1))}M`;
  if (tokens >= 1000) return `${Math.round(tokens / 1000)}k`;
  return String(tokens);
}

/** The phases the window saw a transition pass, in order, with `phase` taken in. */
export function withPhase(seen: readonly ContextTransitionPhase[] | undefined, phase: ContextTransitionPhase): ContextTransitionPhase[] {
  const list = seen ?? [];
  return list[list.length - 1] === phase ? (list as ContextTransitionPhase[]) : [...list, phase];
}

/** What the window says of a maintenance record: its own text when it has one, else its step. */
export function maintenanceText(s: MaintenanceState): string {
  const m = s.maintenance;
  if (m.error) return shownError(m.error);
  if (m.contextTransition) return PHASE_TEXTS[m.contextTransition.phase];
  if (m.closed) return s.operation ? operationText(s.operation) : '压缩已结束';
  if (!m.dispatched) return '正在准备压缩…';
  if (s.operation) return operationText(s.operation);
  return '正在压缩上下文…';
}

/** Tokens before and after, as far as they were reported ("12k → 3k"). */
export function tokensText(op: CompactionOperation | null): string | null {
  if (!op || (op.beforeTokens === null && op.afterTokens === null)) return null;
  const t = (n: number | null) => (n === null ? '未知' : `${n.toLocaleString('zh-CN')} 词元`);
  return `压缩前 ${t(op.beforeTokens)} → 压缩后 ${t(op.afterTokens)}`;
}

/** A native timestamp as the user's local date and time to the second; the text as it came when it is not one. */
export function localTime(iso: string | null): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The instructions of the manual compactions this window asked for, by operation id: the native
// record keeps only their fingerprint, and the history shows what was asked.
const INSTRUCTIONS_KEY = 'corvane.compaction.instructions';
const INSTRUCTIONS_KEPT = 200;

function keptInstructions(): Record<string, string> {
  try {
    const v: unknown = JSON.parse(globalThis.localStorage?.getItem(INSTRUCTIONS_KEY) ?? '{}');
    return v && typeof v === 'object' ? (v as Record<string, string>) : {};
  } catch {
    return {};
  }
}

function keepInstructions(operationId: string, instructions: string): void {
  const text = instructions.trim();
  if (text === '') return;
  const all = Object.entries({ ...keptInstructions(), [operationId]: text }).slice(-INSTRUCTIONS_KEPT);
  try {
    globalThis.localStorage?.setItem(INSTRUCTIONS_KEY, JSON.stringify(Object.fromEntries(all)));
  } catch {
    // A full or refused storage loses only the text shown in the history.
  }
}

/** The instructions a manual compaction was asked with, when this window asked for it. */
export function compactionInstructions(operationId: string): string | undefined {
  const v = keptInstructions()[operationId];
  return typeof v === 'string' ? v : undefined;
}

/**
 * Where each compaction sits in the conversation: the index of the first message created after
 * it was observed (the messages' length when none was), for the compactions that ended.
 */
export function compactionMarkers(messages: readonly { createdAt: string }[], history: readonly CompactionOperation[]): Map<number, CompactionOperation[]> {
  const out = new Map<number, CompactionOperation[]>();
  for (const op of history) {
    if (!op.fenced) continue;
    const at = Date.parse(op.startedAt ?? op.observedAt);
    if (Number.isNaN(at)) continue;
    let i = messages.findIndex((m) => Date.parse(m.createdAt) > at);
    if (i < 0) i = messages.length;
    out.set(i, [...(out.get(i) ?? []), op]);
  }
  return out;
}

/** The command text a request becomes, as the native side builds it; requests that match share an id. */
export function requestKey(instructions: string): string {
  const t = instructions.trim();
  return t === '' ? '/compact' : `/compact ${t}`;
}

export interface CompactionState {
  /** Per session: whether manual compaction can be offered, once known. */
  supported: Record<string, boolean | undefined>;
  /** Per session: the runtime instance whose capability event is held. */
  capabilityInstance: Record<string, number | undefined>;
  /** Per session: the maintenance record shown (open, or the last one closed while watched). */
  record: Record<string, MaintenanceState | undefined>;
  /** Per session: the operations the agent reported, in insertion order. */
  history: Record<string, CompactionOperation[] | undefined>;
  /** Per operation id: the uncertain-outcome text of "compaction://error". */
  uncertain: Record<string, string | undefined>;
  /** Per session: the last refusal or failure, as shown. */
  error: Record<string, string | undefined>;
  /** Per session: a request or recovery of the window under way. */
  busy: Record<string, boolean | undefined>;
  /** Per operation id: the phases of its context transition the window saw, in order. */
  phases: Record<string, ContextTransitionPhase[] | undefined>;
  /** Per operation id: an open record found when the session's controls were loaded, not one this page started. */
  found: Record<string, boolean | undefined>;
  /** Per operation id: the compaction a model switch ran (its record carries a context transition). */
  switchCompactions: Record<string, true | undefined>;
  /** Per session: the request the window sent and has no sure answer to (kept for a retry under its id). */
  unanswered: Record<string, { operationId: string; key: string } | undefined>;

  /** Loads a session's controls: capability and open record together, then other records known open, then the history. */
  load: (sessionId: string) => Promise<void>;
  /** A state from an answer or an event; taken when it is newer than the one held. Answers whether it was. */
  acceptState: (state: unknown) => boolean;
  /** "compaction_update" of the agent's events (the envelope's session and its operation). */
  applyOperation: (sessionId: string, operation: unknown) => void;
  /** "compaction://capability". */
  applyCapability: (payload: unknown) => void;
  /** "compaction://error". */
  applyError: (payload: unknown) => void;
  /** Asks the agent to compact the session's context; true once the request is known delivered or settled. */
  compact: (sessionId: string, projectPath: string, instructions: string) => Promise<boolean>;
  /** Settles the session's open record: waiting for its execution, or ending it as incomplete. */
  recover: (sessionId: string, finishIncomplete: boolean) => Promise<boolean>;
  /** Asks the agent to stop the compaction turn under way (it ends the turn; the record says how it ended). */
  stop: (sessionId: string, projectPath: string) => Promise<void>;
  /** Lets go of a closed record shown. */
  dismiss: (sessionId: string) => void;
  /** Reads every session whose controls were loaded again (after the link was down). */
  reread: () => Promise<void>;
}

export const useCompactionStore = create<CompactionState>()((set, get) => {
  const put = <K extends 'supported' | 'error' | 'busy' | 'unanswered'>(key: K, sid: string, value: CompactionState[K][string]) =>
    set((st) => ({ [key]: { ...st[key], [sid]: value } }) as Partial<CompactionState>);
  // Per session: bumped by each capability event, so a command answer older than an event loses.
  const capabilitySeen: Record<string, number> = {};

  const readOne = async (sid: string, operationId: string): Promise<MaintenanceState | null> => {
    try {
      const s = readState(await invoke('chat_compaction_maintenance_state', { session_id: sid, operation_id: operationId }));
      if (s) get().acceptState(s);
      return s;
    } catch {
      return null;
    }
  };

  const loadHistory = async (sid: string) => {
    try {
      const list = await invoke<unknown[]>('chat_compaction_list', { session_id: sid });
      let merged = get().history[sid] ?? [];
      const read: CompactionOperation[] = [];
      for (const v of Array.isArray(list) ? list : []) {
        const op = readOperation(v);
        if (op && op.sessionId === sid) read.push(op);
      }
      // The listing's order is the native insertion order; operations seen only in events stay after it.
      const listed = new Set(read.map((o) => o.operationId));
      const rest = merged.filter((o) => !listed.has(o.operationId));
      merged = read.map((o) => {
        const held = merged.find((h) => h.operationId === o.operationId);
        return held && !newerOperation(held, o) ? held : o;
      });
      set((st) => ({ history: { ...st.history, [sid]: [...merged, ...rest] } }));
      // A manual compaction may have been a model switch's: its record says so.
      for (const op of read) {
        if (op.mode !== 'manual' || get().switchCompactions[op.operationId]) continue;
        // The record the page holds says it already (acceptState marked a switch's).
        if (get().record[sid]?.maintenance.operationId === op.operationId) continue;
        const state = await invoke('chat_compaction_maintenance_state', { session_id: sid, operation_id: op.operationId }).then(readState, () => null);
        if (state?.maintenance.contextTransition) set((st) => ({ switchCompactions: { ...st.switchCompactions, [op.operationId]: true } }));
      }
    } catch (e) {
      put('error', sid, shownError(e));
    }
  };

  return {
    supported: {},
    capabilityInstance: {},
    record: {},
    history: {},
    uncertain: {},
    phases: {},
    found: {},
    switchCompactions: {},
    error: {},
    busy: {},
    unanswered: {},

    load: async (sid) => {
      const seen = capabilitySeen[sid] ?? 0;
      // What the window held open before it asked: the answer may name another record, or none.
      const before = new Set<string>();
      const held = get().record[sid];
      if (held && !held.maintenance.closed) before.add(held.maintenance.operationId);
      const asked = get().unanswered[sid]?.operationId;
      if (asked) before.add(asked);
      let active: string | null = null;
      const [supported] = await Promise.all([
        invoke<boolean>('chat_compaction_supported', { session_id: sid }).then(
          (v) => v === true,
          () => false,
        ),
        invoke('chat_compaction_active', { session_id: sid }).then(
          (v) => {
            const s = readState(v);
            if (s && s.maintenance.sessionId === sid) {
              active = s.maintenance.operationId;
              const ours = before.has(s.maintenance.operationId);
              if (get().acceptState(s) && !ours && !s.maintenance.closed)
                set((st) => ({ found: { ...st.found, [s.maintenance.operationId]: true } }));
            }
          },
          (e) => put('error', sid, shownError(e)),
        ),
      ]);
      // A capability event that came meanwhile is newer than the answer.
      if ((capabilitySeen[sid] ?? 0) === seen) put('supported', sid, supported);
      for (const id of before) if (id !== active) await readOne(sid, id);
      await loadHistory(sid);
    },

    acceptState: (v) => {
      const s = readState(v);
      if (!s) return false;
      const sid = s.maintenance.sessionId;
      const held = get().record[sid];
      if (held && held.maintenance.operationId === s.maintenance.operationId && s.maintenance.revision <= held.maintenance.revision) {
        // The same record at the revision held: only a newer copy of its operation is taken.
        if (s.operation && s.maintenance.revision === held.maintenance.revision) get().applyOperation(sid, s.operation);
        return s.maintenance.revision === held.maintenance.revision;
      }
      // Another record replaces an open one only when that one is closed or this one is open.
      if (held && held.maintenance.operationId !== s.maintenance.operationId && !held.maintenance.closed && s.maintenance.closed) return false;
      const transition = s.maintenance.contextTransition;
      set((st) => ({
        record: { ...st.record, [sid]: s },
        phases: transition ? { ...st.phases, [s.maintenance.operationId]: withPhase(st.phases[s.maintenance.operationId], transition.phase) } : st.phases,
        switchCompactions: transition ? { ...st.switchCompactions, [s.maintenance.operationId]: true } : st.switchCompactions,
      }));
      if (s.operation) get().applyOperation(sid, s.operation);
      const u = get().unanswered[sid];
      if (u && u.operationId === s.maintenance.operationId && s.maintenance.dispatched) put('unanswered', sid, undefined);
      return true;
    },

    applyOperation: (sid, v) => {
      const op = readOperation(v);
      if (!op || op.sessionId !== sid) return;
      const list = get().history[sid] ?? [];
      const next = mergeOperation(list, op);
      if (next === list) return;
      set((st) => {
        const rec = st.record[sid];
        const record = rec && rec.maintenance.operationId === op.operationId ? { ...st.record, [sid]: { ...rec, operation: op } } : st.record;
        return { history: { ...st.history, [sid]: next }, record };
      });
    },

    applyCapability: (p) => {
      if (!p || typeof p !== 'object') return;
      const { sessionId, instanceId, supported } = p as { sessionId?: unknown; instanceId?: unknown; supported?: unknown };
      if (typeof sessionId !== 'string' || typeof instanceId !== 'number' || typeof supported !== 'boolean') return;
      const held = get().capabilityInstance[sessionId];
      if (held !== undefined && instanceId < held) return;
      capabilitySeen[sessionId] = (capabilitySeen[sessionId] ?? 0) + 1;
      set((st) => ({
        capabilityInstance: { ...st.capabilityInstance, [sessionId]: instanceId },
        supported: { ...st.supported, [sessionId]: supported },
      }));
    },

    applyError: (p) => {
      if (!p || typeof p !== 'object') return;
      const { operationId, message } = p as { operationId?: unknown; message?: unknown };
      if (typeof operationId !== 'string') return;
      set((st) => ({ uncertain: { ...st.uncertain, [operationId]: typeof message === 'string' && message !== '' ? message : UNCONFIRMED_TEXT } }));
    },

    compact: async (sid, projectPath, instructions) => {
      if (get().busy[sid]) return false;
      const key = requestKey(instructions);
      const earlier = get().unanswered[sid];
      // A retry of the same request keeps its id: the native side answers what it stored under it.
      const operationId = earlier && earlier.key === key ? earlier.operationId : crypto.randomUUID();
      put('unanswered', sid, { operationId, key });
      keepInstructions(operationId, instructions);
      put('busy', sid, true);
      put('error', sid, undefined);
      try {
        let answer: unknown;
        try {
          answer = await invoke('chat_compact', { session_id: sid, project_path: projectPath, operation_id: operationId, instructions });
        } catch (e) {
          // The call failed, but the request may have been stored and sent before its answer was lost.
          const after = await readOne(sid, operationId);
          if (after && after.maintenance.dispatched) return true;
          // Closed without a command: the record says so; the refusal says why.
          if (after && after.maintenance.closed) put('unanswered', sid, undefined);
          put('error', sid, shownError(e));
          return false;
        }
        const s = readState(answer);
        if (!s || s.maintenance.sessionId !== sid || s.maintenance.operationId !== operationId) {
          put('error', sid, FOREIGN_ANSWER_TEXT);
          return false;
        }
        get().acceptState(s);
        put('unanswered', sid, undefined);
        // Closed without a command: the record shown says why (its own text).
        if (s.maintenance.closed && !s.maintenance.dispatched) return false;
        return true;
      } finally {
        put('busy', sid, false);
      }
    },

    recover: async (sid, finishIncomplete) => {
      const held = get().record[sid];
      if (!held || get().busy[sid]) return false;
      const { operationId, revision } = held.maintenance;
      put('busy', sid, true);
      put('error', sid, undefined);
      try {
        const s = readState(
          await invoke('chat_compaction_recover', { session_id: sid, operation_id: operationId, revision, finish_incomplete: finishIncomplete }),
        );
        if (!s || s.maintenance.sessionId !== sid || s.maintenance.operationId !== operationId) {
          put('error', sid, FOREIGN_ANSWER_TEXT);
          return false;
        }
        get().acceptState(s);
        if (s.maintenance.closed) set((st) => ({ uncertain: { ...st.uncertain, [operationId]: undefined } }));
        void loadHistory(sid);
        return s.maintenance.closed;
      } catch (e) {
        put('error', sid, shownError(e));
        // The record may have moved on (a newer revision, or closed meanwhile): show it as it is now.
        await readOne(sid, operationId);
        return false;
      } finally {
        put('busy', sid, false);
      }
    },

    stop: async (sid, projectPath) => {
      try {
        await invoke('chat_stop', { session_id: sid, project_path: projectPath });
      } catch (e) {
        put('error', sid, shownError(e));
      }
    },

    dismiss: (sid) => {
      const held = get().record[sid];
      if (held?.maintenance.closed) set((st) => ({ record: { ...st.record, [sid]: undefined }, error: { ...st.error, [sid]: undefined } }));
    },

    reread: async () => {
      const sids = new Set([...Object.keys(get().record), ...Object.keys(get().history)]);
      await Promise.all([...sids].map((sid) => get().load(sid)));
    },
  };
});
