import { defineConfig } from 'vitest/config';
import { define } from './build-settings.ts';

export default defineConfig({
  define,
  test: { include: ['bench/**/*.measure.ts'], environment: 'node', fileParallelism: false, testTimeout: 300_000, hookTimeout: 60_000 },
});
