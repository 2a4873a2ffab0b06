// Storyboard studio benchmark in headless Chromium against the program in serve mode and the
// gateway simulator: a 30-shot storyboard (8 assets done) with 10 shot cards generating
// (simulator tasks that never finish within the run).
// 1. 10 s of ticks: no long task over 50 ms; DOM changes only inside the running cards'
//    percentages; no write of "draft:drama"; main-thread CPU per second beside the same view idle.
// 2. 20 keystrokes in one shot's text box while the 10 run: DOM changes in that card only
//    (besides the percentages); one draft write, 400 ms after the last keystroke.
// 3. Opening the view on a stored 30-shot draft, all done (20 stills, 10 videos): no long task
//    over 50 ms until every card is drawn.
// 4. 生成分镜图 over the 30 shots at concurrency 10, 2 to 6 s per image (as the batch benchmark):
//    from the simulator's log, no slot idles over 200 ms while shots wait.
// Run with `npm run bench:drama`. LUMORA_BIN and LUMORA_SIM as for the e2e tests.
import { execFileSync } from 'node:child_process'
import { copyFileSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, expect, it } from 'vitest'
import { describeGaps, slotGaps } from './slots'
import { traceMainThread } from './trace'
import { cleanupTemps, openBrowser, requireMethods, startGateway, startLumora, stopAll } from '../e2e/harness'
import { byTest, signIn, waitVisible } from '../e2e/pages'
import { dataFolder, pngBytes, simRequests } from '../e2e/gen'
import { exampleStoryboard } from '../src/studio/example'
import studioUsers from '../../film/studio_users.json'

const SHOTS = 30
const RUNNING = 10
const WATCH_MS = 10_000
const IDLE_MS = 5_000
const LONG_TASK_BUDGET_MS = 50
const KEYS = 20
const IDLE_BUDGET_MS = 200

afterAll(cleanupTemps)

function seededDraft(downloadDir: string) {
  const b = exampleStoryboard()
  const list = [...b.characters.map((x) => ['character', x] as const), ...b.scenes.map((x) => ['scene', x] as const), ...b.props.map((x) => ['prop', x] as const)]
  const assets = list.map(([kind, x], i) => {
    const file = join(downloadDir, `asset-${i}.png`)
    writeFileSync(file, pngBytes(160, 90, [(i * 37) % 256, (i * 91) % 256, (i * 53) % 256]))
    return { id: `a${i}`, kind, name: x.name, desc: x.desc, prompt: x.prompt, enabled: true, status: 'done', savedPath: file, thumb: `/local?p=${encodeURIComponent(file)}` }
  })
  const shots = Array.from({ length: SHOTS }, (_, i) => {
    const x = b.shots[i % b.shots.length]!
    return { id: `s${i}`, prompt: `${x.imagePrompt}（${i + 1}）`, videoPrompt: x.videoPrompt, mode: 'image', scene: x.scene, characters: x.characters, props: x.props, dialogues: x.dialogues, seconds: 5, status: 'idle' }
  })
  return { script: '老屋', title: '老屋', styleAnchor: b.styleAnchor, narration: b.narration, assets, shots }
}

/** A stored storyboard with every shot done: 20 stills and 10 clips, as files on disk. */
function doneDraft(downloadDir: string) {
  const d = seededDraft(downloadDir)
  const clip = join(downloadDir, 'clip-0.mp4')
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24:duration=1', '-pix_fmt', 'yuv420p', clip])
  d.shots.forEach((s, i) => {
    const video = i % 3 === 2
    const file = join(downloadDir, video ? `clip-${i}.mp4` : `shot-${i}.png`)
    if (video && i !== 0) copyFileSync(clip, file)
    if (!video) writeFileSync(file, pngBytes(90, 160, [(i * 17) % 256, (i * 71) % 256, (i * 29) % 256]))
    Object.assign(s, { status: 'done', savedPath: file, thumb: `/local?p=${encodeURIComponent(file)}`, mode: video ? 'video' : 'image' })
  })
  return d
}

/** Signs the studio's demo user in on a page whose stored storyboard is `draft`. */
async function storeDraftAndSignIn(page: Page, url: string, draft: object): Promise<void> {
  await page.goto(url)
  await waitVisible(page, 'login-card')
  await page.evaluate((d) => localStorage.setItem('draft:drama', JSON.stringify(d)), draft)
  await signIn(page, url, studioUsers[0]!, 'studio1234')
}

/** The same, then the studio's view with its shot cards. */
async function openStudio(page: Page, app: { url: string; origin: string }, draft: object): Promise<void> {
  await storeDraftAndSignIn(page, app.url, draft)
  await page.goto(`${app.origin}/#/drama`)
  await waitVisible(page, 'shot-card')
  // every card: a long storyboard is drawn a few cards per frame
  await page.waitForFunction(() => !document.querySelector('[data-testid="shot-list"][aria-busy="true"]'))
}

/** Watches the board for `ms` while `act` runs: long tasks, DOM changes by where, draft writes. */
async function watch(page: Page, ms: number, typing: boolean) {
  return page.evaluate(
    async ([ms, typing, keys]) => {
      const long: number[] = []
      const po = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)))
      po.observe({ type: 'longtask', buffered: false })
      const writes: number[] = []
      const setItem = Storage.prototype.setItem
      Storage.prototype.setItem = function (k: string, v: string) {
        if (k === 'draft:drama') writes.push(performance.now())
        return setItem.call(this, k, v)
      }
      const percents = new Set<Element>()
      const cards = new Set<string>()
      const outside: string[] = []
      let changes = 0
      const board = document.querySelector('[data-testid="drama-view"]')!
      const mo = new MutationObserver((records) => {
        for (const r of records) {
          changes++
          const el = r.target.nodeType === Node.ELEMENT_NODE ? (r.target as Element) : r.target.parentElement
          const pct = el?.closest('[data-testid="run-percent"]')
          if (pct) {
            percents.add(pct)
            continue
          }
          const card = el?.closest('[data-testid="shot-card"]')
          if (card) cards.add(card.getAttribute('data-shot-id') ?? '?')
          else outside.push(`${r.type} ${el?.tagName ?? '?'}.${el?.className ?? ''} ${r.attributeName ?? ''}`)
        }
      })
      mo.observe(board, { subtree: true, attributes: true, characterData: true, childList: true })
      let lastKey = 0
      if (typing) {
        const box = document.querySelectorAll<HTMLTextAreaElement>('[data-testid="shot-prompt"]')[2]!
        box.focus()
        for (let i = 0; i < keys; i++) {
          box.value += '字'
          box.dispatchEvent(new Event('input', { bubbles: true }))
          lastKey = performance.now()
          await new Promise((r) => setTimeout(r, 60))
        }
      }
      await new Promise((r) => setTimeout(r, ms))
      mo.disconnect()
      po.disconnect()
      Storage.prototype.setItem = setItem
      return { long, writes: writes.map((t) => t - lastKey), percents: percents.size, cards: [...cards], outside, changes }
    },
    [ms, typing, KEYS] as const,
  )
}

it(
  `${SHOTS} shots, ${RUNNING} generating: ticks touch only the percentages; typing touches one card and writes once`,
  async () => {
    const gateway = await startGateway(['--task-ms', '600000'])
    const { dataDir, downloadDir } = dataFolder(gateway, { concurrency: RUNNING })
    const app = await startLumora({ dataDir, gateway })
    const browser = await openBrowser()
    try {
      await requireMethods(app, ['Generate'])
      const { page } = browser
      await openStudio(page, app, seededDraft(downloadDir))
      await page.waitForTimeout(1500)

      const idleTrace = await traceMainThread(page, 'devtools.timeline,toplevel,disabled-by-default-devtools.timeline')
      await page.waitForTimeout(IDLE_MS)
      const idle = (await idleTrace()).reduce((a, t) => a + t.cpu, 0)

      await byTest(page, 'render-shots').click()
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="shot-card"].is-running').length === n, RUNNING, { timeout: 60000 })
      await page.waitForTimeout(1500)

      const endTrace = await traceMainThread(page, 'devtools.timeline,toplevel,disabled-by-default-devtools.timeline')
      const ticks = await watch(page, WATCH_MS, false)
      const tasks = await endTrace()
      const cpu = tasks.reduce((a, t) => a + t.cpu, 0)
      const longest = tasks.reduce((m, t) => Math.max(m, t.cpu), 0)
      const maxLong = ticks.long.length ? Math.max(...ticks.long) : 0
      console.log(
        `[bench] drama ${SHOTS} shots + ${RUNNING} running, ${WATCH_MS / 1000} s of ticks: long tasks ${ticks.long.length} ` +
          `(max ${maxLong.toFixed(0)} ms), DOM changes ${ticks.changes} in ${ticks.percents} percentages, ` +
          `${ticks.cards.length} cards and ${ticks.outside.length} elsewhere, draft writes ${ticks.writes.length}; main thread CPU ` +
          `${(cpu / (WATCH_MS / 1000)).toFixed(1)} ms/s ticking vs ${(idle / (IDLE_MS / 1000)).toFixed(1)} ms/s idle, ` +
          `longest task ${longest.toFixed(0)} ms CPU; load ${loadavg()[0]!.toFixed(1)}`,
      )
      if (ticks.outside.length) console.log('[bench] changes outside the percentages:', ticks.outside.slice(0, 10))

      const typed = await watch(page, 1500, true)
      console.log(
        `[bench] drama ${KEYS} keystrokes while ${RUNNING} run: cards changed ${JSON.stringify(typed.cards)}, ` +
          `${typed.outside.length} changes elsewhere, draft writes ${typed.writes.length} at ${typed.writes.map((t) => t.toFixed(0)).join(', ')} ms after the last key`,
      )
      if (typed.outside.length) console.log('[bench] changes outside:', typed.outside.slice(0, 10))

      expect(ticks.percents).toBe(RUNNING)
      expect(ticks.cards).toEqual([])
      expect(ticks.outside).toEqual([])
      expect(ticks.writes).toEqual([])
      expect(maxLong).toBeLessThanOrEqual(LONG_TASK_BUDGET_MS)
      // a text box's value is a property, so typing may change no node at all; never another card
      expect(typed.cards.filter((id) => id !== 's2')).toEqual([])
      expect(typed.outside).toEqual([])
      expect(typed.writes.length).toBe(1)
      expect(typed.writes[0]!).toBeGreaterThanOrEqual(390)
      expect(typed.writes[0]!).toBeLessThan(700)
    } finally {
      await stopAll(browser.close, app.stop, gateway.stop)
    }
  },
  240000,
)

/** Opens the view on a stored storyboard: ms until every shot card shows its picture or clip, the
 *  page's long tasks (wall clock) and the longest main-thread task's CPU from a trace. */
async function openingFigures(draftOf: (downloadDir: string) => { shots: unknown[] }) {
  const gateway = await startGateway()
  const { dataDir, downloadDir } = dataFolder(gateway)
  const app = await startLumora({ dataDir, gateway })
  const browser = await openBrowser()
  try {
    const { page } = browser
    const draft = draftOf(downloadDir)
    await storeDraftAndSignIn(page, app.url, draft)
    await page.waitForTimeout(1000)
    await page.evaluate(() => {
      const w = window as unknown as { __long: number[] }
      w.__long = []
      new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__long.push(e.duration))).observe({ type: 'longtask' })
    })
    const endTrace = await traceMainThread(page, 'devtools.timeline,toplevel,disabled-by-default-devtools.timeline')
    const t0 = Date.now()
    await page.evaluate(() => (location.hash = '#/drama'))
    await page.waitForFunction(
      (n) =>
        !!document.querySelector('[data-testid="drama-view"]') &&
        document.querySelectorAll('[data-testid="shot-card"] img, [data-testid="shot-card"] video').length === n,
      draft.shots.length,
      { timeout: 30000 },
    )
    const drawn = Date.now() - t0
    await page.waitForTimeout(300)
    const long = await page.evaluate(() => (window as unknown as { __long: number[] }).__long)
    const tasks = await endTrace()
    return {
      drawn,
      long,
      maxLong: long.length ? Math.max(...long) : 0,
      longestCpu: tasks.reduce((m, t) => Math.max(m, t.cpu), 0),
      longestWall: tasks.reduce((m, t) => Math.max(m, t.wall), 0),
    }
  } finally {
    await stopAll(browser.close, app.stop, gateway.stop)
  }
}

it(
  `opening the view on ${SHOTS} done shots (20 stills, 10 clips): no long task until every card is drawn`,
  async () => {
    // the anchor: the same view opened on a storyboard with no cards, the view's own opening
    const bare = await openingFigures((dir) => ({ ...doneDraft(dir), assets: [], shots: [] }))
    const full = await openingFigures(doneDraft)
    console.log(
      `[bench] drama opening on ${SHOTS} done shots: every card drawn ${full.drawn} ms after the navigation, ` +
        `long tasks ${full.long.length} (max ${full.maxLong.toFixed(0)} ms wall), longest task ${full.longestCpu.toFixed(0)} ms CPU; ` +
        `in the trace ${full.longestWall.toFixed(0)} ms wall; the anchor, the view opened without cards: ` +
        `longest task ${bare.longestWall.toFixed(0)} ms wall, ${bare.longestCpu.toFixed(0)} ms CPU; load ${loadavg()[0]!.toFixed(1)}`,
    )
    expect(full.maxLong).toBeLessThanOrEqual(LONG_TASK_BUDGET_MS)
  },
  180000,
)

it(
  `生成分镜图 over ${SHOTS} shots at concurrency ${RUNNING}, 2 to 6 s each: no slot idles while shots wait`,
  async () => {
    // 2 s of generation, plus 0 to 4 s more before the program learns of it
    const gateway = await startGateway(['--task-ms', '2000'])
    await gateway.setFaults({ latency: { 'GET /api/image-tasks': { ms: 0, jitter: 4000 } } })
    const { dataDir, downloadDir } = dataFolder(gateway, { concurrency: RUNNING })
    const app = await startLumora({ dataDir, gateway })
    const browser = await openBrowser()
    try {
      await requireMethods(app, ['Generate'])
      const { page } = browser
      await openStudio(page, app, seededDraft(downloadDir))
      const t0 = Date.now()
      await byTest(page, 'render-shots').click()
      await page.waitForFunction(
        (n) => document.querySelectorAll('[data-testid="shot-card"].is-done').length === n,
        SHOTS,
        { timeout: 180000, polling: 1000 },
      )
      const wall = Date.now() - t0
      const slots = slotGaps(await simRequests(gateway, 0), RUNNING)
      console.log(
        `[bench] drama 生成分镜图 ${SHOTS} @${RUNNING}: ${slots.creates.length} creations, ${slots.downloads.length} downloads, ` +
          `${describeGaps(slots)}; ${(wall / 1000).toFixed(1)} s in all; load ${loadavg()[0]!.toFixed(1)}`,
      )
      expect(slots.creates).toHaveLength(SHOTS)
      expect(slots.gaps.at(-1) ?? 0).toBeLessThanOrEqual(IDLE_BUDGET_MS)
    } finally {
      await stopAll(browser.close, app.stop, gateway.stop)
    }
  },
  240000,
)
