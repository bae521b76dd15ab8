// The desktop's file chooser, asked through the native side. Three outcomes, which every caller
// tells apart: the user chose, the user cancelled, or no chooser can open here (the page runs in
// a browser without the desktop window), where the caller says so and offers its own way: the
// typed path, a file input, a download.
import { invoke } from '../ipc';
import { errorCode } from '../chat/errors';

export type DialogOutcome = { kind: 'chosen'; paths: string[] } | { kind: 'cancelled' } | { kind: 'unavailable' };

export const DIALOG_UNAVAILABLE = 'DIALOG_UNAVAILABLE';

export interface DialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

/** Opens the chooser ("open" picks files or a folder, "save" a file to write). Other failures reject. */
export async function fileDialog(which: 'open' | 'save', options: DialogOptions): Promise<DialogOutcome> {
  let answer: string | string[] | null;
  try {
    answer = await invoke<string | string[] | null>(`plugin:dialog|${which}`, { options });
  } catch (e) {
    if (errorCode(errorText(e)) === DIALOG_UNAVAILABLE) return { kind: 'unavailable' };
    throw e;
  }
  const paths = (Array.isArray(answer) ? answer : answer === null ? [] : [answer]).filter((p) => typeof p === 'string' && p !== '');
  return paths.length > 0 ? { kind: 'chosen', paths } : { kind: 'cancelled' };
}
