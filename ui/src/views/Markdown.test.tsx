// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { renderMarkdown } from '../render/markdown';
import { codePieces, PIECE_LINES } from '../render/codePieces';
import { Markdown, openFence } from './Markdown';
import { withoutPieces } from '../test-root';
import { StreamText, type AnswerText } from '../chat/streamText';
import { loadKatex } from '../render/lazy';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

function show(text: AnswerText, streaming: boolean): void {
  act(() => root.render(<Markdown text={text} streaming={streaming} />));
}

describe('Markdown while an answer streams', () => {
  // The open fence is drawn from text pieces; it must look exactly as the renderer draws it.
  it.each([
    ['a tagged fence', '```ts\nconst a = 1;\nlet b'],
    ['a fence without a tag', '~~~\nplain'],
    ['a fence that has no line yet', '```python'],
    ['a diagram', '```mermaid\ngraph TD; A-->B'],
    ['markup inside stays text', '```html\n<script>window.x=1</script><img src=x onerror=alert(1)>\n'],
    ['a long fence in many pieces', '```js\n' + Array.from({ length: 900 }, (_, i) => `const v${i} = "${'x'.repeat(i % 40)}";`).join('\n')],
  ])('%s looks as the renderer draws it', (_name, text) => {
    expect(openFence(text)).not.toBeNull();
    show(text, true);
    const block = host.querySelector('.markdown > .md-block')!;
    // The same nodes once its pieces (blocks of lines, drawn the same) are taken apart.
    expect(withoutPieces(block).innerHTML.trim()).toBe(renderMarkdown(text, { heavy: false }).trim());
    expect(host.querySelector('script, img')).toBeNull();
  });

  it('cuts a growing fence in the pieces of lines a closed one is cut in', () => {
    const content = Array.from({ length: 2 * PIECE_LINES + 10 }, (_, i) => `line ${i}`).join('\n');
    show('```ts\n' + content, true);
    const pieces = [...host.querySelectorAll('.code-piece')].map((p) => p.textContent);
    expect(pieces).toEqual(codePieces(content));
    // A piece that has all its lines but nothing after it yet stays the growing one.
    show('```ts\n' + codePieces(content)[0], true);
    expect(host.querySelectorAll('.code-piece').length).toBe(1);
  });

  it.each([
    ['text before the fence', 'intro\n```ts\na'],
    ['a tag the renderer would rewrite', '```a&amp;b\nx'],
    ['a carriage return', '```\r\nx'],
    ['an indented fence', '   ```\n   x'],
  ])('%s goes the renderer\'s way', (_name, text) => {
    expect(openFence(text)).toBeNull();
  });

  // Each frame of the page is a task of its own; the share of rendering work per task starts anew.
  const nextTask = () => act(() => new Promise((r) => setTimeout(r, 0)));

  it('keeps every closed block in its node while the answer grows, and after it is saved', async () => {
    const para = (i: number) => `Paragraph ${i} with **bold** and \`code\` ${'words '.repeat(20)}`;
    let text = '';
    const nodes = new Map<number, Element>();
    for (let i = 0; i < 130; i++) {
      text += (i > 0 ? '\n\n' : '') + para(i);
      show(text, true);
      await nextTask();
      const blocks = [...host.querySelectorAll('.md-chunk > .md-block')];
      blocks.forEach((el, j) => {
        const held = nodes.get(j);
        if (held) expect(el).toBe(held);
        else nodes.set(j, el);
      });
    }
    expect(nodes.size).toBe(129);
    expect(host.querySelectorAll('.md-chunk').length).toBeGreaterThan(2);
    show(text, false);
    expect(host.querySelector('.md-block--raw')).toBeNull();
    const all = [...host.querySelectorAll('.md-chunk > .md-block')];
    expect(all).toHaveLength(130);
    all.slice(0, 129).forEach((el, j) => expect(el).toBe(nodes.get(j)));
    expect(host.querySelector('.markdown')!.textContent).toBe(new DOMParser().parseFromString(renderMarkdown(text), 'text/html').body.textContent);
  });

  it('draws the block that was being written as HTML at once when the answer ends, whatever the task has drawn already', async () => {
    await nextTask();
    // Closed paragraphs that take more than a task's share: those past it show their source first.
    const paras = Array.from({ length: 30 }, (_, i) => `Paragraph ${i} ${'words '.repeat(150)}`).join('\n\n');
    const fence = '```ts\n' + Array.from({ length: 400 }, (_, i) => `const v${i} = f(${i});`).join('\n') + '\n```\n';
    const text = `${paras}\n\n${fence}`;
    show(text, true);
    expect(host.querySelector('.md-block--raw')).not.toBeNull();
    // The answer ends in the same task: the fence was on screen as the open block.
    show(text, false);
    const last = [...host.querySelectorAll('.markdown .md-block')].pop()!;
    expect(last.classList.contains('md-block--raw')).toBe(false);
    expect(last.querySelector('pre.code code.language-ts')?.textContent).toBe(fence.slice('```ts\n'.length, -'```\n'.length));
  });

  it('draws an answer kept in pieces as its joined text, and keeps its nodes when the joined text replaces it', async () => {
    const para = (i: number) => `Paragraph ${i} with **bold**, \`code\` and ${'words '.repeat(12)}`;
    let live = StreamText.of('');
    let whole = '';
    let first: Element | undefined;
    for (let i = 0; i < 60; i++) {
      // A paragraph arrives in small deltas, some of them cutting its end marks in two.
      const text = (i > 0 ? '\n\n' : '') + para(i);
      for (let at = 0; at < text.length; at += 7) live = live.append(text.slice(at, at + 7));
      whole += text;
      show(live, true);
      await nextTask();
      first ??= host.querySelector('.md-chunk > .md-block') ?? undefined;
    }
    expect(live.joinedText()).toBeUndefined();
    show(live, false);
    const nodes = [...host.querySelectorAll('.md-chunk > .md-block')];
    expect(nodes).toHaveLength(60);
    expect(nodes[0]).toBe(first);
    const drawn = host.querySelector('.markdown')!.innerHTML;
    // The saved turn brings the same text as one string: nothing is cut or drawn again.
    show(live.toString(), false);
    expect(live.toString()).toBe(whole);
    expect([...host.querySelectorAll('.md-chunk > .md-block')]).toEqual(nodes);
    expect(host.querySelector('.markdown')!.innerHTML).toBe(drawn);
    expect(host.querySelector('.markdown')!.textContent).toBe(new DOMParser().parseFromString(renderMarkdown(whole), 'text/html').body.textContent);
  });
});

describe('Markdown code colours', () => {
  const fence = (lines: number, body = (i: number) => `const v${i} = f(${i});`) =>
    '```ts\n' + Array.from({ length: lines }, (_, i) => body(i)).join('\n') + '\n```';

  it('colours a short fence at once and a long one after it is shown, as the renderer would', async () => {
    show(fence(5), false);
    expect(host.querySelector('code.language-ts .hljs-keyword')).not.toBeNull();
    act(() => root.unmount());
    root = createRoot(host);
    const long = fence(600, (i) => (i === 7 ? '// <script>window.x=1</script><img src=x onerror=alert(1)>' : `let v${i} = "${i}";`));
    show(long, false);
    const code = host.querySelector('code.language-ts')!;
    // Shown plain first: the page is not held while a long fence is coloured.
    expect(code.querySelector('.hljs-keyword')).toBeNull();
    const plain = code.textContent;
    // Its colours come a few hundred lines a frame: the first piece is coloured while the rest
    // is still its plain text, and the text never changes.
    const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    await frame();
    const pieces = [...code.children];
    expect(pieces.length).toBe(Math.ceil(600 / PIECE_LINES));
    expect(pieces.every((p) => p.className === 'code-piece')).toBe(true);
    expect(pieces[0].querySelector('.hljs-keyword')).not.toBeNull();
    expect(pieces[pieces.length - 1].querySelector('.hljs-keyword')).toBeNull();
    expect(code.textContent).toBe(plain);
    for (let i = 1; i < pieces.length; i++) await frame();
    expect(pieces[pieces.length - 1].querySelector('.hljs-keyword')).not.toBeNull();
    expect(code.textContent).toBe(plain);
    expect(host.querySelector('script, img')).toBeNull();
    expect(code.innerHTML).toBe(new DOMParser().parseFromString(renderMarkdown(long), 'text/html').querySelector('code')!.innerHTML);
  });

  it('shows a block longer than a task\'s share of rendering instead of keeping it as raw text', async () => {
    const long = fence(1500, (i) => `let value${i} = ${i};`);
    expect(long.length).toBeGreaterThan(24_000);
    show(long, false);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(host.querySelector('.md-block--raw')).toBeNull();
    expect(host.querySelector('code.language-ts')!.textContent!.split('\n').length).toBe(1501);
  });
});

describe('Markdown streamed in deltas draws what a render of the whole text draws', () => {
  // Texts whose rendering depends on what comes later: fences and math blocks open until their
  // closing line, lists and tables that go on, a heading made by the line under it.
  const fence = '```ts\nconst a = 1;\n\nconst b = `x`;\n```';
  const texts: [string, string][] = [
    ['code fences opened and closed across deltas', `Intro with \`code\`.\n\n${fence}\n\nAfter the fence.\n\n~~~\nplain ~~~ inside\n~~~~\nAnd a fence closed by a longer one.\n\n\`\`\`\`md\n\`\`\`\nnested\n\`\`\`\n\`\`\`\`\n\nEnd.`],
    ['a fence right after text and one that never closes', 'Some words\n```js\nlet x = 1;\n```\ntext after it\n\n```python\ndef f():\n    return 1\n'],
    ['lists: tight, loose, nested, ordered, tasks', '- one\n- two\n  - two.a\n\n  - two.b\n\n- three\n\n1. first\n2. second\n\n   still second\n3) third\n\n- [ ] open task\n- [x] done task\n\nAfter the lists.'],
    ['a table growing row by row', '| name | value |\n|:-----|------:|\n| a | 1 |\n| **b** | `2` |\n| c | 3 |\n\nBelow the table.'],
    ['math inline and in blocks', 'Inline $a^2 + b^2 = c^2$ and \\(x\\) but not $ 5 or 10$.\n\n$$\n\\int_0^1 x\\,dx\n$$\n\n\\[\nE = mc^2\n\\]\n\n$$x + y$$\n\nText.'],
    ['a heading made by the line under it, quotes and rules', 'Title\n=====\n\n> quoted **text**\n> ```\n> in a quote\n> ```\n\n---\n\nSub\n---\n\n# Hash heading\n\nEnd'],
    ['CRLF line ends', 'Line one\r\nline two\r\n\r\n```ts\r\nconst a = 1;\r\n```\r\n\r\n- item\r\n- item 2\r\n\r\n| a | b |\r\n|---|---|\r\n| 1 | 2 |\r\n'],
    ['CJK text', '# 标题：流式渲染\n\n这是**加粗**的中文，和`代码`以及全角标点，“引号”。\n\n- 第一项\n- 第二项：包含 [链接](https://example.com/路径)\n\n| 列一 | 列二 |\n|---|---|\n| 值 | 数据 |\n\n```text\n中文代码块\n```\n\n结束。'],
    ['links, references, escapes and markup shown as text', 'See [the ref][r] and https://example.com and <b>bold?</b> \\*not em\\*.\n\n[r]: https://example.com/ref\n\n<script>alert(1)</script>\n\nA & B < C'],
  ];
  // How the text is cut: fixed sizes, and a cut inside a fence's backticks.
  const cuts: [string, (text: string) => string[]][] = [
    ['1-character deltas', (t) => [...t]],
    ['7-character deltas', (t) => t.match(/[\s\S]{1,7}/g) ?? []],
    ['64-character deltas', (t) => t.match(/[\s\S]{1,64}/g) ?? []],
    [
      'deltas cut inside every run of backticks and before every line end',
      (t) => t.split(/(?<=`)(?=`)|(?=\r?\n)/),
    ],
  ];

  // TeX is drawn by KaTeX once it has loaded; loaded first, every render draws it alike.
  beforeAll(() => loadKatex());

  // A second root for the reference render, each in a task of its own (the share of rendering
  // work per task starts anew in each, as in the page's frames).
  const nextTask = () => act(() => new Promise((r) => setTimeout(r, 0)));
  async function whole(text: AnswerText, streaming: boolean): Promise<string> {
    const el = document.createElement('div');
    document.body.appendChild(el);
    const r = createRoot(el);
    await nextTask();
    act(() => r.render(<Markdown text={text} streaming={streaming} />));
    const html = el.innerHTML;
    act(() => r.unmount());
    el.remove();
    return html;
  }

  describe.each(texts)('%s', (_name, text) => {
    it.each(cuts)('in %s, at every frame and once saved', async (_cut, cut) => {
      const deltas = cut(text);
      expect(deltas.join('')).toBe(text);
      let live = StreamText.of('');
      // Several deltas reach a frame together; how many varies.
      const frames = [1, 3, 2, 5];
      for (let i = 0, f = 0; i < deltas.length; f++) {
        for (const d of deltas.slice(i, i + frames[f % frames.length])) live = live.append(d);
        i += frames[f % frames.length];
        await nextTask();
        show(live, true);
        const drawn = host.innerHTML;
        expect(drawn).toBe(await whole(live.toString(), true));
      }
      await nextTask();
      show(live, false);
      const done = await whole(text, false);
      expect(host.innerHTML).toBe(done);
      // The saved message brings the same text as one string.
      show(live.toString(), false);
      expect(host.innerHTML).toBe(done);
    });
  });
});
