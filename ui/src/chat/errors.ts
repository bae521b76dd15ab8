// How the window shows a native error text: "CODE: 说明" shows the text after the code; a bare
// code or an English text is shown as it came.
const CODED = /^([A-Z][A-Z0-9_]*[A-Z0-9]): ([\s\S]+)$/;

export function errorCode(text: string): string | null {
  const m = CODED.exec(text);
  if (m) return m[1];
  return /^[A-Z][A-Z0-9_]*[A-Z0-9]$/.test(text) ? text : null;
}

export function shownError(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  const m = CODED.exec(text);
  return m ? m[2] : text;
}
