import { describe, expect, it } from 'vitest';
import { isSendKey } from './Composer';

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
