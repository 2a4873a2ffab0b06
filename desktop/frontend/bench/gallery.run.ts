// Gallery benchmark in headless Chromium against the program in serve mode and the gateway
// simulator: the image view with 500 library cards on one page and 50 generations running.
// For 10 s of progress ticks it records long tasks, every DOM change in the gallery, and the
// queue snapshot writes. Targets: no long task over 50 ms; ticks change nothing but the
// progress rings of running cards; no snapshot write while only progress moves.
// Run with `npm run bench:gallery`. LUMORA_BIN and LUMORA_SIM as for the e2e tests.
import { mkdirSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { join } from 'node:path'
import { afterAll, expect, it } from 'vitest'
import { traceMainThread } from './trace'
import { cleanupTemps, openBrowser, requireMethods, startGateway, startLumora, stopAll } from '../e2e/harness'
import { byTest } from '../e2e/pages'
import {
  count, dataFolder, newAccount, openGenerator, pngBytes, setCopies, setPrompt, waitCards,
} from '../e2e/gen'

const CARDS = 500
const RUNNING = 50
const WATCH_MS = 10_000
const LONG_TASK_BUDGET_MS = 50

afterAll(cleanupTemps)

it(
  `${CARDS} cards, ${RUNNING} running: ticks touch only the progress rings`,
  async () => {
    const gateway = await startGateway(['--task-ms', '600000'])
    const name = await newAccount(gateway, 100_000)
    const { dataDir, downloadDir } = dataFolder(gateway, { pageSize: 500, concurrency: RUNNING })
    // results of an earlier day, found by the first listing's scan of the download folder
    const day = join(downloadDir, '2026-01-02')
    mkdirSync(day, { recursive: true })
    for (let i = 0; i < CARDS; i++) {
      const rgb: [number, number, number] = [(i * 37) % 256, (i * 91) % 256, (i * 53) % 256]
      writeFileSync(join(day, `${String(100000 + i).slice(-6)}_样例${i}.png`), pngBytes(160, 120, rgb))
    }
    const app = await startLumora({ dataDir, gateway })
    const browser = await openBrowser()
    try {
      await requireMethods(app, ['Generate'])
      const { page } = browser
      await page.goto(app.url)
      await openGenerator(page, app.origin, name)
      await waitCards(page, (s) => count(s, 'done') === CARDS, 60000)
      // the pictures in view have loaded (the rest load lazily as they scroll in)
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll<HTMLImageElement>('[data-testid="card"] img')]
            .filter((i) => i.getBoundingClientRect().top < innerHeight)
            .every((i) => i.complete && i.naturalWidth > 0),
        undefined,
        { timeout: 60000 },
      )
      await setPrompt(page, '跑着不停的五十张')
      await setCopies(page, RUNNING)
      await byTest(page, 'generate').click()
      await waitCards(page, (s) => count(s, 'running') === RUNNING, 60000)
      await page.waitForTimeout(1500) // let the start settle: the first ticks, the band

      // a trace alongside, for the main thread's CPU time per task (this machine is shared:
      // wall-clock long tasks also count time the renderer waited for a core)
      const endTrace = await traceMainThread(page, 'devtools.timeline,toplevel,disabled-by-default-devtools.timeline')
      const result = await page.evaluate(async (ms) => {
        const long: number[] = []
        const po = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)))
        po.observe({ type: 'longtask', buffered: false })
        let writes = 0
        const setItem = Storage.prototype.setItem
        Storage.prototype.setItem = function (k: string, v: string) {
          if (k === 'lmr.queue.v1') writes++
          return setItem.call(this, k, v)
        }
        const outside: string[] = []
        const rings = new Set<Element>()
        let changes = 0
        const gallery = document.querySelector('[data-testid="gallery"]')!.parentElement!
        const mo = new MutationObserver((records) => {
          for (const r of records) {
            changes++
            const el = r.target.nodeType === Node.ELEMENT_NODE ? (r.target as Element) : r.target.parentElement
            const ring = el?.closest('[data-testid="progress"]')
            if (ring) rings.add(ring)
            else outside.push(`${r.type} ${el?.tagName ?? '?'}.${el?.className ?? ''} ${r.attributeName ?? ''}`)
          }
        })
        mo.observe(gallery, { subtree: true, attributes: true, characterData: true, childList: true })
        await new Promise((r) => setTimeout(r, ms))
        mo.disconnect()
        po.disconnect()
        Storage.prototype.setItem = setItem
        return { long, writes, outside, rings: rings.size, changes }
      }, WATCH_MS)

      const tasks = await endTrace()
      const cpu = {
        total: tasks.reduce((a, t) => a + t.cpu, 0),
        longest: tasks.reduce((m, t) => Math.max(m, t.cpu), 0),
      }
      const maxLong = result.long.length ? Math.max(...result.long) : 0
      console.log(
        `[bench] gallery ${CARDS} cards + ${RUNNING} running, ${WATCH_MS / 1000} s of ticks: ` +
          `long tasks ${result.long.length} (max ${maxLong.toFixed(0)} ms), DOM changes ${result.changes} ` +
          `in ${result.rings} progress rings, ${result.outside.length} elsewhere, snapshot writes ${result.writes}; ` +
          `main thread CPU ${cpu.total.toFixed(0)} ms in all, longest task ${cpu.longest.toFixed(0)} ms CPU; load ${loadavg()[0]!.toFixed(1)}`,
      )
      if (result.outside.length) console.log('[bench] changes outside the rings:', result.outside.slice(0, 10))
      expect(result.rings).toBe(RUNNING)
      expect(result.outside).toEqual([])
      expect(result.writes).toBe(0)
      expect(maxLong).toBeLessThanOrEqual(LONG_TASK_BUDGET_MS)
    } finally {
      await stopAll(browser.close, app.stop, gateway.stop)
    }
  },
  240000,
)
