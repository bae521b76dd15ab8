// A row's removal that asks once more: the action's button, then 确认<action> and 取消 in its
// place. Test ids are `<testId>`, `<testId>-confirm` and `<testId>-cancel`.
import { useState } from 'react';

export function ConfirmRemove({ label, testId, busy, onConfirm }: { label: string; testId: string; busy: boolean; onConfirm: () => void }) {
  const [confirming, setConfirming] = useState(false);
  if (!confirming)
    return (
      <button type="button" className="link-button mcp-delete" data-testid={testId} disabled={busy} onClick={() => setConfirming(true)}>
        {label}
      </button>
    );
  return (
    <>
      <button
        type="button"
        className="link-button mcp-delete"
        data-testid={`${testId}-confirm`}
        disabled={busy}
        onClick={() => {
          setConfirming(false);
          onConfirm();
        }}
      >
        确认{label}
      </button>
      <button type="button" className="link-button" data-testid={`${testId}-cancel`} onClick={() => setConfirming(false)}>
        取消
      </button>
    </>
  );
}
