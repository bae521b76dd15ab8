// Asks for a name (new file, new folder, rename); the native refusal shows in the dialog.
import { useState } from 'react';

export function NameDialog({
  title,
  label,
  initial,
  onSubmit,
  onClose,
}: {
  title: string;
  label: string;
  initial: string;
  /** Resolves null when done, else the text to show. */
  onSubmit: (name: string) => Promise<string | null>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ready = name.trim() !== '' && !busy;
  const submit = async () => {
    if (!ready) return;
    setBusy(true);
    const err = await onSubmit(name);
    setBusy(false);
    if (err === null) onClose();
    else setError(err);
  };
  return (
    <div className="dialog-backdrop" data-testid="name-dialog" onMouseDown={onClose}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()}>
        <h3>{title}</h3>
        <p className="dialog-note">{label}</p>
        <input
          autoFocus
          data-testid="name-input"
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) void submit();
            if (e.key === 'Escape') onClose();
          }}
        />
        {error && (
          <p className="files-error" role="alert" data-testid="name-error">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" data-testid="name-cancel" onClick={onClose}>
            取消
          </button>
          <button type="button" className="button-primary" data-testid="name-ok" disabled={!ready} onClick={() => void submit()}>
            确定
          </button>
        </div>
      </div>
    </div>
  );
}
