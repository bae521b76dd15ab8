// The chat the user was in last, so that other views (the documents page) can hand text to its
// composer. Kept for the life of the page only.
let lastSession: string | null = null;

export function noteChat(sessionId: string): void {
  lastSession = sessionId;
}

export function lastChat(): string | null {
  return lastSession;
}
