// The input box: Enter sends, Shift+Enter breaks the line, Enter while an input method is
// composing never sends, Esc stops a running turn.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { ComposerFiles, useComposerDrop } from './files/ComposerFiles';
import { attachmentsFor, useComposerFilesStore, withAttachments } from '../store/composerFiles';

export interface ComposerProps {
  busy: boolean;
  stopping: boolean;
  disabled?: boolean;
  /** Resolves true when the text was taken (stored or queued); false leaves it in the box. */
  onSubmit: (text: string) => Promise<boolean>;
  onStop: () => void;
  notice?: string;
  /** Inputs go to the session's queue (a turn runs, or the queue holds or pauses input). */
  queueing?: boolean;
  /** The session's project: files attached or dropped here belong to it. */
  projectPath?: string;
}

/** Whether a key press should send: plain Enter, not while an input method composes. */
export function isSendKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'altKey' | 'ctrlKey' | 'metaKey'> & { nativeEvent?: { isComposing?: boolean; keyCode?: number } }): boolean {
  if (e.key !== 'Enter' || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return false;
  const n = e.nativeEvent;
  return !(n?.isComposing === true || n?.keyCode === 229);
}

export function Composer({ busy, stopping, disabled = false, onSubmit, onStop, notice, queueing = busy, projectPath }: ComposerProps) {
  const [text, setText] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const ref = useRef<HTMLTextAreaElement>(null);
  const drop = useComposerDrop(projectPath);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 12 * 22 + 16)}px`;
  }, [text]);
  const submit = async () => {
    if (text.trim() === '' || submitting || disabled) return;
    const sent = text;
    setSubmitting(true);
    setText('');
    try {
      const attached = attachmentsFor(projectPath);
      if (!(await onSubmit(withAttachments(attached, sent)))) setText((cur) => (cur === '' ? sent : cur));
      else if (attached.length > 0) useComposerFilesStore.getState().clear();
    } finally {
      setSubmitting(false);
      ref.current?.focus();
    }
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Escape' && busy) {
      e.preventDefault();
      onStop();
      return;
    }
    if (isSendKey(e)) {
      e.preventDefault();
      void submit();
    }
  };
  return (
    <div className="composer" data-testid="composer" data-busy={busy} {...drop}>
      <ComposerFiles projectPath={projectPath} />
      {notice && (
        <p className="composer-notice" role="alert" data-testid="composer-notice">
          {notice}
        </p>
      )}
      <textarea
        ref={ref}
        data-testid="composer-input"
        rows={3}
        placeholder="输入消息，Enter 发送，Shift+Enter 换行"
        value={text}
        disabled={disabled}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="composer-actions">
        {busy && (
          <button type="button" className="button-stop" data-testid="stop" onClick={onStop} disabled={stopping}>
            {stopping ? '正在停止…' : '■ 停止'}
          </button>
        )}
        <button
          type="button"
          className="button-primary"
          data-testid="send"
          disabled={disabled || submitting || text.trim() === ''}
          onClick={() => void submit()}
        >
          {queueing ? '加入队列' : '发送'}
        </button>
      </div>
    </div>
  );
}
