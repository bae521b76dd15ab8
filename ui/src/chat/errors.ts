// How the window shows a native error text. Domain errors come as "CODE: 说明", and a failure
// that passed through several layers as a chain of codes ("RUN_NOT_SENT:
// QUEUE_INPUT_ACK_UNSUPPORTED: 说明"): the person reads the sentence, the codes go to a details
// line (errorDetail). A bare code or an English text is shown as it came.
const CODE = /^([A-Z][A-Z0-9_]*[A-Z0-9]): /;
const BARE_CODE = /^[A-Z][A-Z0-9_]*[A-Z0-9]$/;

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
  return { codes, message: rest === '' ? text : rest };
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
