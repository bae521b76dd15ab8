// One conversation: header, message list with the live turn, recovery and finalising notes,
// and the composer. A draft (a new conversation) is stored only when its first message is sent;
// what a submitted input becomes is decided in store/submit.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Session } from '../chat/types';
import { isBusy } from '../chat/status';
import { shownTitle } from '../chat/titles';
import { useChatStore } from '../store/chat';
import { useQueueStore } from '../store/queue';
import { canStop, useRunsStore } from '../store/runs';
import { useSessionsStore } from '../store/sessions';
import { useSettingsStore } from '../store/settings';
import { draftKey } from '../store/drafts';
import { readReloadOnce, retryReload } from '../store/reload';
import { inputSelection, joinsQueue, steerInput, submitInput, type Composing } from '../store/submit';
import { ChatHeader } from './ChatHeader';
import { ExpertMenu, ExpertNotice } from '../features/experts/ExpertMenu';
import { useExpertsStore } from '../features/experts/experts';
import { Composer } from './Composer';
import { MessageList, type MessageActions, type MessageListProps } from './MessageList';
import { BringBackButton, HandOffButton, HandoffHeader } from '../features/experts/Handoff';
import { useSessionHandoff } from '../features/experts/handoffs';
import { ProjectPanel } from './project/ProjectPanel';
import { AutoEditsBar, PermissionDock } from './PermissionDock';
import { QueueStrip } from './QueueStrip';
import { SteeringPanel, useSteerableRun } from './SteeringPanel';
import { LegacyQuestions } from './LegacyQuestions';
import { CompactionPanel } from './CompactionPanel';
import { RecoveryBanner } from './RecoveryBanner';
import { useCompactionStore } from '../store/compaction';
import { useEndpointsStore } from '../store/endpoints';
import { modelOptions, selectedOption, shownOption, useModelSwitchStore, type ModelChoice, type ModelOption } from '../store/modelSwitch';

const EMPTY: never[] = [];

function useSession(id: string | null): Session | undefined {
  const known = useSessionsStore((s) => (id ? s.known[id] : undefined));
  const listed = useSessionsStore((s) => {
    if (!id) return undefined;
    for (const p of Object.values(s.byProject)) {
      const hit = p.sessions.find((x) => x.id === id);
      if (hit) return hit;
    }
    return undefined;
  });
  const get = useSessionsStore((s) => s.get);
  useEffect(() => {
    if (id && !known && !listed) void get(id);
  }, [id, known, listed, get]);
  return listed ?? known;
}

/** The message list with the session's live turn, the one part of the view drawn per frame. */
function LiveMessageList(props: Omit<MessageListProps, 'live'>) {
  const live = useChatStore((c) => c.live[props.sessionId] ?? c.cycle[props.sessionId]);
  return <MessageList {...props} live={live} />;
}

/**
 * The models the header's picker offers and the one it shows: the selection a switch gave the
 * session while its stored row still names that model, else the session's own model, else (a
 * draft, or a session without a model of its own) the one picked or the default.
 */
function useModelChoice(sessionId: string | null, session: Session | undefined, endpointId: string | null, picked: ModelChoice | null) {
  const meta = useChatStore((c) => (sessionId ? c.meta[sessionId] : undefined));
  const switched = useModelSwitchStore((m) => (sessionId ? m.selected[sessionId] : undefined));
  const endpoints = useEndpointsStore((e) => e.endpoints);
  const defaults = useSettingsStore((s) => s.defaults);
  const options = useMemo(() => modelOptions(endpoints, meta?.models, endpointId), [endpoints, meta?.models, endpointId]);
  const storedModel = session?.model || meta?.currentModel || null;
  const shownChoice =
    switched && switched.modelId === storedModel
      ? selectedOption(options, switched.modelId, switched.endpointId)
      : session?.model
        ? selectedOption(options, session.model, endpointId)
        : shownOption(options, { modelId: storedModel, endpointId }, picked, defaults);
  return { options, shownChoice };
}

/** The conversation's messages: being read, empty, or the list with the live turn. */
function ChatMessages(props: { sessionId: string | null; projectPath: string; onRetry: (text: string) => void; actions?: MessageActions }) {
  const { sessionId, projectPath } = props;
  const sid = sessionId ?? '';
  const chat = useChatStore.getState;
  const history = useChatStore((c) => (sessionId ? c.history[sessionId] : undefined));
  const historyError = useChatStore((c) => (sessionId ? c.historyError[sessionId] : undefined));
  // Only whether a turn is live: the turn itself changes every frame while it streams, and only
  // the message list needs it (the header, composer and side panel are not drawn again per frame).
  const hasLive = useChatStore((c) => (sessionId ? c.live[sessionId] !== undefined || c.cycle[sessionId] !== undefined : false));
  const pending = useChatStore((c) => (sessionId ? c.pending[sessionId] : undefined));
  const finalise = useChatStore((c) => (sessionId ? c.finalise[sessionId] : undefined));
  const finaliseNote =
    finalise?.state === 'failed' ? (
      <div className="banner banner--error" role="alert" data-testid="finalise-failed">
        <span>回合收尾未完成：{finalise.error}</span>
        <button type="button" data-testid="finalise-retry" onClick={() => void chat().retryFinalise(sid)}>
          重新收尾
        </button>
      </div>
    ) : null;
  return (
    <>
      {historyError && (
        <p className="app-error" role="alert" data-testid="history-error">
          {historyError}
        </p>
      )}
      {sessionId && history === undefined && !historyError ? (
        <div className="message-scroll message-scroll--empty">正在读取消息…</div>
      ) : (history ?? EMPTY).length === 0 && !hasLive ? (
        <div className="message-scroll message-scroll--empty" data-testid="chat-empty">
          {sessionId ? '发送一条消息开始对话' : `在 ${projectPath} 中开始新的对话`}
        </div>
      ) : (
        <LiveMessageList
          sessionId={sid}
          messages={history ?? EMPTY}
          pending={pending}
          projectPath={projectPath}
          onResend={() => void chat().resend(sid)}
          onRetry={props.onRetry}
          footer={finaliseNote}
          actions={props.actions}
        />
      )}
    </>
  );
}

/**
 * The hand-off actions of the session's messages: a task session (no expert) hands a message to
 * an expert; an expert session that started from a hand-off brings a finished reply back.
 */
function useHandoffActions(sessionId: string | null, session: Session | undefined): { actions?: MessageActions; handoff: ReturnType<typeof useSessionHandoff> } {
  const handoff = useSessionHandoff(sessionId);
  const binding = useExpertsStore((s) => (sessionId ? s.bindings[sessionId] : undefined));
  const task = binding !== undefined && binding.expert === null && session?.projectPath;
  const actions = useMemo<MessageActions | undefined>(() => {
    if (sessionId && handoff)
      return (m) => (m.role === 'assistant' ? <BringBackButton sessionId={sessionId} handoffId={handoff.handoffId} result={{ messageId: m.id }} /> : null);
    // Offered on the agent's answers, the results worth handing on, not under every prompt too.
    if (task && session) return (m) => (m.role === 'assistant' ? <HandOffButton session={session} item={{ messageId: m.id }} /> : null);
    return undefined;
  }, [sessionId, handoff, task, session]);
  return { actions, handoff };
}

/** What the session's turn is doing, as the header, the composer and the panels show it. */
function useTurnState(sessionId: string | null) {
  const meta = useChatStore((c) => (sessionId ? c.meta[sessionId] : undefined));
  const stopping = useChatStore((c) => (sessionId ? (c.stopping[sessionId] ?? false) : false));
  // A send the native side refused is the composer's error until the next send or resend.
  const chatNotice = useChatStore((c) => {
    if (!sessionId) return undefined;
    const p = c.pending[sessionId];
    return c.notice[sessionId] ?? (p?.state === 'failed' ? p.error : undefined);
  });
  const busy = useChatStore((c) => (sessionId ? isBusy(c, sessionId) : false));
  const runViews = useRunsStore((r) => (sessionId ? r.bySession[sessionId] : undefined));
  const stoppable = useChatStore((c) => (sessionId ? canStop(c, sessionId, runViews) : false));
  const queueing = useQueueStore((q) => joinsQueue(busy, sessionId ? q.queues[sessionId] : undefined));
  return { meta, stopping, chatNotice, busy, stoppable, queueing };
}

/**
 * Opening a session: its history, a warm agent, the runtime-reload state it has now (`reset`
 * clears what the view held of the one before), and the endpoints' models for the picker.
 */
function useOpening(sessionId: string | null, projectPath: string, draftProject: string | undefined, reset: () => void) {
  const chat = useChatStore.getState;
  const endpointsLoaded = useEndpointsStore((e) => e.loaded);
  const resetRef = useRef(reset);
  resetRef.current = reset;
  const projectRef = useRef(projectPath);
  projectRef.current = projectPath;
  useEffect(() => {
    if (!sessionId) return;
    resetRef.current();
    // A message whose send was refused before the agent got it is marked so again.
    void chat()
      .loadHistory(sessionId)
      .then(() => chat().restoreUnsent(sessionId, projectRef.current));
    return readReloadOnce(sessionId);
  }, [sessionId, chat]);

  useEffect(() => {
    if (sessionId && projectPath) chat().preheat(sessionId, projectPath);
  }, [sessionId, projectPath, chat]);

  // The picker offers the endpoints' models: read them once when a session is shown.
  useEffect(() => {
    if ((sessionId || draftProject) && !endpointsLoaded) void useEndpointsStore.getState().load();
  }, [sessionId, draftProject, endpointsLoaded]);
}

export function ChatView({ sessionId, draftProject }: { sessionId: string | null; draftProject?: string }) {
  const session = useSession(sessionId);
  const projectPath = session?.projectPath ?? draftProject ?? '';
  const sid = sessionId ?? '';
  const { meta, stopping, chatNotice, busy, stoppable, queueing } = useTurnState(sessionId);
  const chat = useChatStore.getState;
  const [endpointId, setEndpointId] = useState<string | null>(null);
  // A draft's choice in the picker (a session without a model of its own keeps it too), sent
  // with its first message.
  const [picked, setPicked] = useState<ModelChoice | null>(null);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const modelError = useModelSwitchStore((m) => (sessionId ? m.error[sessionId] : undefined));
  const switching = useModelSwitchStore((m) => (sessionId ? m.switching[sessionId] : undefined));
  const transitionOpen = useCompactionStore((c) => {
    const r = sessionId ? c.record[sessionId] : undefined;
    return r !== undefined && !r.maintenance.closed && r.maintenance.contextTransition !== undefined;
  });
  const steering = useSteerableRun(sessionId);
  // An expert with a model of its own gives a new conversation that model.
  const draftExpert = useExpertsStore((e) => (draftProject ? e.draftChoice[draftProject] : undefined));
  // The "/" list of an expert's session (or of a draft with an expert chosen) offers its skills only.
  const boundExpert = useExpertsStore((e) => (sessionId ? e.bindings[sessionId]?.expert : undefined));
  const expertSkillIds = (sessionId ? boundExpert : draftExpert)?.skillIds ?? null;
  const expertModel = draftExpert?.endpointId && draftExpert.modelId ? { endpointId: draftExpert.endpointId, modelId: draftExpert.modelId } : null;
  const { options, shownChoice } = useModelChoice(sessionId, session, endpointId, expertModel ?? picked);

  useOpening(sessionId, projectPath, draftProject, () => {
    setNotice(undefined);
    setEndpointId(null);
    // A refused switch is told once; coming back to the session starts without it.
    if (sessionId) useModelSwitchStore.getState().clearError(sessionId);
  });

  const composing: Composing = {
    sessionId,
    draftProject,
    projectPath,
    session,
    shownChoice,
    reportedModel: meta?.currentModel,
    endpointId,
    keepEndpoint: setEndpointId,
    notice: setNotice,
  };
  const onSubmit = (text: string) => {
    // The header's last expert refusal was about an earlier step; what is sent now has its own answer.
    if (sessionId) useExpertsStore.getState().clearBindingError(sessionId);
    return submitInput(composing, text);
  };

  const onChoose = async (o: ModelOption) => {
    if (!sessionId) {
      setPicked({ endpointId: o.endpointId, modelId: o.modelId });
      return;
    }
    const done = await useModelSwitchStore.getState().switchModel(sessionId, projectPath, { endpointId: o.endpointId, modelId: o.modelId });
    // The session is bound to the endpoint it switched to.
    if (done) setEndpointId(useModelSwitchStore.getState().selected[sessionId]?.endpointId ?? null);
  };

  const title = session ? shownTitle(session.title) : sessionId ? '…' : '新会话';
  const { actions, handoff } = useHandoffActions(sessionId, session);

  return (
    <div className="chat-row">
    <section className="chat" data-testid="chat-view" data-session={sessionId ?? ''} data-busy={busy}>
      <ChatHeader
        title={title}
        session={session}
        meta={meta}
        picker={{ options, selected: shownChoice, switching, transitionOpen, onChoose: (o) => void onChoose(o) }}
        modelError={modelError}
        expert={projectPath || sessionId ? <ExpertMenu sessionId={sessionId} projectPath={projectPath} busy={busy} /> : undefined}
        expertNotice={<ExpertNotice sessionId={sessionId} />}
        onReloadRetry={async () => {
          const error = await retryReload(sid);
          if (error !== null) setNotice(error);
        }}
      />
      {sessionId && <RecoveryBanner sessionId={sessionId} />}
      {sessionId && <CompactionPanel sessionId={sessionId} projectPath={projectPath} />}
      {sessionId && handoff && <HandoffHeader sessionId={sessionId} reference={handoff} />}
      <ChatMessages sessionId={sessionId} projectPath={projectPath} onRetry={(text) => void onSubmit(text)} actions={actions} />
      <PermissionDock sessionId={sessionId} projectPath={projectPath} />
      {sessionId && <AutoEditsBar sessionId={sessionId} />}
      {sessionId && <LegacyQuestions sessionId={sessionId} projectPath={projectPath} busy={busy} />}
      <Composer
        busy={busy}
        stopping={stopping}
        disabled={!projectPath}
        notice={notice ?? chatNotice}
        projectPath={projectPath || undefined}
        onSubmit={onSubmit}
        onStop={() => void chat().stop(sid, projectPath)}
        stoppable={stoppable}
        queueing={queueing}
        steerable={steering.steerable}
        onSteer={(text) => steerInput(composing, steering.runId, text)}
        draftKey={draftKey(sessionId, projectPath)}
        expertSkillIds={expertSkillIds}
      />
      {sessionId && <SteeringPanel sessionId={sessionId} currentRunId={steering.runId} />}
      {sessionId && (
        <QueueStrip
          steerRun={steering.steerable ? steering.runId : null}
          sessionId={sessionId}
          currentSelection={async () => {
            const sel = await inputSelection(composing, sessionId, session);
            return sel ? { ...sel, projectPath } : null;
          }}
        />
      )}
    </section>
    {projectPath && <ProjectPanel projectPath={projectPath} sessionId={sessionId} />}
    </div>
  );
}
