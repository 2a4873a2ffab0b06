import { defineConfig } from 'vitest/config'

// End-to-end tests: the built program in serve mode, driven through Debian's Chromium.
// One file at a time: each test starts its own program and browser, and the machine is small.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60000,
    hookTimeout: 60000,
    fileParallelism: false,
    maxWorkers: 1,
    reporters: ['default', ['./test-summary.ts', { label: 'e2e' }]],
  },
})
