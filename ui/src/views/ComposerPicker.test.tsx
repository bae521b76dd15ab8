import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ComposerPicker, pickerKey, pickerTrigger, withoutTrigger, type PickerItem } from './ComposerPicker';

describe('the word that opens a picker', () => {
  it.each([
    ['"@" at the start of the text', '@rea', 4, { kind: 'file', start: 0, end: 4, query: 'rea' }],
    ['"@" alone', '看 @', 3, { kind: 'file', start: 2, end: 3, query: '' }],
    ['"@" after a blank, caret inside the word', 'see @src/ma.ts now', 11, { kind: 'file', start: 4, end: 14, query: 'src/ma' }],
    ['"/" at the start of a line', 'hi\n/rev', 7, { kind: 'skill', start: 3, end: 7, query: 'rev' }],
    ['"/" alone', '/', 1, { kind: 'skill', start: 0, end: 1, query: '' }],
    ['an e-mail address is no file word', 'mail a@b', 8, null],
    ['a "/" inside a word', 'and/or', 6, null],
    ['a path is no skill word', 'cat /usr/bin', 12, null],
    ['the caret after a blank', '@x ', 3, null],
    ['empty text', '', 0, null],
  ])('%s', (_name, text, caret, want) => {
    expect(pickerTrigger(text, caret)).toEqual(want);
  });

  it.each([
    ['the word and the blank after it go', '@rea tail', 4, 'tail', 0],
    ['a word after text keeps the blank before it', 'look at @rea', 12, 'look at ', 8],
    ['a word in the middle leaves one blank', 'a /rev b', 6, 'a b', 2],
  ])('picking: %s', (_name, text, caret, want, wantCaret) => {
    const t = pickerTrigger(text, caret);
    expect(t).not.toBeNull();
    expect(withoutTrigger(text, t!)).toEqual({ text: want, caret: wantCaret });
  });
});

describe('keys of an open picker', () => {
  const key = (k: string, over: Record<string, unknown> = {}) => ({
    key: k,
    shiftKey: false,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    nativeEvent: { isComposing: false, keyCode: 0 },
    ...over,
  });
  it.each([
    ['down', key('ArrowDown'), 'next'],
    ['up', key('ArrowUp'), 'previous'],
    ['Enter picks', key('Enter'), 'pick'],
    ['Tab picks', key('Tab'), 'pick'],
    ['Esc closes', key('Escape'), 'close'],
    ['Shift+Enter breaks the line', key('Enter', { shiftKey: true }), null],
    ['Enter that ends a composition', key('Enter', { nativeEvent: { isComposing: true, keyCode: 13 } }), null],
    ['the arrows of a composition choose its candidates', key('ArrowDown', { nativeEvent: { isComposing: false, keyCode: 229 } }), null],
    ['Esc of a composition', key('Escape', { nativeEvent: { isComposing: true, keyCode: 27 } }), null],
    ['Ctrl+Enter', key('Enter', { ctrlKey: true }), null],
    ['a letter', key('a'), null],
  ])('%s', (_name, e, want) => {
    expect(pickerKey(e)).toBe(want);
  });
});

describe('the picker list', () => {
  const render = (items: PickerItem[], over: Partial<Parameters<typeof ComposerPicker>[0]> = {}) =>
    renderToStaticMarkup(
      <ComposerPicker kind="file" items={items} active={0} loading={false} error={null} empty="没有匹配的文件" onPick={() => {}} onHover={() => {}} {...over} />,
    );

  it('shows files with their paths, the active one selected, and the offer of more', () => {
    const html = render([
      { kind: 'file', path: 'src/a.ts', name: 'a.ts' },
      { kind: 'file', path: 'b.ts', name: 'b.ts' },
      { kind: 'more' },
    ]);
    expect(html).toMatch(/aria-selected="true"[^>]*data-kind="file" data-path="src\/a.ts"/);
    expect(html).toMatch(/aria-selected="false"[^>]*data-path="b.ts"/);
    expect(html).toContain('显示更多');
  });

  it('names a skill with its slash, its description and where it comes from', () => {
    const html = render([{ kind: 'skill', skill: { name: 'review', description: '审阅改动', source: 'project' } }], { kind: 'skill' });
    expect(html).toContain('data-skill="review"');
    expect(html).toContain('/review');
    expect(html).toContain('审阅改动');
    expect(html).toContain('项目 Skill');
  });

  it.each([
    ['nothing found', {}, '没有匹配的文件', 'composer-picker-empty'],
    ['still looking', { loading: true }, '正在查找…', 'composer-picker-empty'],
    ['a refusal, as its text', { error: '当前项目路径无效' }, '当前项目路径无效', 'composer-picker-error'],
  ])('an empty list: %s', (_name, over, text, testId) => {
    const html = render([], over);
    expect(html).toContain(`data-testid="${testId}"`);
    expect(html).toContain(text);
    expect(html).not.toContain('listbox');
  });
});
