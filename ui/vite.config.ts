/// <reference types="vitest/config" />
/// <reference types="node" />
import { gzipSync } from 'node:zlib';
import { defineConfig, type Plugin } from 'vite';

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

// React's automatic JSX runtime through esbuild, so no React plugin is needed. The output
// folder is left to the caller (the native build passes --outDir); assets live under /assets/
// because the native server serves the page from its root.
export default defineConfig({
  base: '/',
  plugins: [mainChunkBudget()],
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
