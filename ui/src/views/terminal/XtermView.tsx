// One terminal drawn by xterm.js; loaded on first use (xterm is large), so the page's main
// chunk does not carry it. The view follows its box: a resize of the panel refits the grid and
// tells the shell its new size.
import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { useTerminalsStore } from '../../store/terminals';

const FONT = '"JetBrains Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", monospace';

export function exitLine(code: number | null): string {
  return `\r\n\x1b[2m[进程已退出${code === null ? '' : `，退出码 ${code}`}]\x1b[0m\r\n`;
}

export default function XtermView({ id }: { id: string }) {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const { attach, write, resize } = useTerminalsStore.getState();
    const term = new Terminal({ fontFamily: FONT, fontSize: 13, cursorBlink: true, scrollback: 5000, allowProposedApi: false });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    const refit = () => {
      // A hidden box has no size: the grid keeps its last one until it shows again.
      if (el.clientWidth === 0 || el.clientHeight === 0) return;
      try {
        fit.fit();
      } catch {
        // Not laid out yet.
      }
    };
    const sizes = term.onResize(({ rows, cols }) => resize(id, rows, cols));
    refit();
    // The shell starts at 24 x 80; it learns the real size now, and at every change.
    resize(id, term.rows, term.cols);
    const input = term.onData((data) => write(id, data));
    const detach = attach(id, { write: (data, drawn) => term.write(data, drawn), exited: (code) => term.write(exitLine(code)) });
    const observer = new ResizeObserver(refit);
    observer.observe(el);
    // Opened to be typed in: the keyboard goes to the shell at once.
    term.focus();
    return () => {
      observer.disconnect();
      detach();
      input.dispose();
      sizes.dispose();
      term.dispose();
    };
  }, [id]);

  return <div className="xterm-box" ref={box} data-testid="terminal-view" data-terminal={id} />;
}
