import { defineConfig } from 'vitest/config';
import { supportNode20 } from './build-settings.ts';

supportNode20();

// Each file starts its own host, servers and browser; files run one after another since a
// Codex switch binds the proxy's fixed port.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
