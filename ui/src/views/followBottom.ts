// Keeps a scrolling column at its end while the user is there. Whether the user is at the end
// comes from a sentinel after the content (an IntersectionObserver), and the column is moved to
// its end only when its content changed size (a ResizeObserver, whose callback runs when layout
// is already done): nothing here asks the browser for a layout in the middle of a frame, however
// often the content grows. While the user is scrolling up (wheel, touch, keys, the scroll bar)
// growth does not pull the column back, so the sentinel can tell that they left.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';

/** How near the end (in pixels) still counts as at the end. */
export const STICK_PX = 48;
/** How long after a gesture upwards growth leaves the column where the user put it. */
export const HOLD_MS = 250;

const UP_KEYS = new Set(['ArrowUp', 'PageUp', 'Home']);

export interface FollowBottom {
  /** The user scrolled away from the end; the content no longer follows. */
  away: boolean;
  /** Back to the end, following again. */
  jump: () => void;
}

/**
 * `scroller` is the scrolling element, `content` wraps everything that can grow, `sentinel` is
 * an empty element after it. `resetKey` changing (another session) starts following again.
 */
export function useFollowBottom(
  scroller: RefObject<HTMLElement>,
  content: RefObject<HTMLElement>,
  sentinel: RefObject<HTMLElement>,
  resetKey: unknown,
): FollowBottom {
  const stuck = useRef(true);
  const [away, setAway] = useState(false);
  // Until when a gesture of the user holds the column; Infinity while the scroll bar is held.
  const hold = useRef(0);

  // Where the column was last put at its end: a column above it was moved by someone else.
  const placed = useRef(0);
  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    placed.current = el.scrollTop;
  }, [scroller]);

  useEffect(() => {
    stuck.current = true;
    setAway(false);
  }, [resetKey]);

  useEffect(() => {
    const el = scroller.current;
    const end = sentinel.current;
    const box = content.current;
    if (!el || !end || !box || typeof IntersectionObserver !== 'function' || typeof ResizeObserver !== 'function') return undefined;
    const seen = new IntersectionObserver(
      (entries) => {
        const atEnd = entries[entries.length - 1].isIntersecting;
        // Growth can be seen here before its resize callback had its turn (that one can wait for
        // the next frame): the column still stands where it was put, so it follows on.
        if (!atEnd && stuck.current && el.scrollTop >= placed.current - STICK_PX) {
          toEnd();
          return;
        }
        stuck.current = atEnd;
        setAway(!atEnd);
      },
      { root: el, rootMargin: `0px 0px ${STICK_PX}px 0px` },
    );
    // Intersections are worked out after resize callbacks of the same frame: content that grew
    // is scrolled to first, so growth alone never reads as the user leaving the end.
    const grown = new ResizeObserver(() => {
      if (stuck.current && performance.now() >= hold.current) toEnd();
    });
    seen.observe(end);
    grown.observe(box);
    grown.observe(el);
    const holdBriefly = () => {
      if (hold.current !== Infinity) hold.current = performance.now() + HOLD_MS;
    };
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) holdBriefly();
    };
    const onKey = (e: KeyboardEvent) => {
      if (UP_KEYS.has(e.key) || (e.key === ' ' && e.shiftKey)) holdBriefly();
    };
    // A press on the column itself (not on a message) is a press on its scroll bar.
    const onPress = (e: PointerEvent) => {
      if (e.target === el) hold.current = Infinity;
    };
    const onRelease = () => {
      if (hold.current === Infinity) {
        hold.current = 0;
        holdBriefly();
      }
    };
    el.addEventListener('wheel', onWheel, { passive: true });
    el.addEventListener('touchmove', holdBriefly, { passive: true });
    el.addEventListener('keydown', onKey);
    el.addEventListener('pointerdown', onPress);
    window.addEventListener('pointerup', onRelease);
    window.addEventListener('pointercancel', onRelease);
    return () => {
      seen.disconnect();
      grown.disconnect();
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('touchmove', holdBriefly);
      el.removeEventListener('keydown', onKey);
      el.removeEventListener('pointerdown', onPress);
      window.removeEventListener('pointerup', onRelease);
      window.removeEventListener('pointercancel', onRelease);
    };
  }, [scroller, content, sentinel, toEnd]);

  const jump = useCallback(() => {
    stuck.current = true;
    hold.current = 0;
    setAway(false);
    toEnd();
  }, [toEnd]);

  return { away, jump };
}

/** The ids in `now` that `before` did not hold, in the order of `now`. */
export function newlyArrived(before: readonly string[], now: readonly string[]): string[] {
  const held = new Set(before);
  return now.filter((id) => !held.has(id));
}
