// What the page asks of the desktop around it: the clipboard, the system's browser and file
// manager, the save dialog, and the native check a chat file link passes before any of them.
import { invoke } from '../ipc';

/** A path a chat link names, as the native side checked and resolved it. */
export interface PreparedChatFile {
  path: string;
  absolutePath: string;
  projectRoot: string;
  isDir: boolean;
}

export function copyText(text: string): Promise<unknown> {
  return invoke('clipboard_write_text', { text });
}

/** Opens a web address in the system's browser; a failure is only logged natively. */
export function openUrl(url: string): void {
  invoke('plugin:opener|open_url', { url }).catch(() => undefined);
}

/** Shows the file (or folder) in the system's file manager. */
export function revealFile(absolutePath: string): Promise<unknown> {
  return invoke('file_reveal', { path: absolutePath });
}

/** Copies the file where the user chooses; the path it was saved at, or null when cancelled. */
export function saveFileAs(absolutePath: string): Promise<string | null> {
  return invoke<string | null>('file_save_as', { path: absolutePath });
}

/** Checks a path a message of the session names (a file outside the project is admitted for preview). */
export function prepareChatFile(sessionId: string, path: string): Promise<PreparedChatFile> {
  return invoke<PreparedChatFile>('file_prepare_open', { session_id: sessionId, path });
}
