// A conversation's title: the default a new one is stored with, how that default reads in the
// window, and the title a new conversation takes from its first message.

export const DEFAULT_TITLE = 'New Chat';

/** The title shown: a session still carrying the stored default reads as a new one in the page's language. */
export function shownTitle(title: string): string {
  return title === DEFAULT_TITLE ? '新会话' : title;
}

/** The title a new conversation gets from its first message. */
export function titleFrom(text: string): string {
  const line = text.trim().split('\n')[0] ?? '';
  return [...line].slice(0, 30).join('') || DEFAULT_TITLE;
}
