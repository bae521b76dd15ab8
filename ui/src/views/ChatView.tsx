// One conversation: header, message list with the live turn, recovery and finalising notes,
// and the composer. A draft (a new conversation) is stored only when its first message is sent.
import { useEffect, useMemo, useState } from 'react';
import type { Session } from '../chat/types';
import { invoke } from '../ipc';
import { navigate } from '../router';
import { useChatStore } from '../store/chat';
import { isBusy } from '../chat/status';
import { newQueueRequest, pendingInputs, resumesOnSend, useQueueStore, type QueueSnapshot } from '../store/queue';
import { canStop, runNeedingCheck, runOfferingRetry, runToPreserve, useRunsStore } from '../store/runs';
import { useRuntimeStore } from '../store/runtime';
import { useSessionsStore } from '../store/sessions';
import { useSettingsStore } from '../store/settings';
import { draftKey } from '../store/drafts';
import { readReload } from '../events/order';
import { shownError } from '../chat/errors';
import { ChatHeader } from './ChatHeader';
import { Composer } from './Composer';
import { MessageList, type MessageListProps } from './MessageList';
import { DEFAULT_TITLE, shownTitle } from './Sidebar';
import { ProjectPanel } from './project/ProjectPanel';
import { AutoEditsBar, PermissionDock } from './PermissionDock';
import { QueueStrip } from './QueueStrip';
import { SteeringPanel, useSteerableRun } from './SteeringPanel';
import { LegacyQuestions } from './LegacyQuestions';
import { CompactionPanel } from './CompactionPanel';
import { useCompactionStore } from '../store/compaction';
import { useSteeringStore } from '../store/steering';
import { useEndpointsStore } from '../store/endpoints';
import { modelOptions, selectedOption, shownOption, useModelSwitchStore, type ModelChoice, type ModelOption } from '../store/modelSwitch';

const RELOAD_POLL_MS = 1500;
const NO_MODEL = '尚无可用模型，请先在设置中添加端点并启用模型';
const EMPTY: never[] = [];

/** The title a new conversation gets from its first message. */
export function titleFrom(text: string): string {
  const line = text.trim().split('\n')[0] ?? '';
  return [...line].slice(0, 30).join('') || DEFAULT_TITLE;
}

/** Whether what is typed now joins the queue: a turn is under way, or the queue holds or pauses input. */
export function joinsQueue(busy: boolean, q: QueueSnapshot | undefined): boolean {
  return busy || pendingInputs(q).length > 0 || ((q?.paused ?? false) && !resumesOnSend(q));
}

/**
 * Resolves when a turn the user stopped has ended (or the stop gave up): an input typed right
 * after Esc goes out after that turn, never into it, and the stop's pause is written by then.
 */
function stoppedTurnOver(sid: string): Promise<void> {
  const over = () => {
    const c = useChatStore.getState();
    return !isBusy(c, sid) || !c.stopping[sid];
  };
  if (over()) return Promise.resolve();
  return new Promise((resolve) => {
    const unsubscribe = useChatStore.subscribe(() => {
      if (!over()) return;
      unsubscribe();
      resolve();
    });
  });
}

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

export function RecoveryBanner({ sessionId }: { sessionId: string }) {
  const views = useRunsStore((r) => r.bySession[sessionId]);
  const askFinish = useRunsStore((r) => r.askFinish[sessionId] ?? false);
  const busy = useRunsStore((r) => r.busy[sessionId] ?? false);
  const notice = useRunsStore((r) => r.notice[sessionId]);
  const runs = useRunsStore.getState;
  const streamNote = useChatStore((c) => c.meta[sessionId]?.needsRecovery);
  const view = runNeedingCheck(views);
  const interrupted = runToPreserve(views);
  const offer = runOfferingRetry(views);
  const liveTurn = useChatStore((c) => c.live[sessionId]);
  const followed = useChatStore((c) => c.followed[sessionId]);
  const partial = useMemo(
    () => (interrupted && liveTurn && followed ? useChatStore.getState().partialFor(sessionId, interrupted.run.runId) : null),
    [interrupted, liveTurn, followed, sessionId],
  );
  const recover = async (finish: boolean) => {
    const after = await runs().recover(sessionId, finish);
    if (after?.run.phase === 'closed') await useChatStore.getState().endClosedRun(after);
  };
  if (offer) {
    return (
      <div className="banner banner--warn" role="alert" data-testid="retry-offer">
        <span>上一回合失败，可换用其他模型重试</span>
        {notice && <span className="notice-detail">{notice}</span>}
        {offer.models.map((m) => (
          <button key={m} type="button" data-testid="retry-accept" data-model={m} disabled={busy} onClick={() => void runs().retry(sessionId, offer.view, m)}>
            用 {m} 重试
          </button>
        ))}
        <button type="button" data-testid="retry-decline" disabled={busy} onClick={() => void runs().retry(sessionId, offer.view, null)}>
          不重试
        </button>
      </div>
    );
  }
  if (!view && !streamNote && !partial) return null;
  const reason = view?.run.incompleteReason ?? (streamNote ? shownError(streamNote) : view ? '执行未正常结束' : '回合已按不完整结束');
  return (
    <div className="banner banner--warn" role="alert" data-testid="recovery-banner">
      <span>上一回合需要核对：{reason}</span>
      {notice && <span className="notice-detail">{notice}</span>}
      {view && askFinish && <span>结束不完整回合？</span>}
      {view && !askFinish && (
        <button type="button" data-testid="recover" disabled={busy} onClick={() => void recover(false)}>
          核对
        </button>
      )}
      {/* Ending the run is always a way out: a check alone may find nothing it can change. */}
      {view && (
        <button type="button" data-testid="recover-finish" disabled={busy} onClick={() => void recover(true)}>
          结束回合
        </button>
      )}
      {partial && (
        <>
          <button
            type="button"
            data-testid="preserve-output"
            disabled={busy}
            onClick={async () => {
              if (await runs().preserve(sessionId, partial.lease, partial.message)) {
                useChatStore.getState().dropTurn(sessionId);
                void useChatStore.getState().loadHistory(sessionId);
              }
            }}
          >
            保留已收到的内容
          </button>
          {!view && (
            <button
              type="button"
              data-testid="preserve-dismiss"
              disabled={busy}
              onClick={() => {
                runs().dismiss(sessionId, partial.lease.runId);
                // Not kept: what was received goes with the run.
                useChatStore.getState().dropTurn(sessionId);
              }}
            >
              不保留
            </button>
          )}
        </>
      )}
    </div>
  );
}

/** The message list with the session's live turn, the one part of the view drawn per frame. */
function LiveMessageList(props: Omit<MessageListProps, 'live'>) {
  const live = useChatStore((c) => c.live[props.sessionId] ?? c.cycle[props.sessionId]);
  return <MessageList {...props} live={live} />;
}

export function ChatView({ sessionId, draftProject }: { sessionId: string | null; draftProject?: string }) {
  const session = useSession(sessionId);
  const projectPath = session?.projectPath ?? draftProject ?? '';
  const sid = sessionId ?? '';
  const history = useChatStore((c) => (sessionId ? c.history[sessionId] : undefined));
  const historyError = useChatStore((c) => (sessionId ? c.historyError[sessionId] : undefined));
  // Only whether a turn is live: the turn itself changes every frame while it streams, and only
  // the message list needs it (the header, composer and side panel are not drawn again per frame).
  const hasLive = useChatStore((c) => (sessionId ? c.live[sessionId] !== undefined || c.cycle[sessionId] !== undefined : false));
  const meta = useChatStore((c) => (sessionId ? c.meta[sessionId] : undefined));
  const pending = useChatStore((c) => (sessionId ? c.pending[sessionId] : undefined));
  const finalise = useChatStore((c) => (sessionId ? c.finalise[sessionId] : undefined));
  const stopping = useChatStore((c) => (sessionId ? (c.stopping[sessionId] ?? false) : false));
  const chatNotice = useChatStore((c) => (sessionId ? c.notice[sessionId] : undefined));
  const busy = useChatStore((c) => (sessionId ? isBusy(c, sessionId) : false));
  const runViews = useRunsStore((r) => (sessionId ? r.bySession[sessionId] : undefined));
  const stoppable = useChatStore((c) => (sessionId ? canStop(c, sessionId, runViews) : false));
  const queueing = useQueueStore((q) => joinsQueue(busy, sessionId ? q.queues[sessionId] : undefined));
  const chat = useChatStore.getState;
  const features = useRuntimeStore((r) => r.features);
  const defaults = useSettingsStore((s) => s.defaults);
  const [endpointId, setEndpointId] = useState<string | null>(null);
  // A draft's choice in the picker (a session without a model of its own keeps it too), sent
  // with its first message.
  const [picked, setPicked] = useState<ModelChoice | null>(null);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const modelError = useModelSwitchStore((m) => (sessionId ? m.error[sessionId] : undefined));
  const switching = useModelSwitchStore((m) => (sessionId ? m.switching[sessionId] : undefined));
  const switched = useModelSwitchStore((m) => (sessionId ? m.selected[sessionId] : undefined));
  const transitionOpen = useCompactionStore((c) => {
    const r = sessionId ? c.record[sessionId] : undefined;
    return r !== undefined && !r.maintenance.closed && r.maintenance.contextTransition !== undefined;
  });
  const endpoints = useEndpointsStore((e) => e.endpoints);
  const endpointsLoaded = useEndpointsStore((e) => e.loaded);
  const steering = useSteerableRun(sessionId);

  // Opening a session: its history, a warm agent, and the runtime-reload state while open.
  useEffect(() => {
    if (!sessionId) return;
    setNotice(undefined);
    setEndpointId(null);
    void chat().loadHistory(sessionId);
    let stop = false;
    const poll = async () => {
      try {
        const r = readReload(await invoke('chat_runtime_reload_status', { session_id: sessionId }));
        if (!stop && r) chat().applyReload(sessionId, r);
      } catch {
        // The next poll asks again.
      }
    };
    void poll();
    const t = setInterval(() => void poll(), RELOAD_POLL_MS);
    return () => {
      stop = true;
      clearInterval(t);
    };
  }, [sessionId, chat]);

  useEffect(() => {
    if (sessionId && projectPath) chat().preheat(sessionId, projectPath);
  }, [sessionId, projectPath, chat]);

  // The picker offers the endpoints' models: read them once when a session is shown.
  useEffect(() => {
    if ((sessionId || draftProject) && !endpointsLoaded) void useEndpointsStore.getState().load();
  }, [sessionId, draftProject, endpointsLoaded]);

  const selection = async (sid_: string, s: Session | undefined): Promise<{ modelId: string; endpointId: string } | null> => {
    let ep = sid_ === sessionId ? endpointId : null;
    if (!ep) {
      try {
        ep = await invoke<string>('chat_current_endpoint', { session_id: sid_ });
        if (sid_ === sessionId) setEndpointId(ep);
      } catch (e) {
        setNotice(shownError(e));
        return null;
      }
    }
    if (s?.model === '__auto__') {
      if (!defaults.model) {
        setNotice('请先在设置中选择默认模型');
        return null;
      }
      return { modelId: defaults.model, endpointId: defaults.endpointId || ep };
    }
    if (s?.model) return { modelId: s.model, endpointId: ep };
    // No model of its own yet (a draft's first send among them): the one the header shows.
    if (shownChoice) return { modelId: shownChoice.modelId, endpointId: shownChoice.endpointId || ep };
    const reported = sid_ === sessionId ? meta?.currentModel : undefined;
    if (reported) return { modelId: reported, endpointId: ep };
    setNotice(NO_MODEL);
    return null;
  };

  const onSubmit = async (text: string): Promise<boolean> => {
    setNotice(undefined);
    if (!sessionId) {
      if (!draftProject) return false;
      // The model the draft's picker shows; refused before a session is stored for nothing.
      const chosen = shownChoice;
      if (!chosen) {
        setNotice(NO_MODEL);
        return false;
      }
      const made = await useSessionsStore.getState().create(draftProject, titleFrom(text));
      if (!made) return false;
      chat().preheat(made.id, draftProject);
      const sel = { modelId: chosen.modelId, endpointId: chosen.endpointId };
      navigate({ name: 'session', id: made.id });
      await chat().loadHistory(made.id);
      return chat().send({ sessionId: made.id, projectPath: draftProject, text, ...sel });
    }
    if (chat().stopping[sessionId]) {
      setNotice('上一回合正在停止，结束后随即发送');
      await stoppedTurnOver(sessionId);
      setNotice(undefined);
      await useQueueStore.getState().load(sessionId);
    }
    // Read now, not at the last render: a send typed while the previous one was still on its
    // way must see the turn that one started.
    const queue = useQueueStore.getState();
    if (resumesOnSend(queue.queues[sessionId])) {
      // Paused only by the user's stop and empty: this input is what the user wants next.
      if (!(await queue.setPaused(sessionId, false))) {
        setNotice(useQueueStore.getState().error[sessionId]);
        return false;
      }
    }
    if (joinsQueue(isBusy(chat(), sessionId), useQueueStore.getState().queues[sessionId])) {
      if (!features?.queue) {
        setNotice('队列入口已关闭');
        return false;
      }
      const sel = await selection(sessionId, session);
      if (!sel) return false;
      const request = newQueueRequest(sessionId, projectPath, text, sel);
      const queued = await useQueueStore.getState().run(sessionId, 'chat_queue_enqueue', { request });
      if (!queued) setNotice(useQueueStore.getState().error[sessionId]);
      return queued;
    }
    const sel = await selection(sessionId, session);
    if (!sel) return false;
    return chat().send({ sessionId, projectPath, text, ...sel });
  };

  // Into the running turn: under the turn's own endpoint and model, which steering cannot change.
  const onSteer = async (text: string): Promise<boolean> => {
    const runId = steering.runId;
    if (!sessionId || !runId) return false;
    setNotice(undefined);
    const run = useSteeringStore.getState().runs[runId]?.run;
    const own = typeof run?.endpointId === 'string' && typeof run.modelId === 'string' ? { endpointId: run.endpointId, modelId: run.modelId } : null;
    const sel = own ?? (await selection(sessionId, session));
    if (!sel) return false;
    return useSteeringStore.getState().steer(runId, newQueueRequest(sessionId, projectPath, text, sel));
  };

  const options = useMemo(() => modelOptions(endpoints, meta?.models, endpointId), [endpoints, meta?.models, endpointId]);
  // The selection a switch gave the session, while its stored row still names that model.
  const storedModel = session?.model || meta?.currentModel || null;
  const shownChoice =
    switched && switched.modelId === storedModel
      ? selectedOption(options, switched.modelId, switched.endpointId)
      : session?.model
        ? selectedOption(options, session.model, endpointId)
        : shownOption(options, { modelId: storedModel, endpointId }, picked, defaults);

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
    <div className="chat-row">
    <section className="chat" data-testid="chat-view" data-session={sessionId ?? ''} data-busy={busy}>
      <ChatHeader
        title={title}
        session={session}
        meta={meta}
        picker={{ options, selected: shownChoice, switching, transitionOpen, onChoose: (o) => void onChoose(o) }}
        modelError={modelError}
        onReloadRetry={async () => {
          try {
            await invoke('chat_runtime_reload_retry', { session_id: sid });
            // The notice follows the retry at once, not at the next poll.
            const r = readReload(await invoke('chat_runtime_reload_status', { session_id: sid }));
            if (r) chat().applyReload(sid, r);
          } catch (e) {
            setNotice(shownError(e));
          }
        }}
      />
      {sessionId && <RecoveryBanner sessionId={sessionId} />}
      {sessionId && <CompactionPanel sessionId={sessionId} projectPath={projectPath} />}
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
          onRetry={(text) => void onSubmit(text)}
          footer={finaliseNote}
        />
      )}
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
        onSteer={onSteer}
        draftKey={draftKey(sessionId, projectPath)}
      />
      {sessionId && <SteeringPanel sessionId={sessionId} currentRunId={steering.runId} />}
      {sessionId && (
        <QueueStrip
          steerRun={steering.steerable ? steering.runId : null}
          sessionId={sessionId}
          currentSelection={async () => {
            const sel = await selection(sessionId, session);
            return sel ? { ...sel, projectPath } : null;
          }}
        />
      )}
    </section>
    {projectPath && <ProjectPanel projectPath={projectPath} sessionId={sessionId} />}
    </div>
  );
}
