import { describe, expect, it } from 'vitest';
import { afterReplay, EVENT_NAME_SAFE, inProject, newTerminalId } from './terminals';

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

describe('terminals of a project', () => {
  it.each([
    ['/p', '/p', true],
    ['/p/sub', '/p', true],
    ['/p', '/p/', true],
    ['/pp', '/p', false],
    ['/other', '/p', false],
  ])('%s in %s: %s', (cwd, project, expected) => expect(inProject(cwd, project)).toBe(expected));
});
