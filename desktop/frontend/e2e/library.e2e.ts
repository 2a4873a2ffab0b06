// 素材库 end to end: the real program in serve mode on a seeded library.json, the simulator and
// Chromium. Days and sets as headings, search and the kind tabs, hiding and showing again,
// deleting into the desktop's trash, a sized export through the folder dialog, and "再来" on a
// video handing it to the video view.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { freshTemp, openBrowser, requireMethods, shot, startGateway, startLumora, stopAfterEach } from './harness'
import { byTest, signIn, waitText, waitVisible } from './pages'
import { dataFolder, filesUnder, newAccount, pngBytes, simRequests } from './gen'

const running = stopAfterEach()

// Midday UTC: the same calendar day in every time zone a test machine runs in.
const AUG1 = Date.UTC(2025, 7, 1, 12) / 1000
const JUL31 = Date.UTC(2025, 6, 31, 12) / 1000

interface Seed {
  id: string
  ts: number
  kind?: string
  prompt: string
  file?: string // created under the download folder unless the row is deleted
  group?: string
  label?: string
  hidden?: boolean
  deleted?: boolean
}

function seedLibrary(dataDir: string, downloadDir: string, rows: Seed[]): Record<string, string> {
  const paths: Record<string, string> = {}
  const video = join(downloadDir, 'sample.mp4')
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=160x120:r=10', '-t', '1', '-pix_fmt', 'yuv420p', video])
  const entries = rows.map((r, i) => {
    const kind = r.kind ?? 'image'
    const day = join(downloadDir, r.ts === AUG1 ? '2025-08-01' : '2025-07-31')
    mkdirSync(day, { recursive: true })
    const path = join(day, r.file ?? `${r.id}.${kind === 'video' ? 'mp4' : 'png'}`)
    if (!r.deleted) {
      if (kind === 'video') execFileSync('cp', [video, path])
      else writeFileSync(path, pngBytes(120 + i, 90, [40 * (i % 6), 120, 200 - 20 * (i % 6)]))
    }
    paths[r.id] = path
    return {
      id: r.id, ts: r.ts, kind, model: kind === 'video' ? 'video-fast' : 'nano-banana-2', prompt: r.prompt,
      ratio: '4:3', resolution: '1K', duration: kind === 'video' ? '5s' : '', path,
      ...(r.group ? { group: r.group, label: r.label ?? '' } : {}),
      ...(r.hidden ? { hidden: true } : {}),
      ...(r.deleted ? { deleted: true } : {}),
    }
  })
  writeFileSync(join(dataDir, 'library.json'), JSON.stringify(entries, null, 2))
  return paths
}

const SEED: Seed[] = [
  { id: 'loc_9', ts: AUG1, kind: 'video', prompt: '海浪拍打礁石的慢镜头' },
  { id: 'loc_8', ts: AUG1, prompt: '白色陶瓷杯 白底主图', group: '淘宝天猫-0930', label: '白底主图' },
  { id: 'loc_7', ts: AUG1, prompt: '白色陶瓷杯 场景图', group: '淘宝天猫-0930', label: '场景主图' },
  { id: 'loc_6', ts: AUG1, prompt: '白色陶瓷杯 细节', group: '淘宝天猫-0930', label: '细节特写' },
  { id: 'loc_5', ts: AUG1, prompt: '一只橘猫坐在窗台上', hidden: true },
  { id: 'loc_4', ts: AUG1, prompt: '被删掉的一张', deleted: true },
  { id: 'loc_3', ts: JUL31, prompt: '雪山下的小木屋' },
  { id: 'loc_2', ts: JUL31, prompt: '橘猫在草地上打滚' },
]

const texts = (page: Page, id: string) => byTest(page, id).allTextContents().then((l) => l.map((t) => t.replace(/\s+/g, ' ').trim()))
const cardIds = (page: Page) => page.$$eval('[data-testid="library"] [data-testid="card"]', (cs) => cs.map((c) => c.getAttribute('data-id')))
const card = (page: Page, id: string) => page.locator(`[data-testid="library"] [data-testid="card"][data-id="${id}"]`)

async function waitIds(page: Page, ok: (ids: Array<string | null>) => boolean): Promise<Array<string | null>> {
  let last: Array<string | null> = []
  for (let i = 0; i < 150; i++) {
    last = await cardIds(page)
    if (ok(last)) return last
    await page.waitForTimeout(100)
  }
  throw new Error(`cards never matched: ${JSON.stringify(last)}`)
}

describe('library view', () => {
  it('shows days and sets, searches, hides and shows, deletes into the trash, exports at a platform size and hands a video on', async () => {
    const gateway = (running.gateway = await startGateway(['--task-ms', '600']))
    const name = await newAccount(gateway, 500)
    const { dataDir, downloadDir } = dataFolder(gateway)
    const paths = seedLibrary(dataDir, downloadDir, SEED)
    const dir = freshTemp('lumora-lib-')
    const exportDir = join(dir, '导出')
    mkdirSync(exportDir)
    const dialogs = join(dir, 'dialogs.jsonl')
    writeFileSync(dialogs, JSON.stringify({ paths: [exportDir] }) + '\n')
    const xdg = freshTemp('lumora-lib-xdg-')
    const app = (running.app = await startLumora({
      dataDir, gateway, env: { LUMORA_SCRIPTED_DIALOGS: dialogs, XDG_DATA_HOME: xdg }, args: ['--scripted-dialogs'],
    }))
    await requireMethods(app, ['LibraryQuery', 'LibraryIds', 'HideResults', 'ShowResult', 'DeleteFiles', 'ExportSized'])
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await signIn(page, app.url, name)
    await page.goto(`${app.origin}/#/library`)
    await waitVisible(page, 'library')

    // native order; the hidden row stays out; the deleted one is listed without its file
    expect(await waitIds(page, (ids) => ids.length === 7)).toEqual(['loc_9', 'loc_8', 'loc_7', 'loc_6', 'loc_4', 'loc_3', 'loc_2'])
    expect(await texts(page, 'lib-day')).toEqual(['2025年8月1日 5', '2025年7月31日 2'])
    const sets = await page.$$eval('[data-testid="lib-set"]', (hs) => hs.map((h) => [h.querySelector('b')?.textContent, h.querySelector('span')?.textContent]))
    expect(sets).toEqual([['淘宝天猫-0930', '3 张']])
    expect((await byTest(page, 'lib-count').textContent())!.trim()).toBe('7 个文件')
    await shot(page, 'library-days-and-sets')
    await byTest(page, 'theme-toggle').click()
    await shot(page, 'library-days-and-sets-light')
    await byTest(page, 'theme-toggle').click()

    // search over prompt and set; the kind tabs
    await byTest(page, 'lib-search').fill('橘猫')
    expect(await waitIds(page, (ids) => ids.length === 1)).toEqual(['loc_2'])
    await byTest(page, 'lib-search').fill('淘宝天猫')
    expect(await waitIds(page, (ids) => ids.length === 3)).toEqual(['loc_8', 'loc_7', 'loc_6'])
    await byTest(page, 'lib-search-clear').click()
    await page.locator('[data-testid="lib-kind"] button', { hasText: '视频' }).click()
    expect(await waitIds(page, (ids) => ids.length === 1)).toEqual(['loc_9'])
    await page.locator('[data-testid="lib-kind"] button', { hasText: '全部' }).click()
    await waitIds(page, (ids) => ids.length === 7)

    // hide one: gone from the list, its file untouched; 显示全部 brings it back to restore
    await byTest(page, 'delete-mode').click()
    await card(page, 'loc_3').locator('[data-testid="card-open"]').click()
    await waitText(page, 'sel-count', (t) => t.startsWith('已选 1 /'))
    await byTest(page, 'delete-go').click()
    await byTest(page, 'delete-hide').click()
    await waitText(page, 'toast-text', (t) => t.startsWith('已从列表移走 1 个'))
    await waitIds(page, (ids) => !ids.includes('loc_3'))
    expect(existsSync(paths.loc_3!)).toBe(true)
    await byTest(page, 'show-hidden').click()
    await waitIds(page, (ids) => ids.includes('loc_3') && ids.includes('loc_5'))
    await card(page, 'loc_5').locator('[data-testid="card-show"]').click()
    await byTest(page, 'show-hidden').click()
    expect(await waitIds(page, (ids) => ids.includes('loc_5') && !ids.includes('loc_3'))).toContain('loc_5')
    expect(existsSync(paths.loc_5!)).toBe(true)

    // delete one into the desktop's trash
    await byTest(page, 'delete-mode').click()
    await card(page, 'loc_2').locator('[data-testid="card-open"]').click()
    await byTest(page, 'delete-go').click()
    await byTest(page, 'delete-files').click()
    await waitText(page, 'toast-text', (t) => t === '已删除 1 个文件，放在回收站里')
    expect(existsSync(paths.loc_2!)).toBe(false)
    expect(readdirSync(join(xdg, 'Trash', 'files'))).toEqual(['loc_2.png'])

    // sized export of two pictures and the video: two JPEGs at 1080×1440, the video named
    await byTest(page, 'export-mode').click()
    for (const id of ['loc_8', 'loc_7', 'loc_9']) await card(page, id).locator('[data-testid="card-open"]').click()
    await waitText(page, 'sel-count', (t) => t.startsWith('已选 3 /'))
    await byTest(page, 'size-export').click()
    await page.locator('[data-testid="size-export-menu"] [data-key="xhs-feed"]').click()
    const toast = await waitText(page, 'toast-text', (t) => t.startsWith('已按') || t.startsWith('已导出'))
    expect(toast).toContain('导出 2 张')
    expect(toast).toContain('1 条视频没处理')
    const exported = filesUnder(exportDir)
    expect(exported).toHaveLength(2)
    for (const f of exported) {
      expect(f.endsWith('.jpg')).toBe(true)
      expect(execFileSync('identify', ['-format', '%wx%h', join(exportDir, f)]).toString()).toBe('1080x1440')
    }
    await waitVisible(page, 'export-mode') // the export ends the selection mode

    // 再来 on the video: the video view with four copies of it, nothing sent yet
    const since = (await simRequests(gateway)).at(-1)?.seq ?? 0
    await card(page, 'loc_9').hover()
    await waitVisible(page, 'card-more')
    await page.waitForTimeout(300) // the actions fade in
    await shot(page, 'library-card-actions')
    await card(page, 'loc_9').locator('[data-testid="card-more"]').click()
    await page.waitForURL(/#\/video$/)
    await waitVisible(page, 'generator')
    const copies = page.locator('[data-testid="generator"][data-kind="video"] [data-testid="copies"]')
    await expect.poll(() => copies.inputValue()).toBe('4')
    await expect.poll(() => page.locator('[data-testid="generator"][data-kind="video"] [data-testid="prompt"]').inputValue()).toBe('海浪拍打礁石的慢镜头')
    const later = await simRequests(gateway, since)
    expect(later.filter((r) => /\/v1\/(videos|images)/.test(r.path))).toEqual([])
  }, 180000)
})
