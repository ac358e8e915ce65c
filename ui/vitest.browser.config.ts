import { defineConfig } from 'vitest/config';

// Each file starts its own host, servers and browser; files run one after another since a
// Codex switch binds the proxy's fixed port.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // A loaded machine (a CI run beside other builds) answers slowly; polls wait, they don't fail early.
    expect: { poll: { timeout: 30_000, interval: 50 } },
  },
});
