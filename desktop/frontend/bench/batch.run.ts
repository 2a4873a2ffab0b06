// Batch benchmark: 100 images at concurrency 10 through the page, against the simulator with
// 2 to 6 s per image. Reads the simulator's request log, which stamps every request with the
// simulator's own clock, for the program's downloads of finished results and its task
// creations: while tasks wait, a new task must be created within 200 ms of one settling.
// The log is read once at the end, so watching costs the machine nothing while it runs.
// Also checks that every result is saved and shown, and that the page stays responsive: no
// long task of its main thread over 50 ms from the click to the last card done. A light trace
// alongside gives the main thread's CPU time per task: on a shared machine a wall-clock long
// task also counts the time the renderer waited for a core.
// Run with `npm run bench:batch`. LUMORA_BIN and LUMORA_SIM as for the e2e tests.
import { loadavg } from 'node:os'
import { afterAll, expect, it } from 'vitest'
import { describeGaps, slotGaps } from './slots'
import { traceMainThread } from './trace'
import { cleanupTemps, openBrowser, requireMethods, startGateway, startLumora, stopAll } from '../e2e/harness'
import { byTest } from '../e2e/pages'
import {
  count, dataFolder, filesUnder, newAccount, openGenerator, setCopies, setPrompt, simRequests,
  today, waitCards,
} from '../e2e/gen'

const TASKS = 100
const CONCURRENCY = 10
const IDLE_BUDGET_MS = 200
const LONG_TASK_BUDGET_MS = 50

afterAll(cleanupTemps)

it(
  `${TASKS} images at concurrency ${CONCURRENCY}: no slot idles while tasks wait`,
  async () => {
    // 2 s of generation, plus 0 to 4 s more before the program learns of it
    const gateway = await startGateway(['--task-ms', '2000'])
    await gateway.setFaults({ latency: { 'GET /api/image-tasks': { ms: 0, jitter: 4000 } } })
    const name = await newAccount(gateway, 100_000)
    const { dataDir, downloadDir } = dataFolder(gateway, { pageSize: 120, concurrency: CONCURRENCY })
    const app = await startLumora({ dataDir, gateway })
    const browser = await openBrowser()
    try {
      await requireMethods(app, ['Generate'])
      const { page } = browser
      await page.goto(app.url)
      await openGenerator(page, app.origin, name)
      await page.evaluate(() => {
        const w = window as unknown as { __long: number[]; __longAt: number[] }
        w.__long = []
        w.__longAt = []
        new PerformanceObserver((l) =>
          l.getEntries().forEach((e) => {
            w.__long.push(e.duration)
            w.__longAt.push(e.startTime)
          }),
        ).observe({ type: 'longtask' })
      })
      await setPrompt(page, '一百张的批次')
      await setCopies(page, TASKS)

      // a light trace alongside (top-level tasks only), for the main thread's CPU time per task:
      // this machine is shared, and a wall-clock long task also counts time the renderer waited
      // for a core
      const endTrace = await traceMainThread(page, 'toplevel')

      const t0 = performance.now()
      const clickAt = (await page.evaluate(() => performance.now())) as number
      await byTest(page, 'generate').click()
      // read once a second: each read is work for the page and the browser beside the batch
      await waitCards(page, (s) => count(s.slice(0, TASKS), 'done') === TASKS, 240000, 1000)
      const wall = performance.now() - t0
      const tasks = await endTrace()
      const cpuLongest = tasks.reduce((m, t) => Math.max(m, t.cpu), 0)
      const cpuOver = tasks.filter((t) => t.cpu > LONG_TASK_BUDGET_MS).length
      const seen = await simRequests(gateway, 0)

      const slots = slotGaps(seen, CONCURRENCY)
      const { creates, downloads, gaps } = slots
      const files = filesUnder(downloadDir).filter((f) => f.startsWith(today() + '/'))
      const long = (await page.evaluate(() => (window as unknown as { __long: number[] }).__long)) as number[]
      const longest = long.length ? Math.max(...long) : 0
      const longAt = (await page.evaluate(() => (window as unknown as { __longAt: number[] }).__longAt)) as number[]
      // each long task with the main thread's CPU time of the traced task nearest it in length:
      // a long task of little CPU is the renderer waiting for a core, not the page's own work
      const cpuOf = (ms: number) =>
        tasks.reduce((b, t) => (Math.abs(t.wall - ms) < Math.abs(b.wall - ms) ? t : b), { cpu: 0, wall: Infinity, start: 0 }).cpu
      console.log(
        `[bench] long tasks (start after the click, ms: duration, CPU): ` +
          longAt.map((at, i) => `${(at - clickAt).toFixed(0)}: ${long[i]!.toFixed(0)}, ${cpuOf(long[i]!).toFixed(0)}`).join('; '),
      )
      console.log(
        `[bench] batch ${TASKS} @${CONCURRENCY}: ${creates.length} creations, ${downloads.length} downloads, ` +
          `${describeGaps(slots)}; ` +
          `${files.length} files; ${(wall / 1000).toFixed(1)} s in all; ` +
          `long tasks ${long.length}, longest ${longest.toFixed(0)} ms (budget ${LONG_TASK_BUDGET_MS} ms); ` +
          `main thread: ${cpuOver} tasks over ${LONG_TASK_BUDGET_MS} ms of CPU, longest ${cpuLongest.toFixed(0)} ms CPU ` +
          `(CPU/wall of the five longest: ${tasks.sort((a, b) => b.cpu - a.cpu).slice(0, 5).map((t) => `${t.cpu.toFixed(0)}/${t.wall.toFixed(0)}`).join(' ')}); ` +
          `load ${loadavg()[0]!.toFixed(1)}`,
      )
      expect(creates).toHaveLength(TASKS)
      expect(files).toHaveLength(TASKS)
      expect(gaps.at(-1) ?? 0).toBeLessThanOrEqual(IDLE_BUDGET_MS)
      expect(longest).toBeLessThanOrEqual(LONG_TASK_BUDGET_MS)
    } finally {
      await stopAll(browser.close, app.stop, gateway.stop)
    }
  },
  300000,
)
