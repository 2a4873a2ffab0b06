// Page benchmark: the built script and style sheet sizes (gzip), and the time from navigation
// to the page being interactive (the splash replaced by the frame of a signed-in account) in
// headless Chromium against the program in serve mode and the gateway simulator.
// Run with `npm run bench:page` (builds first). LUMORA_BIN and LUMORA_SIM as for the e2e tests.
// The growth check builds this tree's page and a base revision's (LUMORA_PAGE_BASE, else the
// fork point from main) one after the other in the same run and compares their scripts.
import { execFileSync } from 'node:child_process'
import { mkdirSync, readdirSync, readFileSync, symlinkSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { afterAll, expect, it } from 'vitest'
import { cleanupTemps, freshTemp, openBrowser, startGateway, startLumora, stopAll } from '../e2e/harness'
import { freshUserName, register, skipGuide } from '../e2e/pages'

const SCRIPT_BUDGET = 150 * 1024
const GROWTH_BUDGET = 15 * 1024
const READY_BUDGET_MS = 500
const RUNS = 7
const here = join(import.meta.dirname, '..')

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

/** Builds the page of `root` (a desktop/frontend folder) into `outDir`; the gzip size of its script. */
function builtScriptGzip(root: string, outDir: string): number {
  // as `npm run build` does it: this process runs under the test runner, whose NODE_ENV=test
  // would give Vue's development build
  const env: Record<string, string | undefined> = { ...process.env, NODE_ENV: 'production' }
  for (const k of Object.keys(env)) if (k.startsWith('VITEST')) delete env[k]
  execFileSync(join(here, 'node_modules', '.bin', 'vite'), ['build', '--mode', 'production', '--logLevel', 'error', '--outDir', outDir, '--emptyOutDir'], {
    cwd: root,
    env,
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  const dir = join(outDir, 'assets')
  const js = readdirSync(dir).filter((n) => n.endsWith('.js'))
  expect(js).toHaveLength(1)
  return gzipSync(readFileSync(join(dir, js[0]!)), { level: 9 }).length
}

it('script growth against the base revision, both built in this run', () => {
  const git = (...args: string[]) => execFileSync('git', args, { cwd: here, encoding: 'utf8' }).trim()
  const base = process.env.LUMORA_PAGE_BASE || git('merge-base', 'HEAD', 'main')
  const top = git('rev-parse', '--show-toplevel')
  const tree = freshTemp('lumora-page-base-')
  execFileSync('sh', ['-c', `git -C "$1" archive "$2" desktop | tar -x -C "$3"`, 'sh', top, base, tree])
  const baseRoot = join(tree, 'desktop', 'frontend')
  symlinkSync(join(here, 'node_modules'), join(baseRoot, 'node_modules'))
  const out = freshTemp('lumora-page-out-')
  mkdirSync(join(out, 'now'))
  const now = builtScriptGzip(here, join(out, 'now'))
  const before = builtScriptGzip(baseRoot, join(out, 'base'))
  const growth = now - before
  console.log(
    `page script gzip: base ${base.slice(0, 10)} ${(before / 1024).toFixed(1)} KB, this tree ${(now / 1024).toFixed(1)} KB, ` +
      `growth ${(growth / 1024).toFixed(1)} KB (${(now / before).toFixed(3)}x the base)`,
  )
  expect(growth).toBeLessThanOrEqual(GROWTH_BUDGET)
}, 120000)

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
