// Page benchmark: the built script and style sheet sizes (gzip), and the time from navigation
// to the page being interactive (the splash replaced by the frame of a signed-in account) in
// headless Chromium against the program in serve mode and the gateway simulator.
// Run with `npm run bench:page` (builds first). LUMORA_BIN and LUMORA_SIM as for the e2e tests.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { afterAll, expect, it } from 'vitest'
import { cleanupTemps, openBrowser, startGateway, startLumora, stopAll } from '../e2e/harness'
import { freshUserName, register, skipGuide } from '../e2e/pages'

const SCRIPT_BUDGET = 150 * 1024
const READY_BUDGET_MS = 500
const RUNS = 7

afterAll(cleanupTemps)

it('script and style sizes after the build', () => {
  const dir = join(import.meta.dirname, '..', 'dist', 'assets')
  const files = readdirSync(dir)
  const size = (ext: string) => {
    const f = files.filter((n) => n.endsWith(ext))
    expect(f).toHaveLength(1)
    const raw = readFileSync(join(dir, f[0]!))
    return { raw: raw.length, gzip: gzipSync(raw, { level: 9 }).length }
  }
  const js = size('.js')
  const css = size('.css')
  console.log(`page script: ${(js.raw / 1024).toFixed(1)} KB, ${(js.gzip / 1024).toFixed(1)} KB gzip`)
  console.log(`page style:  ${(css.raw / 1024).toFixed(1)} KB, ${(css.gzip / 1024).toFixed(1)} KB gzip`)
  expect(js.gzip).toBeLessThan(SCRIPT_BUDGET)
})

it('navigation to interactive in headless Chromium', async () => {
  const gateway = await startGateway()
  const app = await startLumora({ gateway })
  const browser = await openBrowser()
  try {
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    const target = 'frame'
    await register(page, freshUserName(), 'secret123')
    const times: number[] = []
    for (let i = 0; i < RUNS; i++) {
      await page.goto(app.origin + '/#/settings', { waitUntil: 'commit' })
      await page.reload()
      await page.locator(`[data-testid="${target}"]`).waitFor({ timeout: 10000 })
      const t = await page.evaluate(async () => {
        for (let k = 0; k < 100 && !performance.getEntriesByName('lumora:ready').length; k++) {
          await new Promise((r) => setTimeout(r, 20))
        }
        return performance.getEntriesByName('lumora:ready')[0]?.startTime ?? NaN
      })
      times.push(t)
    }
    times.sort((a, b) => a - b)
    const median = times[Math.floor(times.length / 2)]!
    console.log(`navigation → ${target} interactive: median ${median.toFixed(0)} ms, min ${times[0]!.toFixed(0)} ms, max ${times.at(-1)!.toFixed(0)} ms over ${RUNS} loads`)
    expect(median).toBeLessThan(READY_BUDGET_MS)
  } finally {
    await stopAll(browser.close, app.stop, gateway.stop)
  }
}, 120000)
