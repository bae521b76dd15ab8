import { describe, expect, it } from 'vitest';
import { StreamText, textOf } from './streamText';

describe('StreamText', () => {
  it('reads the whole text and any tail as the joined pieces would', () => {
    const pieces = ['Hel', 'lo, ', '', 'wor', 'ld', '!\n\nNext'];
    let t = StreamText.of(pieces[0]);
    for (const p of pieces.slice(1)) t = t.append(p);
    const whole = pieces.join('');
    expect(t.length).toBe(whole.length);
    expect(t.toString()).toBe(whole);
    for (let at = -1; at <= whole.length + 1; at++) expect(t.from(at)).toBe(whole.slice(Math.max(0, at)));
  });

  it('keeps every older value as it was when a newer one grows or an older one branches', () => {
    const a = StreamText.of('a');
    const ab = a.append('b');
    const abc = ab.append('c');
    // An older value appending again (a turn folded anew) must not change the newer ones.
    const abx = ab.append('x');
    expect([a, ab, abc, abx].map(textOf)).toEqual(['a', 'ab', 'abc', 'abx']);
    expect(abc.extends(ab)).toBe(true);
    expect(abc.extends(a)).toBe(true);
    expect(ab.extends(abc)).toBe(false);
    expect(abx.extends(abc)).toBe(false);
    expect(abx.from(1)).toBe('bx');
  });

  it('joins once and hands out the same string after', () => {
    const t = StreamText.of('x').append('y');
    expect(t.joinedText()).toBeUndefined();
    const s = t.toString();
    expect(t.joinedText()).toBe(s);
    expect(t.toString()).toBe(s);
    expect(textOf('plain')).toBe('plain');
  });
});
