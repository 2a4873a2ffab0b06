import { defineConfig } from 'vitest/config'

// Benchmarks of page modules: plain runs with their own assertions, one file at a time.
export default defineConfig({
  test: {
    include: ['bench/**/*.run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120000,
  },
})
