import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { madeAt, shownTitle, titleFrom } from './titles';

describe('titles', () => {
  const zone = process.env.TZ;
  // The page's local time: UTC+8, whatever the machine running the tests uses.
  beforeAll(() => {
    process.env.TZ = 'Asia/Shanghai';
  });
  afterAll(() => {
    process.env.TZ = zone;
  });

  it('reads the stored default as a new session, and takes a first prompt\'s first line', () => {
    expect(shownTitle('New Chat')).toBe('新会话');
    expect(shownTitle('周报')).toBe('周报');
    expect(titleFrom('  写一个问候文件\n然后告诉我')).toBe('写一个问候文件');
    expect(titleFrom('   ')).toBe('New Chat');
    // Attached files' lines come first: the typed text names the conversation, else the file.
    expect(titleFrom('[项目文件] notes.txt\n[外部文件] /tmp/a.md\n总结这两份笔记')).toBe('总结这两份笔记');
    expect(titleFrom('/review [项目文件] src/app.ts')).toBe('/review [项目文件] src/app.ts');
  });

  it.each([
    ['a stored UTC time today', '2026-03-02 01:05:00', '09:05'],
    ['an RFC 3339 time today', '2026-03-02T01:05:00.123Z', '09:05'],
    ['an earlier day', '2026-02-27 15:30:00', '02-27 23:30'],
    ['past local midnight, another day', '2026-03-01 15:59:00', '03-01 23:59'],
    ['a time that does not read', 'soon', ''],
  ])('%s', (_name, createdAt, want) => {
    expect(madeAt(createdAt, new Date('2026-03-02T04:00:00Z'))).toBe(want);
  });
});
