// Prints one closing line that CI reads: "<label>: N passed, N failed" (", N skipped" when any).
import type { Reporter, TestModule } from 'vitest/node'

export default class SummaryReporter implements Reporter {
  private label: string

  constructor(options: { label?: string } = {}) {
    this.label = options.label || 'page'
  }

  onTestRunEnd(modules: ReadonlyArray<TestModule>, errors: ReadonlyArray<unknown>): void {
    let passed = 0
    let failed = 0
    let skipped = 0
    for (const mod of modules) {
      for (const test of mod.children.allTests()) {
        const state = test.result().state
        if (state === 'passed') passed++
        else if (state === 'failed') failed++
        else skipped++
      }
      if (mod.state() === 'failed' && mod.children.size === 0) failed++ // a file that did not load
    }
    failed += errors.length
    const tail = skipped ? `, ${skipped} skipped` : ''
    console.log(`\n${this.label}: ${passed} passed, ${failed} failed${tail}`)
  }
}
