// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { extendBlocks, renderCached, renderMarkdown, splitBlocks } from './markdown';
import { loadKatex } from './lazy';

function dom(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}

describe('renderMarkdown: hostile input comes out inert', () => {
  it.each([
    ['raw HTML with a handler', '<img src=x onerror="alert(1)">'],
    ['script tag', '<script>alert(1)</script>'],
    ['svg with script', '<svg><script>alert(1)</script></svg>'],
    ['iframe', '<iframe src="https://evil.example"></iframe>'],
    ['form', '<form action="https://evil.example"><input name=a></form>'],
    ['style', '<style>body{display:none}</style>'],
  ])('%s is shown as text', (_name, src) => {
    const el = dom(renderMarkdown(src));
    expect(el.querySelector('script, iframe, form, style, img, svg')).toBeNull();
    expect(el.textContent).toContain(src.slice(0, 6));
  });

  it.each([
    ['javascript link', '[click](javascript:alert(1))'],
    ['data html link', '[click](data:text/html,<script>alert(1)</script>)'],
    ['vbscript link', '[click](vbscript:msgbox)'],
  ])('%s loses its address', (_name, src) => {
    const el = dom(renderMarkdown(src));
    for (const a of el.querySelectorAll('a')) expect(a.getAttribute('href') ?? '').not.toMatch(/^(javascript|data|vbscript):/i);
  });

  it('keeps web links, without a target, with rel noopener', () => {
    const a = dom(renderMarkdown('see https://example.com/x and [m](mailto:a@b.c)')).querySelectorAll('a');
    expect([...a].map((x) => x.getAttribute('href'))).toEqual(['https://example.com/x', 'mailto:a@b.c']);
    for (const x of a) {
      expect(x.getAttribute('target')).toBeNull();
      expect(x.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });

  it('never loads a remote picture; an inline data picture is shown', () => {
    const remote = dom(renderMarkdown('![cat](https://evil.example/t.png)'));
    expect(remote.querySelector('img')).toBeNull();
    expect(remote.querySelector('a')?.textContent).toBe('cat');
    const inline = dom(renderMarkdown('![dot](data:image/png;base64,iVBORw0KGgo=)'));
    expect(inline.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  });

  it('does not let ids clobber page names', () => {
    const el = dom(renderMarkdown('# cookie\n\n[x](#cookie)'));
    for (const n of el.querySelectorAll('[id],[name]')) expect(['cookie', 'location']).not.toContain(n.getAttribute('id') ?? n.getAttribute('name'));
  });
});

describe('renderMarkdown: what agents write', () => {
  it('renders tables, strikethrough and task lists as disabled boxes', () => {
    const el = dom(renderMarkdown('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done\n- [ ] todo'));
    expect(el.querySelectorAll('td')).toHaveLength(2);
    expect(el.querySelector('s')?.textContent).toBe('old');
    const boxes = [...el.querySelectorAll('input')];
    expect(boxes.map((b) => [b.type, b.disabled, b.checked])).toEqual([
      ['checkbox', true, true],
      ['checkbox', true, false],
    ]);
    expect(el.textContent).not.toContain('[x]');
  });

  it('colours a fence by its tag and never guesses a language', () => {
    const tagged = dom(renderMarkdown('```ts\nconst a: number = 1;\n```'));
    expect(tagged.querySelector('code.language-ts .hljs-keyword')).not.toBeNull();
    const untagged = dom(renderMarkdown('```\nconst a = 1;\n```'));
    expect(untagged.querySelector('.hljs-keyword')).toBeNull();
    expect(untagged.textContent).toContain('const a = 1;');
  });

  it.each([
    ['prices', 'It costs $5 and $6 today', 0],
    ['a price before a digit', 'from $1 to $2', 0],
    ['inline math', 'Euler: $e^{i\\pi}+1=0$.', 1],
    ['bracket math', 'so \\(x^2\\) holds', 1],
  ])('math: %s', (_name, src, count) => {
    const el = dom(renderMarkdown(src));
    expect(el.querySelectorAll('.math-src, .katex').length).toBe(count);
  });

  it('renders an unclosed fence as plain code text', () => {
    const el = dom(renderMarkdown('```python\nprint("hi")'));
    expect(el.querySelector('pre')?.textContent).toContain('print("hi")');
  });

  it('keeps a mermaid source as text until the diagram renders', () => {
    const el = dom(renderMarkdown('```mermaid\ngraph TD; A-->B\n```'));
    expect(el.querySelector('.mermaid-pending')?.textContent).toContain('A-->B');
  });
});

describe('splitBlocks', () => {
  it.each<[string, string, string[]]>([
    ['paragraphs', 'a\n\nb\n\n\nc', ['a', 'b', 'c']],
    ['a fence with blank lines stays one block', 'x\n\n```\n1\n\n2\n```\n\ny', ['x', '```\n1\n\n2\n```', 'y']],
    ['a math block with blank lines', '$$\na\n\nb\n$$\n\nz', ['$$\na\n\nb\n$$', 'z']],
    ['a loose list goes on', '- a\n\n- b\n\n  more\n\nend', ['- a\n\n- b\n\n  more', 'end']],
    ['trailing blank lines', 'a\n\n', ['a']],
    ['a fence that opens a block ends it', '```ts\nlet a;\n```\nafter\n\n~~~\nx\n~~~\n# h', ['```ts\nlet a;\n```', 'after', '~~~\nx\n~~~', '# h']],
    ['a fence inside a list item stays in it', '- item\n  ```\n  code\n  ```\n  more', ['- item\n  ```\n  code\n  ```\n  more']],
    ['a fence after text of the same block stays in it', 'text\n```\nc\n```\nmore', ['text\n```\nc\n```\nmore']],
    ['a line that does not close the fence', '```\na\n```x\nb\n```\nc', ['```\na\n```x\nb\n```', 'c']],
    ['a longer run of the mark closes the fence, the other mark does not', '~~~\na\n```\n~~~~\n\nb\n\n````\nc\n```\n`````\n\nd', ['~~~\na\n```\n~~~~', 'b', '````\nc\n```\n`````', 'd']],
  ])('%s', (_name, text, want) => {
    const blocks = splitBlocks(text);
    expect(blocks.map((b) => b.text)).toEqual(want);
    for (const b of blocks) expect(text.slice(b.start, b.start + b.text.length)).toBe(b.text);
    // Cutting never changes what the text renders to.
    expect(blocks.map((b) => renderMarkdown(b.text)).join('')).toBe(renderMarkdown(text));
  });

  it('streams: closed blocks keep their identity, so each renders once', () => {
    const answer = Array.from({ length: 30 }, (_, i) => `Paragraph ${i} with some **bold** text and \`code\`.`).join('\n\n');
    let held: { text: string; blocks: ReturnType<typeof splitBlocks> } | null = null;
    for (let end = 20; end < answer.length + 20; end += 20) {
      const text = answer.slice(0, end);
      const blocks = extendBlocks(held, text);
      if (held) for (let i = 0; i < held.blocks.length - 1; i++) expect(blocks[i]).toBe(held.blocks[i]);
      held = { text, blocks };
    }
    expect(held!.blocks.map((b) => b.text)).toEqual(splitBlocks(answer).map((b) => b.text));
    expect(renderCached(held!.blocks[0].text)).toBe(renderCached(held!.blocks[0].text));
  });
});

describe('renderCached', () => {
  it('renders a block kept from before KaTeX loaded anew once it has', async () => {
    const src = 'The area is $\\pi r^2$.';
    const before = renderCached(src);
    expect(before).toContain('math-src');
    expect(renderCached(src)).toBe(before);
    await loadKatex();
    const after = renderCached(src);
    expect(after).not.toContain('math-src');
    expect(dom(after).querySelector('.katex')).not.toBeNull();
  });
});

describe('sanitizeSvg', () => {
  it('keeps a diagram and its style sheet, drops what could run or load', async () => {
    const { sanitizeSvg } = await import('./markdown');
    const el = dom(
      sanitizeSvg(
        '<svg xmlns="http://www.w3.org/2000/svg"><style>.n{fill:red}</style><g class="n"><rect width="4" height="4"/></g>' +
          '<script>alert(1)</script><a href="javascript:alert(1)"><text>x</text></a><foreignObject><div>hi</div></foreignObject>' +
          '<rect onload="alert(1)" width="1" height="1"/></svg>',
      ),
    );
    expect(el.querySelector('svg style')?.textContent).toContain('fill:red');
    expect(el.querySelectorAll('rect')).toHaveLength(2);
    expect(el.querySelector('script, a, foreignObject, [onload]')).toBeNull();
  });
});
