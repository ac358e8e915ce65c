import preact from '@preact/preset-vite';
import { defineConfig } from 'vite';
import { define } from './build-settings.ts';

// The shell serves dist/ under a strict policy: nothing inline, every file under /assets/.
export default defineConfig({
  plugins: [preact({ prerender: { enabled: false } })],
  define,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
});
