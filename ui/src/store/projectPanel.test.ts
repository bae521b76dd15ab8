import { describe, expect, it } from 'vitest';
import { CHAT_MIN_WIDTH, PANEL_MIN_WIDTH, clampPanelWidth } from './projectPanel';

describe('the project panel width', () => {
  it.each([
    ['as dragged', 500, 1400, 500],
    ['never narrower than its floor', 40, 1400, PANEL_MIN_WIDTH],
    ['leaving the chat its room', 1300, 1400, 1400 - CHAT_MIN_WIDTH],
    ['its floor in a window too small for both', 500, 500, PANEL_MIN_WIDTH],
    ['in whole pixels', 333.6, 1400, 334],
  ])('%s', (_name, width, windowWidth, expected) => {
    expect(clampPanelWidth(width, windowWidth)).toBe(expected);
  });
});
