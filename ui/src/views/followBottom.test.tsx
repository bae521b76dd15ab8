// @vitest-environment jsdom
// The column follows its end through observers (jsdom lays nothing out, so the observers are
// driven here as the browser would drive them: resize callbacks first, then intersections).
import { act, useRef } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HOLD_MS, useFollowBottom } from './followBottom';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let resized: (() => void)[] = [];
let seen: ((visible: boolean) => void)[] = [];

class FakeResizeObserver {
  constructor(private cb: () => void) {}
  observe() {
    // One callback a frame however many of its elements changed.
    if (!resized.includes(this.cb)) resized.push(this.cb);
  }
  disconnect() {
    resized = resized.filter((c) => c !== this.cb);
  }
}

class FakeIntersectionObserver {
  private fire = (visible: boolean) => this.cb([{ isIntersecting: visible }]);
  constructor(private cb: (e: { isIntersecting: boolean }[]) => void) {}
  observe() {
    seen.push(this.fire);
  }
  disconnect() {
    seen = seen.filter((c) => c !== this.fire);
  }
}

let scrollHeight = 0;
let writes: number[] = [];
let position = 0;
let clock = 0;

function Column({ session }: { session: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const { away, jump } = useFollowBottom(scroller, content, end, session);
  return (
    <div data-testid="scroller" ref={scroller}>
      <div ref={content}>messages</div>
      <div ref={end} />
      {away && (
        <button type="button" onClick={jump}>
          jump
        </button>
      )}
    </div>
  );
}

let host: HTMLDivElement;
let root: Root;
let scroller: HTMLElement;

beforeEach(() => {
  resized = [];
  seen = [];
  writes = [];
  position = 0;
  scrollHeight = 1000;
  clock = 10_000;
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  Object.assign(globalThis, { ResizeObserver: FakeResizeObserver, IntersectionObserver: FakeIntersectionObserver });
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<Column session="a" />));
  scroller = host.querySelector('[data-testid="scroller"]')!;
  Object.defineProperty(scroller, 'scrollHeight', { configurable: true, get: () => scrollHeight });
  Object.defineProperty(scroller, 'scrollTop', {
    get: () => position,
    set: (v: number) => {
      writes.push(v);
      position = v;
    },
  });
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

type Step =
  | { grow: number } // the content grew to this height (a resize callback)
  | { visible: boolean } // the sentinel entered or left the view
  | { scroll: number } // the user moved the column
  | { outgrow: number } // the content grew past the sentinel before its resize callback came
  | { gesture: 'wheel-up' | 'wheel-down' | 'key-up' | 'bar-down' | 'bar-up' | 'touch' }
  | { wait: number } // milliseconds pass
  | 'jump'
  | { session: string };

function run(step: Step) {
  act(() => {
    if (step === 'jump') host.querySelector('button')!.click();
    else if ('grow' in step) {
      scrollHeight = step.grow;
      for (const cb of resized) cb();
    } else if ('visible' in step) for (const cb of seen) cb(step.visible);
    else if ('scroll' in step) position = step.scroll;
    else if ('outgrow' in step) {
      scrollHeight = step.outgrow;
      for (const cb of seen) cb(false);
    }
    else if ('wait' in step) clock += step.wait;
    else if ('session' in step) root.render(<Column session={step.session} />);
    else {
      const g = step.gesture;
      if (g === 'wheel-up' || g === 'wheel-down') scroller.dispatchEvent(new WheelEvent('wheel', { deltaY: g === 'wheel-up' ? -40 : 40 }));
      else if (g === 'key-up') scroller.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageUp' }));
      else if (g === 'touch') scroller.dispatchEvent(new Event('touchmove'));
      else if (g === 'bar-down') scroller.dispatchEvent(new Event('pointerdown', { bubbles: true }));
      else window.dispatchEvent(new Event('pointerup'));
    }
  });
}


// Each case: steps, then the scroll positions written (to the end each time) and whether the
// jump button shows.
const cases: { name: string; steps: Step[]; writes: number[]; away: boolean }[] = [
  { name: 'follows growth while at the end', steps: [{ grow: 1200 }, { grow: 1500 }], writes: [1200, 1500], away: false },
  { name: 'follows growth seen leaving the view before its resize callback', steps: [{ grow: 1200 }, { outgrow: 1400 }, { grow: 1500 }], writes: [1200, 1400, 1500], away: false },
  { name: 'stops following once the user scrolled up', steps: [{ grow: 1200 }, { scroll: 500 }, { visible: false }, { grow: 1500 }], writes: [1200], away: true },
  { name: 'follows again when the user comes back to the end', steps: [{ grow: 1200 }, { scroll: 500 }, { visible: false }, { grow: 1500 }, { visible: true }, { grow: 1800 }], writes: [1200, 1800], away: false },
  { name: 'the jump goes to the end and follows again', steps: [{ grow: 1200 }, { scroll: 500 }, { visible: false }, { grow: 1500 }, 'jump', { grow: 1800 }], writes: [1200, 1500, 1800], away: false },
  { name: 'a wheel upwards is not pulled back before the page sees it leave', steps: [{ grow: 1200 }, { gesture: 'wheel-up' }, { grow: 1300 }, { scroll: 500 }, { visible: false }, { grow: 1500 }], writes: [1200], away: true },
  { name: 'a page-up key holds the column as a wheel does', steps: [{ gesture: 'key-up' }, { grow: 1200 }], writes: [], away: false },
  { name: 'a touch scroll holds the column as a wheel does', steps: [{ gesture: 'touch' }, { grow: 1200 }], writes: [], away: false },
  { name: 'a wheel downwards never holds it', steps: [{ gesture: 'wheel-down' }, { grow: 1200 }], writes: [1200], away: false },
  { name: 'a small wheel upwards that stays near the end follows again after the hold', steps: [{ gesture: 'wheel-up' }, { grow: 1200 }, { wait: HOLD_MS + 1 }, { grow: 1500 }], writes: [1500], away: false },
  { name: 'a held scroll bar holds the column until it is let go', steps: [{ gesture: 'bar-down' }, { wait: HOLD_MS + 1 }, { grow: 1200 }, { gesture: 'bar-up' }, { grow: 1300 }, { wait: HOLD_MS + 1 }, { grow: 1400 }], writes: [1400], away: false },
  { name: 'another session starts at its end, following', steps: [{ grow: 1200 }, { scroll: 500 }, { visible: false }, { session: 'b' }, { grow: 1300 }], writes: [1200, 1300], away: false },
];

describe('following the end of the message column', () => {
  it.each(cases)('$name', ({ steps, writes: expected, away }) => {
    for (const step of steps) run(step);
    expect(writes).toEqual(expected);
    expect(host.querySelector('button') !== null).toBe(away);
  });

  it('reads no layout unless the content changed size', () => {
    let reads = 0;
    Object.defineProperty(scroller, 'scrollHeight', { get: () => (reads++, scrollHeight) });
    for (let i = 0; i < 5; i++) act(() => root.render(<Column session="a" />));
    run({ visible: true });
    expect(reads).toBe(0);
    run({ grow: 1100 });
    expect(reads).toBe(1);
  });
});
