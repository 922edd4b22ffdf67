import { defineConfig } from 'vitest/config'

// The end-to-end tests: the built page in chromium, joined to the headless
// host. They run one after the other (one browser) and wait on what the
// page shows, never on a clock.
export default defineConfig({
  // Apart from the unit tests' cache: CTest runs both at once.
  cacheDir: 'node_modules/.vite-e2e',
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
})
