import { defineConfig } from 'vitest/config'

// Benchmarks of page modules: plain runs with their own assertions, one file at a time.
export default defineConfig({
  test: {
    include: ['bench/**/*.run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120000,
    // V8 without helper threads: the process's CPU time is then the page code's own work
    // (garbage collection included), not background compiling and marking. --expose-gc lets a
    // benchmark collect the garbage of earlier runs before it starts measuring the next.
    execArgv: ['--single-threaded', '--expose-gc'],
  },
})
