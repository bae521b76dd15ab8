// The ordering rules of pushed state, as pure functions: each takes what the window holds and
// what just arrived and says what to hold next. Pushed events may arrive late, twice or out of
// order; these decide which one is current.
import type {
  AcpEnvelope,
  ReloadState,
  RunEventContext,
  RunLease,
  RunLeg,
  StartupEvent,
} from '../chat/types';

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function isCount(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

/** Start-up progress: the highest instance wins, then within it the highest sequence. */
export function acceptStartup(held: StartupEvent | undefined, next: StartupEvent): boolean {
  if (!held) return true;
  if (next.instance_id !== held.instance_id) return next.instance_id > held.instance_id;
  return next.sequence > held.sequence;
}

/** Reads a `chat://startup` payload; null when it is not one. */
export function readStartup(payload: unknown): StartupEvent | null {
  if (!isRecord(payload)) return null;
  const { session_id, instance_id, generation, sequence, status } = payload;
  if (typeof session_id !== 'string' || !isCount(instance_id) || !isCount(sequence) || !isRecord(status)) return null;
  if (typeof status.phase !== 'string') return null;
  return {
    session_id,
    instance_id,
    generation: isCount(generation) ? generation : 0,
    sequence,
    status: {
      ...status,
      phase: status.phase,
      failure_code: typeof status.failure_code === 'string' ? status.failure_code : null,
    },
  };
}

/** Runtime-reload state: a later generation wins; within one generation the newer report. */
export function acceptReload(held: ReloadState | undefined, next: ReloadState): boolean {
  return !held || next.generation >= held.generation;
}

export function readReload(value: unknown): ReloadState | null {
  if (!isRecord(value) || !isCount(value.generation) || typeof value.status !== 'string') return null;
  return { generation: value.generation, status: value.status, error: typeof value.error === 'string' ? value.error : null };
}

/** Queue snapshots are replaced by revision; an older one that arrives late is dropped. */
export function acceptRevision(held: { revision: number } | undefined, next: { revision: number }): boolean {
  return !held || next.revision >= held.revision;
}

/** A run's instance id as decimal text (leases carry text, event envelopes a number). */
function instanceText(v: unknown): string | null {
  if (isCount(v)) return String(v);
  if (typeof v === 'string' && /^\d+$/.test(v)) return v;
  return null;
}

function readLease(v: unknown): RunLease | null {
  if (!isRecord(v)) return null;
  const { runId, legId } = v;
  const instanceId = instanceText(v.instanceId);
  if (typeof runId !== 'string' || runId === '' || typeof legId !== 'string' || legId === '') return null;
  if (instanceId === null) return null;
  return { runId, legId, instanceId };
}

/** Reads a RunEventContext; null when its lease is incomplete. */
export function readExecution(v: unknown): RunEventContext | null {
  if (!isRecord(v)) return null;
  const lease = readLease(v.lease);
  if (!lease || typeof v.inputId !== 'string') return null;
  const ids = Array.isArray(v.resultMessageIds) ? v.resultMessageIds.filter((x): x is string => typeof x === 'string') : [];
  return {
    lease,
    inputId: v.inputId,
    resultMessageIds: ids,
    terminalEventId: typeof v.terminalEventId === 'string' ? v.terminalEventId : null,
    handoffFrom: readLease(v.handoffFrom),
    stepOffset: typeof v.stepOffset === 'number' ? v.stepOffset : undefined,
    continuesRun: v.continuesRun === true,
  };
}

function sameLease(a: RunLease, b: RunLease): boolean {
  return a.runId === b.runId && a.legId === b.legId && a.instanceId === b.instanceId;
}

export interface Expectation {
  /** The input the session waits on (the send's receipt or a queue start). */
  inputId?: string;
  /** The run the session follows, once known. */
  runId?: string;
}

export type ExecutionVerdict =
  | { accept: true; followed: RunEventContext }
  | { accept: false; reason: 'incomplete' | 'instance' | 'foreign' | 'stale' };

/**
 * Whether an event's run context belongs to the execution the session follows. One execution
 * per session: the first acceptable context becomes the followed one; the same lease keeps
 * it; another lease replaces it only when it is a later leg of the same run and input, handed
 * over from the followed leg (or, on one instance, from the leg just before its own in the
 * run's legs, with every leg in between on that instance).
 */
export function acceptExecution(
  followed: RunEventContext | null,
  raw: unknown,
  expect: Expectation,
  eventInstanceId?: number,
  legs?: RunLeg[],
): ExecutionVerdict {
  const ctx = readExecution(raw);
  if (!ctx) return { accept: false, reason: 'incomplete' };
  if (eventInstanceId !== undefined && ctx.lease.instanceId !== String(eventInstanceId)) return { accept: false, reason: 'instance' };
  if (expect.inputId !== undefined && ctx.inputId !== expect.inputId) return { accept: false, reason: 'foreign' };
  if (expect.runId !== undefined && ctx.lease.runId !== expect.runId) return { accept: false, reason: 'foreign' };
  if (!followed) return { accept: true, followed: ctx };
  if (ctx.inputId !== followed.inputId || ctx.lease.runId !== followed.lease.runId) return { accept: false, reason: 'foreign' };
  if (sameLease(ctx.lease, followed.lease)) return { accept: true, followed: ctx };
  if (ctx.lease.legId === followed.lease.legId) return { accept: false, reason: 'stale' };
  if (ctx.handoffFrom && sameLease(ctx.handoffFrom, followed.lease)) return { accept: true, followed: ctx };
  if (ctx.handoffFrom && legs && ctx.lease.instanceId === followed.lease.instanceId) {
    const from = legs.findIndex((l) => l.legId === followed.lease.legId);
    const own = legs.findIndex((l) => l.legId === ctx.lease.legId);
    const before = own > 0 ? legs[own - 1] : undefined;
    if (
      from >= 0 &&
      own > from &&
      before?.legId === ctx.handoffFrom.legId &&
      legs.slice(from, own + 1).every((l) => instanceText(l.instanceId) === ctx.lease.instanceId)
    ) {
      return { accept: true, followed: ctx };
    }
  }
  return { accept: false, reason: 'stale' };
}

/**
 * Reads an `acp://event` payload: compact JSON text (or, tolerated, the object itself). The
 * instance id may come as decimal text. Null for anything that is not an event envelope.
 */
export function readEnvelope(payload: unknown): AcpEnvelope | null {
  let v: unknown = payload;
  if (typeof payload === 'string') {
    try {
      v = JSON.parse(payload);
    } catch {
      return null;
    }
  }
  if (!isRecord(v)) return null;
  const instance = typeof v.instanceId === 'string' && /^\d+$/.test(v.instanceId) ? Number(v.instanceId) : v.instanceId;
  const connection = typeof v.connectionId === 'string' ? v.connectionId : v.sessionId;
  if (!isCount(v.seq) || !isCount(instance) || typeof connection !== 'string' || typeof v.type !== 'string') return null;
  return { ...v, seq: v.seq, connectionId: connection, instanceId: instance, type: v.type } as AcpEnvelope;
}
