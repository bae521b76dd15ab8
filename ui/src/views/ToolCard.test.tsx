// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ToolBody, ToolCard } from './ToolCard';
import { usePermissionsStore } from '../store/permissions';
import { highlight } from '../render/highlight';
import { codePieces, splitColoured } from '../render/codePieces';
import { colourRuns, useTestRoot } from '../test-root';

const page = useTestRoot();

const tool = (input: string) => ({ k: 'tool' as const, seq: 1, id: 't', name: 'other', exact: 'Custom', title: 'Custom', input, status: 'completed' as const, startedAt: 0 });
const nextTask = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe('a tool\'s JSON input', () => {
  it.each([
    ['short JSON is coloured at once', { a: 1, b: 'two' }, true],
    ['long JSON shows plain first', { rows: Array.from({ length: 100 }, (_, i) => ({ id: i, name: `row ${i}` })) }, false],
  ])('%s', async (_name, value, colouredAtOnce) => {
    const pretty = JSON.stringify(value, null, 2);
    page.render(<ToolBody tool={tool(JSON.stringify(value))} />);
    const code = page.host.querySelector('[data-testid="json-view"] code')!;
    expect(code.textContent).toBe(pretty);
    expect(code.querySelector('.hljs-attr') !== null).toBe(colouredAtOnce);
    // The colours are made in a task, then put in a piece of lines per frame.
    await nextTask();
    for (let i = 0; i < 12; i++) await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    expect(code.querySelector('.hljs-attr')).not.toBeNull();
    expect(code.textContent).toBe(pretty);
    const whole = document.createElement('code');
    whole.innerHTML = highlight(pretty, 'json');
    expect(colourRuns(code)).toEqual(colourRuns(whole));
  });

  it('shows text that is not a JSON object as it is, uncoloured', () => {
    page.render(<ToolBody tool={tool('<b>not json</b>')} />);
    const code = page.host.querySelector('[data-testid="json-view"] code')!;
    expect(code.textContent).toBe('<b>not json</b>');
    expect(code.children.length).toBe(0);
  });
});

describe('coloured HTML cut into pieces', () => {
  const textOf = (html: string) => {
    const el = document.createElement('code');
    el.innerHTML = html;
    return el.textContent ?? '';
  };
  it.each([
    ['no newline', '<span class="a">x</span>', 2, ['<span class="a">x</span>']],
    ['cut after every two lines', 'a\nb\nc\nd\ne', 2, ['a\nb\n', 'c\nd\n', 'e']],
    [
      'a span open at a cut is closed and opened again',
      '<span class="c">/*\n1\n2\n*/</span>\nx\ny\nz',
      2,
      ['<span class="c">/*\n1\n</span>', '<span class="c">2\n*/</span>\n', 'x\ny\n', 'z'],
    ],
    ['spans inside spans', '<span class="a"><span class="b">1\n2\n3</span></span>', 2, ['<span class="a"><span class="b">1\n2\n</span></span>', '<span class="a"><span class="b">3</span></span>']],
    ['a trailing newline makes no empty piece', 'a\nb\n', 2, ['a\nb\n']],
    ['nor the ends of spans after it', '<span class="c">a\nb\n</span>', 2, ['<span class="c">a\nb\n</span>']],
    ['empty text', '', 2, ['']],
  ])('%s', (_name, html, lines, pieces) => {
    const cut = splitColoured(html, lines);
    expect(cut).toEqual(pieces);
    // Each piece holds the lines the plain text's pieces hold.
    expect(cut.map(textOf)).toEqual(codePieces(textOf(html), lines));
  });
});

describe('a tool card\'s icon', () => {
  const card = (name: string, exact?: string) => ({ ...tool(''), name, exact, title: name });
  it.each([
    ['read', undefined, 'read'],
    ['edit', 'Edit', 'edit'],
    ['write', 'Write', 'write'],
    ['bash', 'Bash', 'terminal'],
    ['grep', 'Grep', 'search'],
    ['glob', 'Glob', 'search'],
    ['fetch', 'WebFetch', 'fetch'],
    ['think', undefined, 'think'],
    ['other', 'mcp__lumidex__search', 'tool'],
  ])('%s (%s) draws the %s icon, with no character that needs a font', (name, exact, want) => {
    page.render(<ToolCard tool={card(name, exact)} />);
    const icon = page.host.querySelector('.tool-head .tool-icon')!;
    expect(icon.tagName.toLowerCase()).toBe('svg');
    expect(icon.getAttribute('data-icon')).toBe(want);
    expect(icon.querySelector('path')?.getAttribute('d')).toMatch(/^M/);
    expect(icon.textContent).toBe('');
    // Nothing on the card's head is an emoji or pictograph that a fresh machine draws as a box.
    expect(page.host.querySelector('.tool-head')!.textContent).not.toMatch(/\p{Extended_Pictographic}/u);
  });
});

describe('a call of the live turn under way', () => {
  // The installed agent keeps a running command at "pending" and sends its output with its end.
  const bash = (over: Partial<ReturnType<typeof tool>> = {}) => ({
    ...tool(JSON.stringify({ command: 'sleep 15', description: 'wait' })),
    name: 'bash',
    exact: 'Bash',
    title: 'sleep 15',
    status: 'pending' as const,
    startedAt: performance.now() - 3200,
    ...over,
  });
  const head = () => ({
    status: page.host.querySelector('[data-testid="tool-status"]')!.textContent,
    elapsed: page.host.querySelector('[data-testid="tool-elapsed"]')?.textContent ?? null,
  });
  const permission = (toolCallId: string) =>
    usePermissionsStore.setState({
      requests: {
        r1: { requestId: 'r1', sessionId: 's', instanceId: 1, toolCall: null, toolCallId, title: 'sleep 15', options: [], question: false, background: false, arrivedAt: 0, state: 'open' } as never,
      },
    });

  it.each([
    ['runs with its elapsed time', true, null, '运行中', '已运行 3 秒'],
    ['waits for the user while its permission is asked', true, 't', '等待确认', '已运行 3 秒'],
    ['another call\'s permission does not hold it', true, 'other', '运行中', '已运行 3 秒'],
    ['in a saved turn keeps the agent\'s status, without a clock', false, null, '等待中', null],
  ])('%s', (_name, live, asked, status, elapsed) => {
    usePermissionsStore.setState({ requests: {} });
    if (asked) permission(asked);
    page.render(<ToolCard tool={bash()} live={live} />);
    expect(head()).toEqual({ status, elapsed });
  });

  it('counts on each second, says the output comes at the end, and stops at the end', async () => {
    usePermissionsStore.setState({ requests: {} });
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
    try {
      // Time 0 stands for a turn read back from storage (no clock of this page): start later.
      vi.advanceTimersByTime(500);
      const started = bash({ startedAt: performance.now() });
      page.render(<ToolCard tool={started} live />);
      act(() => (page.host.querySelector('.tool-head') as HTMLButtonElement).click());
      expect(page.host.querySelector('[data-testid="bash-running"]')?.textContent).toContain('结束时');
      await act(async () => vi.advanceTimersByTime(2000));
      expect(head().elapsed).toBe('已运行 2 秒');
      page.render(<ToolCard tool={{ ...started, status: 'completed', endedAt: started.startedAt + 2500, output: 'done' }} live />);
      expect(head()).toEqual({ status: '已完成', elapsed: null });
      expect(page.host.querySelector('[data-testid="bash-running"]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a lead\'s delegation', () => {
  it('names the member it starts and offers its trace rows while closed; other calls do not', async () => {
    const { ShownSession } = await import('./shownSession');
    const agent = { ...tool(JSON.stringify({ subagent_type: 'reviewer', description: '审阅说明', prompt: 'p' })), name: 'Agent', exact: 'Agent', title: '审阅说明' };
    page.render(
      <ShownSession.Provider value="s1">
        <ToolCard tool={agent} />
        <ToolCard tool={{ ...agent, id: 'w', name: 'Write', exact: 'Write' }} />
      </ShownSession.Provider>,
    );
    const cards = [...page.host.querySelectorAll<HTMLElement>('[data-testid="tool-card"]')];
    expect(cards[0].querySelector('[data-testid="tool-delegate"]')?.textContent).toBe('委派给：reviewer');
    expect(cards[0].querySelector('[data-testid="tool-trace-jump"]')?.textContent).toBe('在调用轨迹中查看');
    expect(cards[1].querySelector('[data-testid="tool-delegate"]')).toBeNull();
    expect(cards[1].querySelector('[data-testid="tool-trace-jump"]')).toBeNull();
  });
});
