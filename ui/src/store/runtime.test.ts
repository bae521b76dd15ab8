import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SidecarStatus } from '../chat/types';
import { readSidecar, SIDECAR_RENDER_INTERVAL_MS, useRuntimeStore } from './runtime';

const downloading = (pkg: string, index: number, downloadedBytes: number): SidecarStatus => ({
  state: 'downloading',
  currentPackage: pkg,
  packageIndex: index,
  totalPackages: 2,
  progress: downloadedBytes / 10_000,
  downloadedBytes,
  totalBytes: 1_000_000,
  speed: 1000,
});

describe('the runtime status the overlay shows', () => {
  let renders: (SidecarStatus | null)[];
  let unsubscribe: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    useRuntimeStore.setState({ sidecar: null });
    // Past any interval an earlier test left.
    vi.advanceTimersByTime(SIDECAR_RENDER_INTERVAL_MS);
    renders = [];
    unsubscribe = useRuntimeStore.subscribe((s, prev) => {
      if (s.sidecar !== prev.sidecar) renders.push(s.sidecar);
    });
  });
  afterEach(() => {
    unsubscribe();
    vi.useRealTimers();
  });
  const set = (s: SidecarStatus) => useRuntimeStore.getState().setSidecar(s);

  it('draws a burst of chunk events at most once an interval, ending on the last', () => {
    set({ state: 'checking' });
    for (let i = 1; i <= 500; i++) set(downloading('node', 1, i * 100));
    // checking, then the first chunk of the package at once; the rest waits.
    expect(renders.map((r) => r?.state)).toEqual(['checking', 'downloading']);
    vi.advanceTimersByTime(SIDECAR_RENDER_INTERVAL_MS);
    expect(renders).toHaveLength(3);
    expect(useRuntimeStore.getState().sidecar?.downloadedBytes).toBe(50_000);
  });

  it.each([
    ['extracting', { state: 'extracting', currentPackage: 'node' }],
    ['ready', { state: 'ready' }],
    ['error', { state: 'error', error: 'HTTP 404 Not Found: http://127.0.0.1/x', errorCode: 'E001' }],
    ['the next package', downloading('claude', 2, 0)],
  ] as [string, SidecarStatus][])('draws %s at once, and a chunk held before it never comes back', (_name, next) => {
    set(downloading('node', 1, 100));
    set(downloading('node', 1, 200));
    set(next);
    expect(useRuntimeStore.getState().sidecar).toEqual(next);
    vi.advanceTimersByTime(SIDECAR_RENDER_INTERVAL_MS * 3);
    expect(useRuntimeStore.getState().sidecar).toEqual(next);
    expect(renders.map((r) => r?.downloadedBytes ?? r?.state)).toEqual([100, next.downloadedBytes ?? next.state]);
  });

  it.each([
    ['the command\'s JSON text', '{"state":"downloading","currentPackage":"node","progress":0.0}', 'downloading'],
    ['an event\'s object', { state: 'ready' }, 'ready'],
    ['broken text', '{"state":', null],
    ['no state', { progress: 1 }, null],
  ])('reads %s', (_name, value, state) => {
    expect(readSidecar(value)?.state ?? null).toBe(state);
  });
});
