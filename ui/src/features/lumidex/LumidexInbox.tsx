// The to-do inbox inside the Lumidex view: the status line, then each open interaction with its
// question, work item, kind and status, a link into the platform and, where allowed, cancel.
import { openInteraction } from './lumidexLive';
import { statusText, useLumidexInboxStore, type InboxStatus, type LumidexInteraction } from './lumidexInbox';

export interface InboxListProps {
  items: LumidexInteraction[];
  status: InboxStatus | null;
  cancelling: string | null;
  cancelError: string | null;
  onOpen(item: LumidexInteraction): void;
  onCancel(interactionId: string): void;
}

export function LumidexInbox() {
  const inbox = useLumidexInboxStore();
  return (
    <LumidexInboxList
      items={inbox.items}
      status={inbox.status}
      cancelling={inbox.cancelling}
      cancelError={inbox.cancelError}
      onOpen={(item) => void openInteraction(item)}
      onCancel={(id) => void inbox.cancel(id)}
    />
  );
}

export function LumidexInboxList(inbox: InboxListProps) {
  const line = statusText(inbox.status);
  return (
    <section className="lumidex-inbox" data-testid="lumidex-inbox">
      <h3>
        待办 <span data-testid="lumidex-inbox-count">{inbox.items.length}</span>
      </h3>
      {line !== null && (
        <p className="empty-note" data-testid="lumidex-inbox-status">
          {line}
        </p>
      )}
      {inbox.cancelError !== null && (
        <p className="app-error" role="alert" data-testid="lumidex-inbox-error">
          {inbox.cancelError}
        </p>
      )}
      <ul>
        {inbox.items.map((item) => (
          <li key={item.interactionId} data-testid="lumidex-todo" data-id={item.interactionId}>
            <p className="lumidex-todo-question">{item.question}</p>
            <p className="lumidex-todo-meta">
              {item.workItemTitle} · {item.kind} · {item.status}
            </p>
            <button type="button" className="link-button" data-testid="lumidex-todo-open" onClick={() => inbox.onOpen(item)}>
              在平台中打开
            </button>
            {item.canCancel && (
              <button
                type="button"
                className="link-button"
                data-testid="lumidex-todo-cancel"
                disabled={inbox.cancelling === item.interactionId}
                onClick={() => inbox.onCancel(item.interactionId)}
              >
                取消
              </button>
            )}
          </li>
        ))}
        {inbox.items.length === 0 && <li className="empty-note">没有待办</li>}
      </ul>
    </section>
  );
}
