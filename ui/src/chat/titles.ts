// A conversation's title: the default a new one is stored with, how that default reads in the
// window, and the title a new conversation takes from its first message.

export const DEFAULT_TITLE = 'New Chat';

/** The title shown: a session still carrying the stored default reads as a new one in the page's language. */
export function shownTitle(title: string): string {
  return title === DEFAULT_TITLE ? '新会话' : title;
}

// The lines a message opens with for each attached file, before what the user typed.
const ATTACHMENT = /^(?:\/\S+ )*\[(?:项目文件|外部文件)\] /;

/** The title a new conversation gets from its first message: its first typed line. */
export function titleFrom(text: string): string {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  const line = lines.find((l) => !ATTACHMENT.test(l)) ?? lines[0] ?? '';
  return [...line].slice(0, 30).join('') || DEFAULT_TITLE;
}

/**
 * When a session was made, as a row of the list shows it beside a title that says nothing of its
 * own (two new sessions side by side): the local time today, the local date and time before.
 * '' for a time that does not read.
 */
export function madeAt(createdAt: string, now: Date = new Date()): string {
  // SQLite's "YYYY-MM-DD HH:MM:SS" is UTC, as RFC 3339 times with their zone are.
  const text = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/.test(createdAt) ? `${createdAt.replace(' ', 'T')}Z` : createdAt;
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return '';
  const pad = (n: number) => String(n).padStart(2, '0');
  const time = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return sameDay ? time : `${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${time}`;
}
