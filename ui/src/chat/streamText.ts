// The answer text of a live turn, kept as the pieces it arrived in. A streamed answer grows by
// thousands of small deltas; gluing each one onto one string and reading that string's end
// every frame copies the whole answer per frame. Here appending costs the piece, reading the
// text after an offset costs that tail, and the whole text is joined only when asked (once,
// when the turn is saved).
//
// Values are immutable to their holders: a value sees its first `count` pieces of a store that
// is only ever appended to. The newest value of a store appends in place; an older one (a turn
// folded again after a late event) copies its own pieces first.

export class StreamText {
  private joined: string | undefined;

  private constructor(
    private readonly pieces: string[],
    /** Offset of each piece's first character in the whole text. */
    private readonly starts: number[],
    private readonly count: number,
    readonly length: number,
  ) {}

  static of(text: string): StreamText {
    return new StreamText([text], [0], 1, text.length);
  }

  append(text: string): StreamText {
    if (text === '') return this;
    let pieces = this.pieces;
    let starts = this.starts;
    if (pieces.length !== this.count) {
      pieces = pieces.slice(0, this.count);
      starts = starts.slice(0, this.count);
    }
    pieces.push(text);
    starts.push(this.length);
    return new StreamText(pieces, starts, this.count + 1, this.length + text.length);
  }

  /** The text from `offset` on, joining only the pieces it takes. */
  from(offset: number): string {
    if (offset <= 0) return this.toString();
    if (offset >= this.length) return '';
    let lo = 0;
    let hi = this.count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    const parts = this.pieces.slice(lo, this.count);
    parts[0] = parts[0].slice(offset - this.starts[lo]);
    return parts.join('');
  }

  /** Whether this text is `prev` with more appended: everything `prev` holds is unchanged. */
  extends(prev: StreamText): boolean {
    return prev.pieces === this.pieces && prev.count <= this.count;
  }

  /** The whole text; joined on the first call, then kept. */
  toString(): string {
    this.joined ??= this.pieces.length === 1 && this.count === 1 ? this.pieces[0] : this.pieces.slice(0, this.count).join('');
    return this.joined;
  }

  /** The whole text if it has been joined already, without joining it. */
  joinedText(): string | undefined {
    return this.joined;
  }
}

/** The text of an answer, live (in pieces) or stored (one string). */
export type AnswerText = string | StreamText;

export function textOf(t: AnswerText): string {
  return typeof t === 'string' ? t : t.toString();
}
