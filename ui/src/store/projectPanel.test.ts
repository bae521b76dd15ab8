import { describe, expect, it } from 'vitest';
import { CHAT_MIN_WIDTH, PANEL_MIN_WIDTH, clampPanelWidth } from './projectPanel';

describe('the project panel width', () => {
  it.each([
    ['as dragged', 500, 1400, 500],
    ['never narrower than its floor', 40, 1400, PANEL_MIN_WIDTH],
    ['leaving the chat its room', 1300, 1400, 1400 - CHAT_MIN_WIDTH],
    // The chat's floor comes first: the panel gives way below its own.
    ['narrower than its floor in a room too small for both', 500, 528, 528 - CHAT_MIN_WIDTH],
    ['nothing in a room only the chat fits', 500, 300, 0],
    ['in whole pixels', 333.6, 1400, 334],
  ])('%s', (_name, width, room, expected) => {
    expect(clampPanelWidth(width, room)).toBe(expected);
  });
});
