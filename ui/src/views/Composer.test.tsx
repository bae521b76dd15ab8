// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { Composer, HOLD_NOTICE, isSendKey } from './Composer';
import { useTestRoot } from '../test-root';
import { useDraftsStore } from '../store/drafts';
import { useComposerFilesStore } from '../store/composerFiles';

beforeEach(() => {
  useDraftsStore.setState({ drafts: {} });
  useComposerFilesStore.setState({ owner: null, items: [], notices: [] });
});

describe('isSendKey', () => {
  const key = (over: Partial<Parameters<typeof isSendKey>[0]> = {}) => ({
    key: 'Enter',
    shiftKey: false,
    altKey: false,
    ctrlKey: false,
    metaKey: false,
    nativeEvent: { isComposing: false, keyCode: 13 },
    ...over,
  });
  it.each([
    ['plain Enter sends', key(), true],
    ['Shift+Enter breaks the line', key({ shiftKey: true }), false],
    ['Enter that ends an input method composition', key({ nativeEvent: { isComposing: true, keyCode: 13 } }), false],
    ['the composition key code some browsers send instead', key({ nativeEvent: { isComposing: false, keyCode: 229 } }), false],
    ['Ctrl+Enter', key({ ctrlKey: true }), false],
    ['another key', key({ key: 'a' }), false],
  ])('%s', (_name, e, want) => {
    expect(isSendKey(e)).toBe(want);
  });
});

describe('a send typed while the previous one is still being taken', () => {
  const t = useTestRoot();
  const input = () => t.host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
  const notice = () => t.host.querySelector('[data-testid="composer-notice"]')?.textContent ?? null;
  const type = (value: string) =>
    act(() => {
      const el = input();
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const press = (key: string) =>
    act(() => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    });

  /** A submit whose answers the test gives one by one, in the order the texts came. */
  function scripted() {
    const calls: { text: string; answer: (taken: boolean) => Promise<void> }[] = [];
    const onSubmit = (text: string) =>
      new Promise<boolean>((resolve) => {
        calls.push({ text, answer: (taken) => act(async () => resolve(taken)) });
      });
    return { calls, onSubmit };
  }

  it.each<[string, boolean, string[], string, string | null]>([
    ['the held text goes out once the first is taken', true, ['第一条', '第二条'], '', null],
    ['a refused first keeps the second in the box, unsent', false, ['第一条'], '第二条', null],
  ])('%s', async (_name, firstTaken, sent, left, noticeAfter) => {
    const s = scripted();
    t.render(<Composer busy={false} stopping={false} onSubmit={s.onSubmit} onStop={() => undefined} projectPath="/p" />);
    type('第一条');
    press('Enter');
    expect(input().value).toBe('');
    type('第二条');
    press('Enter');
    // Not dropped unseen: the text stays and the box says why it waits.
    expect(input().value).toBe('第二条');
    expect(notice()).toBe(HOLD_NOTICE);
    expect(s.calls.map((c) => c.text)).toEqual(['第一条']);
    await s.calls[0].answer(firstTaken);
    if (firstTaken) await s.calls[1].answer(true);
    expect(s.calls.map((c) => c.text)).toEqual(sent);
    expect(input().value).toBe(left);
    expect(notice()).toBe(noticeAfter);
  });

  it.each<[string, boolean, boolean, boolean]>([
    ['a streaming turn', true, true, true],
    ['a turn only being saved', true, false, false],
    ['an idle session', false, false, false],
  ])('stop in %s', (_name, busy, stoppable, shown) => {
    let stops = 0;
    t.render(<Composer busy={busy} stoppable={stoppable} stopping={false} onSubmit={async () => true} onStop={() => stops++} projectPath="/p" />);
    expect(t.host.querySelector('[data-testid="stop"]') !== null).toBe(shown);
    press('Escape');
    expect(stops).toBe(shown ? 1 : 0);
  });
});

describe('what is typed and not sent is kept per session', () => {
  const t = useTestRoot();
  const input = () => t.host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
  const chips = () => [...t.host.querySelectorAll('[data-testid="composer-file"]')].map((c) => c.textContent);
  const type = (value: string) =>
    act(() => {
      const el = input();
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const show = (key: string, onSubmit: (text: string) => Promise<boolean> = async () => true) =>
    t.render(<Composer busy={false} stopping={false} onSubmit={onSubmit} onStop={() => undefined} projectPath="/p" draftKey={key} />);

  it('each session shows its own text and attachments again', () => {
    show('session:a');
    type('甲会话写到一半');
    act(() => useComposerFilesStore.getState().addSkill('/p', 'review'));
    show('session:b');
    expect(input().value).toBe('');
    expect(chips()).toEqual([]);
    type('乙会话的草稿');
    show('session:a');
    expect(input().value).toBe('甲会话写到一半');
    expect(chips().join()).toContain('review');
    show('session:b');
    expect(input().value).toBe('乙会话的草稿');
  });

  it('a refused send goes back to the draft it came from, the attachments stay', async () => {
    let refuse: (taken: boolean) => void = () => undefined;
    show('session:a', () => new Promise<boolean>((resolve) => (refuse = resolve)));
    act(() => useComposerFilesStore.getState().addSkill('/p', 'review'));
    type('未配置端点时发出的问题');
    act(() => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    expect(input().value).toBe('');
    // The user goes elsewhere before the refusal comes.
    show('session:b');
    await act(async () => refuse(false));
    expect(input().value).toBe('');
    show('session:a');
    expect(input().value).toBe('未配置端点时发出的问题');
    expect(chips().join()).toContain('review');
  });

  it('a taken send leaves an empty draft', async () => {
    show('session:a');
    act(() => useComposerFilesStore.getState().addSkill('/p', 'review'));
    type('发出去');
    await act(async () => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    });
    expect(useDraftsStore.getState().drafts['session:a']).toBeUndefined();
    expect(chips()).toEqual([]);
  });
});
