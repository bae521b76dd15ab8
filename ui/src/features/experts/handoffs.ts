// Hand-offs between a task session and an expert session. "交给专家" prepares the hand-off
// natively, creates the expert session with its reference, saves the prepared prompt as that
// session's first message (the reference in its one "expert_handoff" block) and opens it. The
// expert session's header reads the hand-off back with whether its sources are still there;
// "带回原任务" turns an expert reply or result file into a draft in the source session's
// composer, for the user to review and send. Nothing here sends anything to an agent.
import { create } from 'zustand';
import { invoke } from '../../ipc';
import { shownError } from '../../chat/errors';
import type { Message, Session } from '../../chat/types';
import { navigate } from '../../router';
import { draftKey, useDraftsStore } from '../../store/drafts';
import { useSessionsStore } from '../../store/sessions';
import { useChatStore } from '../../store/chat';

export interface HandoffFallback {
  sourceSessionTitle: string;
  sourceMessageExcerpt: string | null;
  artifactRelativePath: string | null;
  targetExpertName: string;
}

export interface HandoffReference {
  version: number;
  handoffId: string;
  sourceSessionId: string;
  sourceMessageId: string | null;
  sourceArtifactId: string | null;
  targetExpertId: string;
  summary: string;
  fallback: HandoffFallback;
  createdAt: string;
}

export interface HandoffInspection {
  reference: HandoffReference;
  sourceAvailable: boolean;
  sourceMessageAvailable: boolean | null;
  sourceArtifactAvailable: boolean | null;
  unavailableReason: string | null;
}

export const DEFAULT_HANDOFF_SUMMARY = '请分析交接内容并给出可带回的结论';
export const HANDOFF_SUMMARY_MAX = 400;
export const HANDOFF_BLOCK_TYPE = 'expert_handoff';

/** Characters as the native side counts them (Unicode scalar values). */
export function charCount(text: string): number {
  return [...text].length;
}

/** The refusal of a summary before anything is asked natively, or null. */
export function summaryError(summary: string): string | null {
  return charCount(summary.trim()) > HANDOFF_SUMMARY_MAX ? `交接摘要不能超过 ${HANDOFF_SUMMARY_MAX} 个字符` : null;
}

/** The reference an expert session started from: the first user message carrying one. */
export function handoffOf(messages: readonly Message[] | undefined): HandoffReference | null {
  for (const m of messages ?? []) {
    if (m.role !== 'user' || !Array.isArray(m.blocks)) continue;
    const block = (m.blocks as unknown[]).find(
      (b): b is { type: string; reference: HandoffReference } =>
        !!b && typeof b === 'object' && (b as { type?: unknown }).type === HANDOFF_BLOCK_TYPE,
    );
    if (block && block.reference && typeof block.reference.handoffId === 'string') return block.reference;
  }
  return null;
}

/** What is handed over: a message of the task session or one of its result files. */
export type HandoffSource = { messageId: string } | { artifactId: string };

export type Outcome = { ok: true } | { ok: false; error: string };

export interface HandoffsState {
  /** Per expert session: the last inspection, or its failure. */
  inspections: Record<string, HandoffInspection | undefined>;
  inspectErrors: Record<string, string | undefined>;
  /** Per expert session: the last "带回原任务" refusal. */
  returnErrors: Record<string, string | undefined>;
  handOff: (source: { session: Session; item: HandoffSource }, expertId: string, summary: string) => Promise<Outcome>;
  inspect: (expertSessionId: string, handoffId: string) => Promise<void>;
  bringBack: (expertSessionId: string, handoffId: string, result: { messageId: string } | { artifactId: string }) => Promise<Outcome>;
}

const put = <T>(rec: Record<string, T>, key: string, value: T): Record<string, T> => ({ ...rec, [key]: value });

export const useHandoffsStore = create<HandoffsState>()((set) => ({
  inspections: {},
  inspectErrors: {},
  returnErrors: {},

  handOff: async ({ session, item }, expertId, summary) => {
    const early = summaryError(summary);
    if (early) return { ok: false, error: early };
    try {
      const draft = await invoke<{ reference: HandoffReference; prompt: string }>('expert_handoff_prepare', {
        source_session_id: session.id,
        source_message_id: 'messageId' in item ? item.messageId : null,
        source_artifact_id: 'artifactId' in item ? item.artifactId : null,
        target_expert_id: expertId,
        summary,
      });
      const made = await invoke<Session>('session_create', {
        title: [...draft.reference.summary].slice(0, 100).join(''),
        project_path: session.projectPath,
        expert_id: expertId,
        handoff_reference: draft.reference,
      });
      if (session.projectPath) void useSessionsStore.getState().loadProject(session.projectPath);
      navigate({ name: 'session', id: made.id });
      // The prompt goes out as the session's first message, under the session's own model and
      // endpoint, with the reference in its block: saved (and checked) first, then sent.
      const endpointId = await invoke<string>('chat_current_endpoint', { session_id: made.id });
      const chat = useChatStore.getState();
      const sent = await chat.send({
        sessionId: made.id,
        projectPath: session.projectPath ?? '',
        text: draft.prompt,
        modelId: made.model ?? '',
        endpointId,
        blocks: [{ type: HANDOFF_BLOCK_TYPE, reference: draft.reference }],
      });
      if (!sent) return { ok: false, error: useChatStore.getState().notice[made.id] ?? '交接消息未保存' };
      return { ok: true };
    } catch (e) {
      return { ok: false, error: shownError(e) };
    }
  },

  inspect: async (sid, handoffId) => {
    try {
      const found = await invoke<HandoffInspection>('expert_handoff_inspect', { expert_session_id: sid, handoff_id: handoffId });
      set((st) => ({ inspections: put(st.inspections, sid, found), inspectErrors: put(st.inspectErrors, sid, undefined) }));
    } catch (e) {
      set((st) => ({ inspections: put(st.inspections, sid, undefined), inspectErrors: put(st.inspectErrors, sid, shownError(e)) }));
    }
  },

  bringBack: async (sid, handoffId, result) => {
    set((st) => ({ returnErrors: put(st.returnErrors, sid, undefined) }));
    try {
      const back = await invoke<{ reference: HandoffReference; sourceSession: Session; draftText: string }>('expert_handoff_resolve_return', {
        expert_session_id: sid,
        handoff_id: handoffId,
        result_message_id: 'messageId' in result ? result.messageId : null,
        result_artifact_id: 'artifactId' in result ? result.artifactId : null,
      });
      // Added to what the source session's composer holds; an empty composer gets the draft as it is.
      const key = draftKey(back.sourceSession.id, back.sourceSession.projectPath ?? '');
      const drafts = useDraftsStore.getState();
      const held = drafts.drafts[key]?.text ?? '';
      const text = shownReturn(back.draftText);
      drafts.setText(key, held === '' ? text : `${held}\n\n${text}`);
      navigate({ name: 'session', id: back.sourceSession.id });
      return { ok: true };
    } catch (e) {
      const error = shownError(e);
      set((st) => ({ returnErrors: put(st.returnErrors, sid, error) }));
      return { ok: false, error };
    }
  },
}));

/** The hand-off of the expert session shown, from its history. */
export function useSessionHandoff(sessionId: string | null): HandoffReference | null {
  return useChatStore((c) => (sessionId ? handoffOf(c.history[sessionId]) : null));
}

/** A returned result's draft as the composer shows it: its heading in the page's language. */
export function shownReturn(draft: string): string {
  return draft.startsWith(RETURN_HEADING) ? `[专家结果 · ${draft.slice(RETURN_HEADING.length)}` : draft;
}

const RETURN_HEADING = '[Expert 结果 · ';
