// The model a session goes on with, as the user picks it in the session's header. The queue is
// told first (`chat_queue_configuration_changed`, which holds inputs waiting under the old
// selection), then the session is switched (`chat_set_model`). The switch may take long: a move
// to a model with a smaller window compacts the conversation first, and the window follows that
// on the session's maintenance record. The new selection is the window's only once the switch
// answered success; a refusal leaves the old one and says why.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { errorDetail, shownError } from '../chat/errors';
import { useQueueStore } from './queue';
import { useSessionsStore } from './sessions';
import type { ApiEndpoint } from './endpoints';
import { capacityText } from './compaction';

export interface ModelChoice {
  endpointId: string;
  modelId: string;
}

/** One entry of the picker: a model of an endpoint, with its window. */
export interface ModelOption extends ModelChoice {
  /** Unique in the picker: the endpoint and the model. */
  key: string;
  label: string;
  endpointName: string;
  contextWindow: number | null;
}

export const choiceKey = (c: ModelChoice) => `${c.endpointId}\n${c.modelId}`;

/** The smallest window a session may switch to: the capacity check refuses any below it. */
export const VERIFIED_WINDOW_FLOOR = 64000;

/**
 * What the picker offers: the active models of every endpoint, in stored order, grouped by
 * endpoint, except those whose window lies below the verified floor (no session can switch to
 * them); without endpoint models, the models the session's agent announced, under the
 * session's endpoint (or none known yet).
 */
export function modelOptions(
  endpoints: readonly ApiEndpoint[],
  agentModels: readonly { id: string; name: string }[] | undefined,
  sessionEndpoint: string | null,
): ModelOption[] {
  const out: ModelOption[] = [];
  for (const ep of endpoints)
    for (const m of ep.models) {
      if (!m.isActive || (m.contextWindow > 0 && m.contextWindow < VERIFIED_WINDOW_FLOOR)) continue;
      const choice = { endpointId: ep.id, modelId: m.id };
      const name = m.name || m.id;
      out.push({ ...choice, key: choiceKey(choice), label: `${name} · ${capacityText(m.contextWindow)}`, endpointName: ep.name, contextWindow: m.contextWindow });
    }
  if (out.length > 0 || !agentModels) return out;
  const endpointId = sessionEndpoint ?? '';
  return agentModels.map((m) => ({ endpointId, modelId: m.id, key: choiceKey({ endpointId, modelId: m.id }), label: m.name, endpointName: '', contextWindow: null }));
}

/** The picker entry of the session's selection: its endpoint's model when the endpoint is known, else the first with its model id. */
export function selectedOption(options: readonly ModelOption[], modelId: string | null, endpointId: string | null): ModelOption | undefined {
  if (!modelId) return undefined;
  if (endpointId) {
    const exact = options.find((o) => o.endpointId === endpointId && o.modelId === modelId);
    if (exact) return exact;
  }
  return options.find((o) => o.modelId === modelId);
}

/**
 * The picker entry the header shows, which is also the model a send uses: the session's own
 * model when the picker offers it; else (a draft, or a session without a usable model of its
 * own) what the user picked there, the default model, or the first offered.
 */
export function shownOption(
  options: readonly ModelOption[],
  own: { modelId: string | null; endpointId: string | null },
  picked: ModelChoice | null,
  defaults: { model: string; endpointId: string },
): ModelOption | undefined {
  const mine = selectedOption(options, own.modelId, own.endpointId);
  if (mine || own.modelId === '__auto__') return mine;
  if (picked) {
    const p = selectedOption(options, picked.modelId, picked.endpointId);
    if (p) return p;
  }
  const d = defaults.model && defaults.model !== '__auto__' ? selectedOption(options, defaults.model, defaults.endpointId || null) : undefined;
  return d ?? options[0];
}

/** Reads a session's stored row back where the window holds it (its own copy and its project's list). */
export async function readBackSession(sid: string, projectPath: string): Promise<void> {
  const sessions = useSessionsStore.getState();
  await Promise.all([sessions.get(sid), sessions.byProject[projectPath] ? sessions.loadProject(projectPath) : undefined]);
}

export interface ModelSwitchState {
  /** Per session: the selection the last successful switch gave it. */
  selected: Record<string, ModelChoice | undefined>;
  /** Per session: the switch under way. */
  switching: Record<string, ModelChoice | undefined>;
  /** Per session: why the last switch did not happen, as shown, and its codes for the details line. */
  error: Record<string, { text: string; detail: string | null } | undefined>;
  /** Switches the session to `choice` (an empty endpoint id: the session's own); true once the native side answered success. */
  switchModel: (sessionId: string, projectPath: string, choice: ModelChoice) => Promise<boolean>;
  clearError: (sessionId: string) => void;
}

export const useModelSwitchStore = create<ModelSwitchState>()((set, get) => {
  const put = <K extends 'selected' | 'switching' | 'error'>(key: K, sid: string, value: ModelSwitchState[K][string]) =>
    set((st) => ({ [key]: { ...st[key], [sid]: value } }) as Partial<ModelSwitchState>);
  return {
    selected: {},
    switching: {},
    error: {},

    switchModel: async (sid, projectPath, choice) => {
      if (get().switching[sid]) return false;
      put('switching', sid, choice);
      put('error', sid, undefined);
      try {
        // An agent's model offered before the session's endpoint was known: the session's endpoint.
        if (choice.endpointId === '') choice = { ...choice, endpointId: await invoke<string>('chat_current_endpoint', { session_id: sid }) };
        // Inputs waiting under the old selection are held for the user to confirm first.
        useQueueStore.getState().apply(await invoke('chat_queue_configuration_changed', { session_id: sid }));
        await invoke('chat_set_model', { session_id: sid, project_path: projectPath, model_id: choice.modelId, endpoint_id: choice.endpointId });
        put('selected', sid, choice);
        // The stored row names the new model from now on.
        await readBackSession(sid, projectPath);
        return true;
      } catch (e) {
        put('error', sid, { text: shownError(e), detail: errorDetail(e) });
        return false;
      } finally {
        put('switching', sid, undefined);
      }
    },

    clearError: (sid) => put('error', sid, undefined),
  };
});
