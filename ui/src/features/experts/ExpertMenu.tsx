// The chat header's expert: the name of the expert the session is bound to, and a menu that
// binds, changes or removes it. In a new conversation (not stored yet) the menu picks the expert
// its first message starts the session with. A change restarts the session's agent natively;
// the header's connection state shows that restart like any other.
import { useEffect, useState } from 'react';
import { useOutsideClose } from '../../views/Menu';
import { useExpertsStore, type ExpertProfile } from './experts';
import './experts.css';

export interface ExpertMenuProps {
  /** The session shown; null for a new conversation. */
  sessionId: string | null;
  projectPath: string;
  /** A turn of the session is under way: no change meanwhile (the native side would refuse it too). */
  busy?: boolean;
}


export function ExpertMenu({ sessionId, projectPath, busy = false }: ExpertMenuProps) {
  const binding = useExpertsStore((s) => (sessionId ? s.bindings[sessionId] : undefined));
  const draft = useExpertsStore((s) => (sessionId ? undefined : s.draftChoice[projectPath]));
  const changing = useExpertsStore((s) => (sessionId ? (s.changing[sessionId] ?? false) : false));
  const offered = useExpertsStore((s) => s.offered[projectPath]);
  const offerError = useExpertsStore((s) => s.offerError[projectPath]);
  const unreadable = useExpertsStore((s) => (sessionId ? s.bindingUnreadable[sessionId] === true : false));
  const [open, setOpen] = useState(false);
  const ref = useOutsideClose(open, () => setOpen(false));
  const store = useExpertsStore.getState;

  useEffect(() => {
    if (sessionId) void store().loadBinding(sessionId);
  }, [sessionId, store]);

  const current: ExpertProfile | null = sessionId ? (binding?.expert ?? null) : (draft ?? null);
  const choose = (expert: ExpertProfile | null) => {
    setOpen(false);
    if (sessionId) void store().setExpert(sessionId, expert?.id ?? null);
    else store().chooseForDraft(projectPath, expert);
  };
  const label = changing ? '正在切换专家…' : current ? `专家：${current.name}` : unreadable ? '专家配置无法读取' : sessionId ? '未使用专家' : '不使用专家';
  return (
    <div className="menu expert-menu" ref={ref}>
      <button
        type="button"
        className="expert-menu-button"
        data-testid="expert-menu"
        data-bound={current !== null}
        data-expert={current?.id ?? ''}
        aria-haspopup="menu"
        aria-expanded={open}
        title={current ? current.name : '为会话选择专家'}
        disabled={changing}
        onClick={() => {
          if (!open) {
            void store().loadOffered(projectPath);
            // A new choice starts afresh: the last refusal is done with.
            if (sessionId) store().clearBindingError(sessionId);
          }
          setOpen((v) => !v);
        }}
      >
        {label}
      </button>
      {open && (
        <ul className="menu-list" role="menu" data-testid="expert-menu-list">
          {offerError !== undefined && (
            <li className="expert-menu-note app-error" role="alert">
              {offerError}
            </li>
          )}
          {offered === undefined && offerError === undefined && <li className="expert-menu-note">正在读取专家…</li>}
          {offered?.length === 0 && <li className="expert-menu-note">还没有可用的专家，请在“专家”页面新建</li>}
          {offered?.map((e) => (
            <li key={e.id}>
              <button
                type="button"
                role="menuitemradio"
                aria-checked={current?.id === e.id}
                className="menu-item"
                data-testid="expert-option"
                data-id={e.id}
                disabled={busy && sessionId !== null}
                onClick={() => choose(e)}
              >
                {current?.id === e.id ? `✓ ${e.name}` : e.name}
              </button>
            </li>
          ))}
          {current === null && unreadable && (
            <li>
              <button type="button" role="menuitem" className="menu-item" data-testid="expert-remove" disabled={busy} onClick={() => choose(null)}>
                改为普通会话
              </button>
            </li>
          )}
          {current !== null && (
            <li>
              <button type="button" role="menuitem" className="menu-item menu-item--danger" data-testid="expert-remove" disabled={busy && sessionId !== null} onClick={() => choose(null)}>
                {sessionId ? '移除专家' : '不使用专家'}
              </button>
            </li>
          )}
        </ul>
      )}
    </div>
  );
}

/** The last refusal of the session's expert binding (a read or a change), under the header row. */
export function ExpertNotice({ sessionId }: { sessionId: string | null }) {
  const error = useExpertsStore((s) => (sessionId ? s.bindingError[sessionId] : undefined));
  if (!sessionId || error === undefined) return null;
  return (
    <p className="app-error" role="alert" data-testid="expert-error" onClick={() => useExpertsStore.getState().clearBindingError(sessionId)}>
      {error}
    </p>
  );
}
