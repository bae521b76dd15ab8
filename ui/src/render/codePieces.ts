// A long code fence is shown in pieces of lines, each a block of its own: the browser lays out
// a block's lines on their own, so a change to one piece never lays out the whole fence again.
// Shared by the page and the colouring worker.

/** Lines of a long fence per piece: each piece is a block of its own in the page. */
export const PIECE_LINES = 150;
/** The class of a piece of a long fence. */
export const PIECE_CLASS = 'code-piece';

/** `code` cut after every `PIECE_LINES` lines (a trailing newline makes no empty piece). */
export function codePieces(code: string, lines = PIECE_LINES): string[] {
  const pieces: string[] = [];
  let from = 0;
  let count = 0;
  for (let at = code.indexOf('\n'); at >= 0; at = code.indexOf('\n', at + 1)) {
    if (++count === lines) {
      pieces.push(code.slice(from, at + 1));
      from = at + 1;
      count = 0;
    }
  }
  if (from < code.length || pieces.length === 0) pieces.push(code.slice(from));
  return pieces;
}

/**
 * `html` cut after every `lines` lines, each piece whole HTML: spans open at a cut are closed at
 * the end of the piece and opened again at the start of the next, so the pieces show what the
 * whole does and hold the same lines as `codePieces` cuts of its text.
 */
export function splitColoured(html: string, lines: number): string[] {
  const pieces: string[] = [];
  const token = /<span[^>]*>|<\/span>|\n/g;
  const open: string[] = [];
  let count = 0;
  let from = 0;
  let head = '';
  for (let m = token.exec(html); m; m = token.exec(html)) {
    if (m[0] === '\n') {
      if (++count === lines) {
        const at = m.index + 1;
        if (at < html.length) {
          pieces.push(head + html.slice(from, at) + '</span>'.repeat(open.length));
          head = open.join('');
          from = at;
        }
        count = 0;
      }
    } else if (m[0] === '</span>') open.pop();
    else open.push(m[0]);
  }
  // What follows the last cut may be only the ends of spans already closed there.
  const rest = html.slice(from);
  if (pieces.length === 0 || rest.replace(/<[^>]*>/g, '') !== '') pieces.push(head + rest);
  return pieces;
}
