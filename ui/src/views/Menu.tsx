// A small pop-up menu and a confirmation dialog drawn in the page (native dialogs are not
// available in every mode, and a browser dismisses them in tests).
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

export interface MenuItem {
  label: string;
  testId: string;
  onSelect: () => void;
  danger?: boolean;
}

/** Closes a pop-up on a press outside the returned element's node, or on Escape. */
export function useOutsideClose<T extends HTMLElement = HTMLDivElement>(open: boolean, close: () => void) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, close]);
  return ref;
}

export function Menu({ items, testId, label = '更多操作' }: { items: MenuItem[]; testId: string; label?: string }) {
  const [open, setOpen] = useState(false);
  const shut = useCallback(() => setOpen(false), []);
  const ref = useOutsideClose(open, shut);
  return (
    <div className="menu" ref={ref}>
      <button
        type="button"
        className="icon-button"
        data-testid={testId}
        aria-label={label}
        title={label}
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((v) => !v);
        }}
      >
        ⋯
      </button>
      {open && (
        <ul className="menu-list" role="menu">
          {items.map((it) => (
            <li key={it.testId}>
              <button
                type="button"
                role="menuitem"
                data-testid={it.testId}
                className={it.danger ? 'menu-item menu-item--danger' : 'menu-item'}
                onClick={(e) => {
                  e.stopPropagation();
                  setOpen(false);
                  it.onSelect();
                }}
              >
                {it.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export interface ConfirmProps {
  title: string;
  body: ReactNode;
  confirmLabel: string;
  /** When set, the user must type this text before the action is allowed. */
  typed?: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, body, confirmLabel, typed, danger, onConfirm, onCancel }: ConfirmProps) {
  const [text, setText] = useState('');
  const ready = typed === undefined || text === typed;
  return (
    <div className="dialog-backdrop" data-testid="confirm-dialog" onMouseDown={onCancel}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()}>
        <h3>{title}</h3>
        <div className="dialog-body">{body}</div>
        {typed !== undefined && (
          <input
            autoFocus
            data-testid="confirm-typed"
            placeholder={typed}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && ready) onConfirm();
              if (e.key === 'Escape') onCancel();
            }}
          />
        )}
        <div className="dialog-actions">
          <button type="button" data-testid="confirm-cancel" onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            autoFocus={typed === undefined}
            data-testid="confirm-ok"
            className={danger ? 'button-danger' : 'button-primary'}
            disabled={!ready}
            onClick={onConfirm}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
