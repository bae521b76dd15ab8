/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// React's automatic JSX runtime through esbuild, so no React plugin is needed. The output
// folder is left to the caller (the native build passes --outDir); assets live under /assets/
// because the native server serves the page from its root.
export default defineConfig({
  base: '/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'react',
  },
  build: {
    // The page's CSP allows scripts from our own origin only: no inline preload helper.
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
