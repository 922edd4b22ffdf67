import { defineConfig } from 'vitest/config'

// The end-to-end tests: the built page in chromium, joined to the headless
// host. They run one after the other (one browser) and wait on what the
// page shows, never on a clock.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
})
