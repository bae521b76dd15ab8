/// <reference types="vitest/config" />
/// <reference types="node" />
import { gzipSync } from 'node:zlib';
import { defineConfig, type Plugin } from 'vite';
import type { OutputBundle, OutputChunk } from 'rollup';

// The page's own code and everything it loads at start must stay small: a build whose entry
// chunk is over this size (gzip) fails. Heavy libraries (KaTeX, mermaid) load on first use.
export const MAIN_CHUNK_BUDGET_BYTES = 250 * 1024;

function mainChunkBudget(): Plugin {
  return {
    name: 'corvane-main-chunk-budget',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== 'chunk' || !file.isEntry) continue;
        const size = gzipSync(file.code, { level: 9 }).length;
        const kib = (size / 1024).toFixed(1);
        if (size > MAIN_CHUNK_BUDGET_BYTES)
          this.error(`main chunk ${file.fileName} is ${kib} KiB gzip, over the budget of ${MAIN_CHUNK_BUDGET_BYTES / 1024} KiB`);
        this.info(`main chunk ${file.fileName}: ${kib} KiB gzip`);
      }
    },
  };
}

// Libraries that only some views need: none of them may sit in the entry chunk or in a chunk it
// imports statically, or the window pays for them before it shows anything.
const ON_FIRST_USE = ['mermaid', 'katex', 'codemirror', '@codemirror', '@lezer', '@xterm', 'cytoscape', 'dagre-d3-es', 'd3'];

function packageOf(id: string): string | null {
  const m = /\/node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id.slice(id.lastIndexOf('/node_modules/')));
  return m ? m[1] : null;
}

function isOnFirstUse(pkg: string): boolean {
  return ON_FIRST_USE.some((p) => pkg === p || pkg.startsWith(`${p}/`) || (p === 'd3' && pkg.startsWith('d3-')));
}

/** What the entry chunk loads before the page runs: itself and its static imports, transitively. */
function loadedAtStart(bundle: OutputBundle): OutputChunk[] {
  const chunks = new Map<string, OutputChunk>();
  const visit = (name: string) => {
    const c = bundle[name];
    if (!c || c.type !== 'chunk' || chunks.has(name)) return;
    chunks.set(name, c);
    c.imports.forEach(visit);
  };
  for (const [name, file] of Object.entries(bundle)) if (file.type === 'chunk' && file.isEntry) visit(name);
  return [...chunks.values()];
}

function loadsOnFirstUse(): Plugin {
  return {
    name: 'corvane-loads-on-first-use',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const chunk of loadedAtStart(bundle)) {
        const eager = new Set(Object.keys(chunk.modules).map(packageOf).filter((p): p is string => p !== null && isOnFirstUse(p)));
        if (eager.size > 0) this.error(`${chunk.fileName} is loaded at start and holds ${[...eager].join(', ')}: import them where they are first used`);
      }
      // Two copies of one library (another package pinning a version of its own) double what
      // its first use costs. d3's small modules are left out: the sankey diagram keeps an older
      // d3-array of a few kilobytes.
      const copies = new Map<string, Set<string>>();
      for (const file of Object.values(bundle)) {
        if (file.type !== 'chunk') continue;
        for (const id of Object.keys(file.modules)) {
          const pkg = packageOf(id);
          if (pkg === null || !isOnFirstUse(pkg) || pkg.startsWith('d3-')) continue;
          const root = id.slice(0, id.lastIndexOf(`/node_modules/${pkg}/`));
          copies.set(pkg, (copies.get(pkg) ?? new Set()).add(root));
        }
      }
      for (const [pkg, roots] of copies)
        if (roots.size > 1) this.error(`${pkg} is bundled ${roots.size} times, from ${[...roots].join(', ')}`);
    },
  };
}

// React's automatic JSX runtime through esbuild, so no React plugin is needed. The output
// folder is left to the caller (the native build passes --outDir); assets live under /assets/
// because the native server serves the page from its root.
export default defineConfig({
  base: '/',
  plugins: [loadsOnFirstUse(), mainChunkBudget()],
  // mermaid asks for an older KaTeX of its own; ours renders its formulas just as well, and one
  // copy is all the page needs.
  resolve: { dedupe: ['katex'] },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'react',
  },
  build: {
    // The page's CSP allows scripts from our own origin only: no inline preload helper.
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
    // The suites run beside the native build, which takes every core: a test that needs a second
    // alone can need several then.
    testTimeout: 30_000,
  },
});
