// The session state the agent and the native side report, as the chat store folds it: the
// connection status, usage, models, MCP readiness and API retries of the agent's events, the
// start-up and runtime-reload states, and the timing phases of a send.
import type { AcpEnvelope } from '../chat/types';
import type { SessionMeta } from '../chat/status';
import { acceptReload, acceptStartup } from '../events/order';
import { installedTokens, readOperation } from './compaction';
import { emptyMeta, type ChatKit, type ChatState } from './chatState';

export const META_TYPES: ReadonlySet<string> = new Set([
  'status_changed',
  'usage_update',
  'model_list_ready',
  'model_changed',
  'mcp_readiness',
  'api_retry',
  // Its operation's installed context is the session's new context size.
  'compaction_update',
]);

const STARTUP_STATUS: Record<string, string> = { ready: 'connected', failed: 'disconnected' };

export function applyMeta(meta: SessionMeta, env: AcpEnvelope): SessionMeta {
  const held = meta.seqs[env.type];
  if (held !== undefined && env.seq <= held) return meta;
  const next: SessionMeta = { ...meta, seqs: { ...meta.seqs, [env.type]: env.seq } };
  switch (env.type) {
    case 'status_changed':
      if (typeof env.status === 'string') next.status = env.status;
      // A new turn: the retries of the last one are over.
      if (env.status === 'prompting') delete next.apiRetry;
      break;
    case 'usage_update':
      if (typeof env.used === 'number' && typeof env.size === 'number') next.usage = { used: env.used, size: env.size };
      break;
    case 'model_list_ready': {
      const models = Array.isArray(env.models) ? env.models : [];
      next.models = models
        .filter((m): m is { id: string; name?: unknown } => !!m && typeof (m as { id?: unknown }).id === 'string')
        .map((m) => ({ id: m.id, name: typeof m.name === 'string' ? m.name : m.id }));
      if (typeof env.currentModel === 'string') next.currentModel = env.currentModel;
      break;
    }
    case 'model_changed':
      if (typeof env.modelId === 'string') next.currentModel = env.modelId;
      if (typeof env.modelName === 'string') next.currentModelName = env.modelName;
      break;
    case 'mcp_readiness': {
      const r = env.readiness as { state?: unknown; servers?: unknown } | undefined;
      if (r && typeof r.state === 'string')
        next.mcp = { state: r.state, servers: Array.isArray(r.servers) ? (r.servers as { name: string; status: string }[]) : [] };
      break;
    }
    case 'api_retry':
      if (env.retry && typeof env.retry === 'object') next.apiRetry = env.retry as SessionMeta['apiRetry'];
      break;
    case 'compaction_update': {
      const op = readOperation(env.operation);
      const tokens = op && op.sessionId === env.connectionId ? installedTokens(op) : null;
      // Taken in the agent's order with its usage reports: a usage report sent before it is older.
      if (tokens !== null && env.seq > (meta.seqs.usage_update ?? -1)) {
        next.usage = { used: tokens, size: meta.usage?.size ?? 0 };
        next.seqs.usage_update = env.seq;
      }
      break;
    }
  }
  return next;
}

export function metaActions({ get, setMeta, set }: ChatKit): Pick<ChatState, 'applyStartup' | 'restoreActive' | 'applyReload' | 'applyPhase'> {
  return {
    applyStartup: (ev) =>
      setMeta(ev.session_id, (m) => {
        if (!acceptStartup(m.startup, ev)) return m;
        // A turn under way outlasts the start-up's "ready": it stays the state shown.
        const phase = STARTUP_STATUS[ev.status.phase] ?? 'connecting';
        const restored = m.restored === 'prompting' && phase === 'connected' ? m.restored : phase;
        return { ...m, startup: ev, restored };
      }),

    restoreActive: (ids) =>
      set((st) => {
        const meta = { ...st.meta };
        for (const sid of ids) meta[sid] = { ...(meta[sid] ?? emptyMeta()), restored: 'prompting' };
        return { meta };
      }),

    applyReload: (sid, state) => setMeta(sid, (m) => (acceptReload(m.reload, state) ? { ...m, reload: state } : m)),

    applyPhase: (payload) => {
      if (!payload || typeof payload !== 'object') return;
      const p = payload as Record<string, unknown>;
      const sid = typeof p.sessionId === 'string' ? p.sessionId : null;
      if (!sid) return;
      const expect = get().expect[sid];
      if (expect?.inputId !== undefined && typeof p.inputId === 'string' && p.inputId !== expect.inputId) return;
      const at = typeof p.atMs === 'number' && p.atMs >= 0 ? p.atMs : null;
      const key = p.phase === 'acp_ready' ? 'acpReadyAt' : p.phase === 'request_dispatched' ? 'requestDispatchedAt' : p.phase === 'request_sent' ? 'requestSentAt' : null;
      const measured = (p.measurements && typeof p.measurements === 'object' ? p.measurements : p) as Record<string, unknown>;
      setMeta(sid, (m) => {
        const phases = { ...m.phases };
        // atMs is on the native clock: kept as sent, compared only with its own kind.
        if (key && at !== null && (phases[key] === undefined || at < phases[key]!)) phases[key] = at;
        const measurements = { ...m.measurements };
        for (const k of ['resourcePrepareMs', 'resourcePreparedAtMs', 'acpReadyWaitMs', 'availableSkillCount', 'configuredMcpCount', 'gitBaselineMs'])
          if (typeof measured[k] === 'number') measurements[k] = measured[k] as number;
        return { ...m, phases, measurements };
      });
    },
  };
}
