import { describe, expect, it } from 'vitest';
import { ACK_EVERY, acknowledger, afterReplay, EVENT_NAME_SAFE, inProject, newTerminalId, orderedWriter } from './terminals';

describe('terminal ids', () => {
  it('fit the event-name characters and differ', () => {
    const ids = new Set(Array.from({ length: 50 }, () => newTerminalId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(EVENT_NAME_SAFE);
  });
});

describe('live output after a replay', () => {
  it.each([
    ['nothing came meanwhile', 'abc', [], []],
    ['all of it is in the replay', 'xxab', ['a', 'b'], []],
    ['the replay holds the first ones', 'prompt$ ', ['prompt$ ', 'ls\r\n'], ['ls\r\n']],
    ['none is in the replay', 'old', ['new1', 'new2'], ['new1', 'new2']],
    ['an empty replay', '', ['a'], ['a']],
    ['a repeated chunk is dropped once only', 'x\r\nx\r\n', ['x\r\n', 'x\r\n', 'x\r\n'], ['x\r\n']],
  ])('%s', (_name, replay, early, expected) => {
    expect(afterReplay(replay, early)).toEqual(expected);
  });
});

describe('telling the native side what was drawn', () => {
  it('sends whole batches, what was drawn since the last, and forgets the count at a replay', () => {
    const sent: number[] = [];
    const ack = acknowledger((n) => sent.push(n));
    ack.drawn(ACK_EVERY - 1);
    expect(sent).toEqual([]);
    ack.drawn(2);
    expect(sent).toEqual([ACK_EVERY + 1]);
    ack.drawn(10);
    ack.reset();
    ack.drawn(ACK_EVERY - 5);
    expect(sent).toEqual([ACK_EVERY + 1]);
    ack.drawn(5);
    expect(sent).toEqual([ACK_EVERY + 1, ACK_EVERY]);
  });
});

describe('terminals of a project', () => {
  it.each([
    ['/p', '/p', true],
    ['/p/sub', '/p', true],
    ['/p', '/p/', true],
    ['/pp', '/p', false],
    ['/other', '/p', false],
  ])('%s in %s: %s', (cwd, project, expected) => expect(inProject(cwd, project)).toBe(expected));
});

describe('keystrokes to the shell', () => {
  it('go out in the order typed even when the native side answers out of order', async () => {
    const sent: string[] = [];
    const pending: (() => void)[] = [];
    const write = orderedWriter((data) => {
      sent.push(data);
      return new Promise<void>((resolve) => pending.push(resolve));
    });
    for (const k of ['2', '7', '3', '\\', '2', '1', '0']) write(k);
    // Only the first is in flight; the rest waits together behind it.
    expect(sent).toEqual(['2']);
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['2', '73\\210']);
    write('x');
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.join('')).toBe('273\\210x');
  });

  it('a failed write does not stop the ones after it', async () => {
    const sent: string[] = [];
    let first = true;
    const write = orderedWriter(async (data) => {
      sent.push(data);
      if (first) {
        first = false;
        throw new Error('closed');
      }
    });
    write('a');
    write('b');
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'b']);
  });
});
