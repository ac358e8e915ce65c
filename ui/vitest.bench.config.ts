import { defineConfig } from 'vitest/config';
import { define, supportNode20 } from './build-settings.ts';

supportNode20();

export default defineConfig({
  define,
  test: { include: ['bench/**/*.measure.ts'], environment: 'node', fileParallelism: false, testTimeout: 300_000, hookTimeout: 60_000 },
});
