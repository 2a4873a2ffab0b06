// 素材库 and 套图模板 benchmark in headless Chromium against the program in serve mode and the
// gateway simulator, on a stored library.json of 50,000 results (a tenth videos, sets of 6 to 15,
// 20 days, some hidden or deleted; the files hard links to one small picture and one clip) and,
// as the anchor in the same run, the same library cut to 1,000.
// 1. Opening 素材库 from the frame: placeholders and the first page of cards after the click,
//    and no main-thread task over 50 ms of CPU while it loads (trace CPU per task).
// 2. Search keystrokes (20 Latin, 20 Chinese) to the frame showing the new count; a page change
//    and 全选 to the frame that shows them.
// 3. The page's JS heap after opening, and after 5 hide-and-reload cycles; mounted cards never
//    more than the page; thumbnails asked for only near the viewport.
// 4. 套图模板: opening it, and the click that submits crossborder with every pick at 20.
// Run with `npm run bench:library`. LUMORA_BIN and LUMORA_SIM as for the e2e tests.
import { execFileSync } from 'node:child_process'
import { linkSync, mkdirSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, expect, it } from 'vitest'
import { traceMainThread, type MainThreadTask } from './trace'
import { cleanupTemps, freshTemp, openBrowser, requireMethods, startGateway, startLumora, stopAll, type Gateway } from '../e2e/harness'
import { byTest, signIn, waitVisible } from '../e2e/pages'
import { dataFolder, newAccount, pngBytes } from '../e2e/gen'
import { BUILTIN_TEMPLATES } from '../src/templates/builtins'

const BIG = 50_000
const SMALL = 1_000
const PAGE = 200
const TASK_BUDGET_MS = 50
const KEY_BUDGET_MS = 100
const DAY_S = 86_400
const CHINESE = ['橘猫', '窗台', '雪山', '海浪', '咖啡', '街道', '花园', '灯塔', '森林', '城市']

afterAll(cleanupTemps)

interface Library {
  dataDir: string
  samplePath: string
}

/** A stored library of `n` results, newest first, files hard-linked to two samples. */
function makeLibrary(gateway: Gateway, n: number, extra: Record<string, unknown>): Library & { downloadDir: string } {
  const { dataDir, downloadDir } = dataFolder(gateway, { pageSize: PAGE, ...extra })
  const png = join(downloadDir, 'sample.png')
  const mp4 = join(downloadDir, 'sample.mp4')
  writeFileSync(png, pngBytes(160, 120, [200, 120, 60]))
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=160x120:r=10', '-t', '1', '-pix_fmt', 'yuv420p', mp4])
  const days = Array.from({ length: 20 }, (_, d) => {
    const dir = join(downloadDir, `2025-07-${String(d + 1).padStart(2, '0')}`)
    mkdirSync(dir, { recursive: true })
    return dir
  })
  const start = Date.UTC(2025, 6, 1, 8) / 1000
  const entries: Record<string, unknown>[] = []
  let setLeft = 0
  let group = ''
  for (let i = 0; i < n; i++) {
    const kind = i % 10 === 0 ? 'video' : 'image'
    const day = Math.floor((i * 20) / n)
    if (setLeft === 0 && i % 40 === 0) {
      setLeft = 6 + ((i / 40) % 10)
      group = `淘宝天猫-${1000 + ((i / 40) % 9000)}`
    }
    const inSet = setLeft > 0
    if (inSet) setLeft--
    const path = join(days[day]!, `${100000 + i}.${kind === 'video' ? 'mp4' : 'png'}`)
    const deleted = i % 89 === 0
    if (!deleted) linkSync(kind === 'video' ? mp4 : png, path)
    entries.push({
      id: `loc_${1700000000000 + i}`,
      ts: start + day * DAY_S + (i % 2000) * 20,
      kind,
      model: i % 3 ? 'nano-banana-2' : 'gpt-image-2',
      // word j on (2j+1)% of the prompts: every word finds a different count
      prompt: `一只在${CHINESE[Math.floor(Math.sqrt(i % 100))]}边晒太阳的小猫, Golden Hour, 35mm, prompt ${i}`,
      ratio: '1:1',
      resolution: '2K',
      duration: kind === 'video' ? '5s' : '',
      ...(inSet ? { group, label: '白底主图' } : {}),
      path,
      ...(deleted ? { url: `https://gw.example.com/r/${i}.png`, deleted: true } : {}),
      ...(i % 97 === 0 ? { hidden: true } : {}),
    })
  }
  entries.sort((a, b) => (b.ts as number) - (a.ts as number))
  writeFileSync(join(dataDir, 'library.json'), JSON.stringify(entries))
  return { dataDir, downloadDir, samplePath: png }
}

const worst = (tasks: MainThreadTask[]) => tasks.reduce((m, t) => Math.max(m, t.cpu), 0)
const pct = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))] ?? 0

/** From a click on 素材库 in the rail to the placeholders and to the first page of cards, in ms. */
async function openLibrary(page: Page): Promise<{ placeholders: number; cards: number; tasks: MainThreadTask[] }> {
  const endTrace = await traceMainThread(page, 'toplevel')
  const times = await page.evaluate(async () => {
    const t0 = performance.now()
    let placeholders = -1
    let cards = -1
    const seen = () => {
      if (placeholders < 0 && document.querySelector('[data-testid="lib-loading"], [data-testid="library"] [data-testid="card"]'))
        placeholders = performance.now() - t0
      if (cards < 0 && document.querySelector('[data-testid="library"] [data-testid="card"]')) cards = performance.now() - t0
    }
    const mo = new MutationObserver(seen)
    mo.observe(document.body, { subtree: true, childList: true })
    ;(document.querySelector('[data-testid="nav-library"]') as HTMLElement).click()
    while (cards < 0 && performance.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 5))
    mo.disconnect()
    // to the frame that shows them
    await new Promise((r) => requestAnimationFrame(() => r(null)))
    return { placeholders, cards: cards < 0 ? -1 : performance.now() - t0 }
  })
  await page.waitForTimeout(500)
  return { ...times, tasks: await endTrace() }
}

/** Sets the search box to each term in turn; ms from the input event to the frame after the count changed. */
async function searchTimes(page: Page, terms: string[]): Promise<number[]> {
  return page.evaluate(async (terms) => {
    const box = document.querySelector<HTMLInputElement>('[data-testid="lib-search"]')!
    const count = () => document.querySelector('[data-testid="lib-count"]')?.textContent ?? ''
    const out: number[] = []
    for (const term of terms) {
      const before = count()
      const t0 = performance.now()
      box.value = term
      box.dispatchEvent(new Event('input', { bubbles: true }))
      while (count() === before && performance.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 1))
      await new Promise((r) => requestAnimationFrame(() => r(null)))
      out.push(performance.now() - t0)
      await new Promise((r) => setTimeout(r, 50))
    }
    box.value = ''
    box.dispatchEvent(new Event('input', { bubbles: true }))
    return out
  }, terms)
}

/** ms from a click on the first `click` element labelled `label` (any when empty) to the frame after the first `watch` element's id or text changed. */
async function clickToFrame(page: Page, click: string, label: string, watch: string): Promise<number> {
  return page.evaluate(
    async ([click, label, watch]) => {
      const text = () => {
        const el = document.querySelector(watch)
        return el ? `${el.getAttribute('data-id') ?? ''}|${el.textContent ?? ''}` : ''
      }
      const before = text()
      const target = [...document.querySelectorAll<HTMLElement>(click)].find((b) => !label || b.textContent?.trim() === label)!
      const t0 = performance.now()
      target.click()
      while (text() === before && performance.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 1))
      await new Promise((r) => requestAnimationFrame(() => r(null)))
      return performance.now() - t0
    },
    [click, label, watch] as const,
  )
}

async function heapMB(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = (await cdp.send('Runtime.getHeapUsage')) as { usedSize: number }
  await cdp.detach()
  return usedSize / 2 ** 20
}

interface Opening {
  placeholders: number
  cards: number
  longestCpu: number
}

async function measureOpening(gateway: Gateway, n: number): Promise<Opening & { extra?: Record<string, number> }> {
  const name = await newAccount(gateway, 100)
  const lib = makeLibrary(gateway, n, {})
  // on disk before anything is measured: a year's library is not freshly written, and the
  // kernel writing back the fixture's 50,000 links half a minute later took a core from the search
  execFileSync('sync')
  const app = await startLumora({ dataDir: lib.dataDir, gateway })
  const browser = await openBrowser()
  try {
    await requireMethods(app, ['LibraryQuery', 'LibraryIds', 'HideResults'])
    const { page } = browser
    await signIn(page, app.url, name)
    await page.waitForTimeout(6000) // the day folders settle, as in a library being browsed
    const thumbs: string[] = []
    page.on('request', (r) => {
      if (r.url().includes('/localthumb')) thumbs.push(r.url())
    })
    const open = await openLibrary(page)
    const opening = { placeholders: open.placeholders, cards: open.cards, longestCpu: worst(open.tasks) }
    const loaded = await page.$$eval('[data-testid="library"] [data-testid="card"] img', (is) =>
      (is as HTMLImageElement[]).filter((i) => i.complete && i.naturalWidth > 0).map((i) => Math.round(i.getBoundingClientRect().top)),
    )
    console.log(`[bench] 素材库 at ${n}: ${loaded.length} pictures loaded, the lowest at ${Math.max(0, ...loaded)} px (window ${page.viewportSize()?.height} px); ${new Set(thumbs).size} thumbnails asked`)
    console.log(
      `[bench] 素材库 at ${n}: placeholders ${opening.placeholders.toFixed(0)} ms, first page of cards ${opening.cards.toFixed(0)} ms ` +
        `after the click; longest main-thread task ${opening.longestCpu.toFixed(0)} ms CPU; load ${loadavg()[0]!.toFixed(1)}`,
    )
    if (n < BIG) return opening

    const mounted = await page.locator('[data-testid="library"] [data-testid="card"]').count()
    // near: within the distance Chromium's lazy images load ahead of the viewport (1250 px on a
    // fast connection); the cards on the first screen for comparison
    const [near, onScreen] = await page.$$eval('[data-testid="library"] [data-testid="card"]', (cs) => [
      cs.filter((c) => c.getBoundingClientRect().top < innerHeight + 1250).length,
      cs.filter((c) => c.getBoundingClientRect().top < innerHeight).length,
    ])
    const heapOpen = await heapMB(page)
    const thumbsOpening = new Set(thumbs).size

    // search: Latin keystrokes alternate a digit on and off, Chinese ones walk the words
    const latin = Array.from({ length: 20 }, (_, i) => (i % 2 ? 'prompt 4' : `prompt 4${(i / 2) % 10}`))
    const chinese = Array.from({ length: 20 }, (_, i) => CHINESE[i % CHINESE.length]!)
    // the query alone through the bridge, for the share of a keystroke that is the round trip
    const queryAlone = await page.evaluate(async (terms) => {
      const call = (window as unknown as { lumora: { call(m: string, ...a: unknown[]): Promise<unknown> } }).lumora.call
      const out: number[] = []
      for (const search of terms) {
        const t0 = performance.now()
        await call('LibraryQuery', { search, kind: 'all', showHidden: false, offset: 0, limit: 200 })
        out.push(performance.now() - t0)
      }
      return out.sort((a, b) => a - b)[Math.floor(out.length / 2)]!
    }, latin)
    const endSearchTrace = await traceMainThread(page, 'toplevel')
    const latinMs = await searchTimes(page, latin)
    const chineseMs = await searchTimes(page, chinese)
    const searchCpu = worst(await endSearchTrace())
    await page.waitForFunction(() => document.querySelector('[data-testid="lib-count"]')?.textContent?.startsWith('4'))

    // a page change, then 全选 in the export mode
    const endPageTrace = await traceMainThread(page, 'toplevel')
    const pageMs = await clickToFrame(page, '[data-testid="pager"] button', '下一页', '[data-testid="library"] [data-testid="card"]')
    await byTest(page, 'export-mode').click()
    const allMs = await clickToFrame(page, '[data-testid="select-all"]', '', '[data-testid="sel-count"]')
    const pageCpu = worst(await endPageTrace())
    // the same ids through the bridge alone, and the selection filled from them alone
    const idsAlone = await page.evaluate(async () => {
      const t0 = performance.now()
      const got = (await (window as unknown as { lumora: { call(m: string, ...a: unknown[]): Promise<{ ids: string[] }> } }).lumora.call('LibraryIds', { kind: 'all' }))
      return [performance.now() - t0, got.ids.length]
    })
    await byTest(page, 'mode-cancel').click()

    // five hides, each followed by the view's reload
    type Lumora = { lumora: { call(m: string, ...a: unknown[]): Promise<{ rows: Array<{ savedPath: string }> }> } }
    const listed = await page.evaluate(async () =>
      (await (window as unknown as Lumora).lumora.call('LibraryQuery', { kind: 'image', limit: 5 })).rows.map((r) => r.savedPath),
    )
    for (let i = 0; i < 5; i++) {
      await page.evaluate((p) => (window as unknown as Lumora).lumora.call('HideResults', [p]), listed[i] ?? '')
      await byTest(page, 'show-hidden').click()
      await page.waitForTimeout(300)
      await byTest(page, 'show-hidden').click()
      await page.waitForTimeout(300)
    }
    const heapAfter = await heapMB(page)
    const mountedAfter = await page.locator('[data-testid="library"] [data-testid="card"]').count()
    console.log(
      `[bench] 素材库 at ${n}: search keystroke to frame p95 Latin ${pct(latinMs, 0.95).toFixed(0)} ms, Chinese ${pct(chineseMs, 0.95).toFixed(0)} ms ` +
        `(medians ${pct(latinMs, 0.5).toFixed(0)}, ${pct(chineseMs, 0.5).toFixed(0)}; the query alone through the bridge, median ${queryAlone.toFixed(0)} ms), ` +
        `longest task while searching ${searchCpu.toFixed(0)} ms CPU; ` +
        `page change ${pageMs.toFixed(0)} ms, 全选 ${allMs.toFixed(0)} ms, longest task ${pageCpu.toFixed(0)} ms CPU ` +
        `(LibraryIds of ${idsAlone[1]} through the bridge alone ${idsAlone[0]!.toFixed(0)} ms); ` +
        `heap ${heapOpen.toFixed(1)} MB after opening, ${heapAfter.toFixed(1)} MB after 5 hide-and-reload cycles; ` +
        `cards mounted ${mounted} then ${mountedAfter} (page ${PAGE}); thumbnails asked ${thumbsOpening} while opening, ` +
        `cards within 1250 px below the window ${near}, on the first screen ${onScreen}; load ${loadavg()[0]!.toFixed(1)}`,
    )
    expect(pct(latinMs, 0.95)).toBeLessThan(KEY_BUDGET_MS)
    expect(pct(chineseMs, 0.95)).toBeLessThan(KEY_BUDGET_MS)
    expect(searchCpu).toBeLessThanOrEqual(TASK_BUDGET_MS)
    expect(pageMs).toBeLessThan(KEY_BUDGET_MS)
    expect(allMs).toBeLessThan(KEY_BUDGET_MS)
    expect(pageCpu).toBeLessThanOrEqual(TASK_BUDGET_MS)
    expect(heapOpen).toBeLessThan(60)
    expect(heapAfter).toBeLessThan(heapOpen * 1.1)
    expect(mounted).toBeLessThanOrEqual(PAGE)
    expect(mountedAfter).toBeLessThanOrEqual(PAGE)
    expect(thumbsOpening).toBeLessThanOrEqual(near)
    return opening
  } finally {
    await stopAll(browser.close, app.stop)
  }
}

it(
  `素材库 at ${BIG} results against ${SMALL}: opening, search, paging, select all, memory`,
  async () => {
    const gateway = await startGateway()
    try {
      const small = await measureOpening(gateway, SMALL)
      const big = await measureOpening(gateway, BIG)
      console.log(
        `[bench] 素材库 opening at ${BIG} against ${SMALL}: placeholders ${(big.placeholders / small.placeholders).toFixed(2)}x, ` +
          `first cards ${(big.cards / small.cards).toFixed(2)}x`,
      )
      expect(big.placeholders).toBeLessThan(100)
      expect(big.cards).toBeLessThan(300)
      expect(big.cards).toBeLessThan(small.cards * 1.5)
      expect(big.longestCpu).toBeLessThanOrEqual(TASK_BUDGET_MS)
    } finally {
      await gateway.stop()
    }
  },
  600000,
)

it(
  '套图模板: opening, and submitting crossborder with every pick at 20',
  async () => {
    const gateway = await startGateway(['--task-ms', '600000'])
    const name = await newAccount(gateway, 1_000_000)
    const lib = makeLibrary(gateway, SMALL, { concurrency: 10 })
    const subject = join(freshTemp('lumora-tpl-bench-'), 'subject.png')
    writeFileSync(subject, pngBytes(256, 256, [240, 240, 240]))
    const cross = BUILTIN_TEMPLATES.find((t) => t.key === 'crossborder')!
    const picks = Object.fromEntries(cross.groups.flatMap((g) => g.items).map((i) => [i.key, 20]))
    const app = await startLumora({ dataDir: lib.dataDir, gateway })
    const browser = await openBrowser()
    try {
      await requireMethods(app, ['Generate', 'LibraryQuery'])
      const { page } = browser
      await page.goto(app.url)
      await waitVisible(page, 'login-card')
      await page.evaluate(
        ([picks, subject]) =>
          localStorage.setItem('draft:templates', JSON.stringify({ currentKey: 'crossborder', subjectDesc: '白色陶瓷杯', refs: [subject], picksByTemplate: { crossborder: picks } })),
        [picks, subject] as const,
      )
      await signIn(page, app.url, name)
      const endOpen = await traceMainThread(page, 'toplevel')
      const t0 = Date.now()
      await page.evaluate(() => (location.hash = '#/templates'))
      await waitVisible(page, 'templates')
      await page.locator('[data-testid="tpl-submit"]:not([disabled])').waitFor({ timeout: 30000 })
      const openMs = Date.now() - t0
      await page.waitForTimeout(500)
      const openCpu = worst(await endOpen())
      const planned = Object.values(picks).reduce((a, b) => a + b, 0)

      const endSubmit = await traceMainThread(page, 'toplevel')
      await byTest(page, 'tpl-submit').click()
      await page.waitForFunction(() => document.querySelector('[data-testid="toast-text"]')?.textContent?.includes('已开始生成'), undefined, { timeout: 30000 })
      await page.waitForTimeout(1000)
      const submitTasks = await endSubmit()
      const submitCpu = worst(submitTasks)
      console.log(
        `[bench] 套图模板: opened in ${openMs} ms, longest task ${openCpu.toFixed(0)} ms CPU; submitting crossborder (${planned} tasks): ` +
          `longest task ${submitCpu.toFixed(0)} ms CPU (five longest ${submitTasks.map((t) => t.cpu).sort((a, b) => b - a).slice(0, 5).map((c) => c.toFixed(0)).join(' ')}); load ${loadavg()[0]!.toFixed(1)}`,
      )
      expect(planned).toBe(160)
      expect(openCpu).toBeLessThanOrEqual(TASK_BUDGET_MS)
      expect(submitCpu).toBeLessThanOrEqual(TASK_BUDGET_MS)
    } finally {
      await stopAll(browser.close, app.stop, gateway.stop)
    }
  },
  240000,
)
