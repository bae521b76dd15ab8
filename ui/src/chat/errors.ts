// How the window shows a native error text. Domain errors come as "CODE: 说明", and a failure
// that passed through several layers as a chain of codes ("RUN_NOT_SENT:
// QUEUE_INPUT_ACK_UNSUPPORTED: 说明"): the person reads the sentence, the codes go to a details
// line (errorDetail). A bare code or an English text is shown as it came, but for the database's
// own texts below.
const CODE = /^([A-Z][A-Z0-9_]*[A-Z0-9]): /;
const BARE_CODE = /^[A-Z][A-Z0-9_]*[A-Z0-9]$/;
// Texts of the database that a store's failure passes on unchanged, as the sentence the person
// reads: a write that waited out another process's lock of the file gives up with SQLite's own
// "database is locked".
const DATABASE_TEXTS: Record<string, string> = {
  'database is locked': '数据库正忙，请稍后重试',
};

export interface ErrorParts {
  /** The codes in front of the sentence, outermost first; empty for an uncoded text. */
  codes: string[];
  /** What the window shows. */
  message: string;
}

export function errorParts(text: string): ErrorParts {
  const codes: string[] = [];
  let rest = text;
  for (let m = CODE.exec(rest); m; m = CODE.exec(rest)) {
    codes.push(m[1]);
    rest = rest.slice(m[0].length);
  }
  // A chain that ends in a bare code ("A: B") has no sentence: its last code is the message.
  if (codes.length > 0 && BARE_CODE.test(rest)) return { codes: [...codes, rest], message: rest };
  const message = rest === '' ? text : rest;
  return { codes, message: DATABASE_TEXTS[message] ?? message };
}

/** The outermost code, which the window's logic tests; null for an uncoded text. */
export function errorCode(text: string): string | null {
  const m = CODE.exec(text);
  if (m) return m[1];
  return BARE_CODE.test(text) ? text : null;
}

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

export function shownError(error: unknown): string {
  return errorParts(errorText(error)).message;
}

/** The codes of an error for a details line ("RUN_NOT_SENT · QUEUE_INPUT_ACK_UNSUPPORTED"); null when it has none beyond its message. */
export function errorDetail(error: unknown): string | null {
  const { codes, message } = errorParts(errorText(error));
  const shown = codes.filter((c) => c !== message);
  return shown.length > 0 ? shown.join(' · ') : null;
}
