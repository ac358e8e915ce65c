import { defineConfig } from 'vitest/config';
import { define, supportNode20 } from './build-settings.ts';

supportNode20();

export default defineConfig({
  define,
  test: { include: ['src/**/*.test.{ts,tsx}', 'tests/unit/**/*.test.ts'], environment: 'node' },
});
