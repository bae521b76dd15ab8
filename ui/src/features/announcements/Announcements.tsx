// The side bar's announcements panel and the notification centre's bell. Announcement titles
// and bodies come from the network: they are shown as text only.
import { useCallback, useEffect, useState } from 'react';
import { useOutsideClose } from '../../views/Menu';
import { startAnnouncements, statusText, useAnnouncementsStore, visibleAnnouncements } from './announcements';
import { useNotificationsStore } from '../../store/notifications';
import { ErrorText } from '../../views/ErrorText';

function when(text: string): string {
  const t = Date.parse(text);
  return Number.isNaN(t) ? text : new Date(t).toLocaleString('zh-CN', { hour12: false });
}

export function AnnouncementsPanel() {
  const a = useAnnouncementsStore();
  const [open, setOpen] = useState(false);
  useEffect(() => startAnnouncements(), []);
  const items = visibleAnnouncements(a.items, Date.now());
  const read = new Set(a.scope ? a.read[a.scope] ?? [] : []);
  const unread = items.filter((x) => !read.has(x.id)).length;
  const status = statusText(a.status);
  return (
    <section className="announcements" data-testid="announcements" data-status={a.status ?? 'loading'} data-generation={a.generation ?? ''}>
      <button type="button" className="link-button archived-toggle" data-testid="announcements-toggle" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {open ? '▾' : '▸'} 公告{unread > 0 && <span className="badge" data-testid="announcements-unread">{unread}</span>}
      </button>
      {open && (
        <div className="announcements-body">
          {status !== null && (
            <p className="empty-note" role="status" data-testid="announcements-status">
              {status}
            </p>
          )}
          {a.error !== null && (
            <p className="app-error" role="alert">
              <ErrorText text={a.error} />
            </p>
          )}
          <ul className="announcement-list" data-testid="announcement-list">
            {items.map((x) => (
              <li
                key={x.id}
                className={read.has(x.id) ? 'announcement' : 'announcement announcement--unread'}
                data-testid="announcement"
                data-id={x.id}
                data-read={read.has(x.id)}
                onClick={() => a.markRead(x.id)}
              >
                <strong data-testid="announcement-title">{x.title}</strong>
                <span className="announcement-date">{when(x.publishedAt)}</span>
                {x.body !== '' && <p className="announcement-text">{x.body}</p>}
              </li>
            ))}
            {a.status === 'ready' && items.length === 0 && <li className="empty-note">暂无公告</li>}
          </ul>
        </div>
      )}
    </section>
  );
}

export function NotificationBell() {
  const n = useNotificationsStore();
  const [open, setOpen] = useState(false);
  // A press anywhere else closes it: it must not stay over the announcements and the search.
  const shut = useCallback(() => setOpen(false), []);
  const ref = useOutsideClose(open, shut);
  const unread = n.entries.filter((e) => !e.read).length;
  return (
    <div className="notification-centre" ref={ref}>
      <button
        type="button"
        className="link-button sidebar-entry"
        data-testid="notification-bell"
        title="通知"
        aria-label={unread > 0 ? `通知（${unread} 条未读）` : '通知'}
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        通知{unread > 0 && <span className="badge" data-testid="notification-unread">{unread}</span>}
      </button>
      {open && (
        <div className="notification-list" data-testid="notification-list" role="dialog" aria-label="通知中心">
          <div className="notification-head">
            <strong>通知中心</strong>
            <button type="button" className="link-button" data-testid="notification-read-all" onClick={() => n.markAllRead()}>
              全部已读
            </button>
          </div>
          <ul>
            {n.entries.map((e) => (
              <li key={e.id} data-testid="notification-entry" data-read={e.read} className={e.read ? '' : 'notification--unread'} onClick={() => n.markRead(e.id)}>
                <span className="notification-source">{e.source}</span>
                <span className="notification-title">{e.title}</span>
                <span className="notification-time">{new Date(e.at).toLocaleString('zh-CN', { hour12: false })}</span>
              </li>
            ))}
            {n.entries.length === 0 && <li className="empty-note">没有通知</li>}
          </ul>
        </div>
      )}
    </div>
  );
}
