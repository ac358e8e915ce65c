import { defineConfig } from 'vitest/config';
import { define } from './build-settings.ts';

export default defineConfig({
  define,
  test: { include: ['src/**/*.test.{ts,tsx}', 'tests/unit/**/*.test.ts'], environment: 'node' },
});
