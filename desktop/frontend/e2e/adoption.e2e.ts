// A fresh copy offered an earlier copy's records: the offer over the login view, declining
// (remembered across a reload), and taking them over, which restarts into a successor.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import { cleanupTemps, freshTemp, openBrowser, shot, startGateway, startLumora, stopAll, type Browser, type Gateway, type Lumora } from './harness'
import { byTest, waitText, waitVisible } from './pages'

let gateway: Gateway | undefined
let earlier: Lumora | undefined
let fresh: Lumora | undefined
let browser: Browser | undefined

function libraryOf(rows: number): string {
  return JSON.stringify(
    Array.from({ length: rows }, (_, i) => ({
      id: `loc_${i}`, ts: 1754000000000 + i, kind: 'image', model: 'nano-banana-2', prompt: `第 ${i} 张`,
      ratio: '1:1', resolution: '1K', duration: '', path: `/nowhere/${i}.png`,
    })),
  )
}

async function until(ok: () => boolean, what: string, ms = 10000): Promise<void> {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    if (ok()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`timed out waiting for ${what}`)
}

function readText(path: string): string {
  try {
    return readFileSync(path, 'utf8')
  } catch {
    return ''
  }
}

describe('adoption of an earlier copy', () => {
  afterEach(() => stopAll(browser?.close, fresh?.stop, earlier?.stop, gateway?.stop))
  afterAll(cleanupTemps)

  it('offers the earlier folder; declining survives a reload; taking it over restarts with its records', async () => {
    gateway = await startGateway()
    // The earlier copy: 25 records and settings of its own; its start records its folder.
    const oldDir = freshTemp('lumora-e2e-old-')
    writeFileSync(join(oldDir, 'library.json'), libraryOf(25))
    mkdirSync(join(oldDir, 'thumbs'))
    writeFileSync(join(oldDir, 'thumbs', 'a.jpg'), 'thumb')
    earlier = await startLumora({ gateway, dataDir: oldDir })
    const settings = (await earlier.call('GetSettings')) as Record<string, unknown>
    await earlier.call('SaveSettings', { ...settings, concurrency: 23 })
    const pointer = join(earlier.home, '.config', 'lumora', 'lastdir.txt')
    await until(() => readText(pointer) === oldDir, 'the pointer to the earlier folder')
    await earlier.stop()

    // A fresh copy for the same user, in a folder of its own.
    fresh = await startLumora({ home: earlier.home })
    browser = await openBrowser()
    const { page } = browser
    await page.goto(fresh.url)
    await waitVisible(page, 'adopt-dialog')
    await waitVisible(page, 'login-card') // the offer stands over the login view
    expect(await byTest(page, 'adopt-dir').textContent()).toBe(oldDir)
    expect(await byTest(page, 'adopt-works').textContent()).toBe('25 条历史记录')
    await shot(page, 'adopt-offer')

    await byTest(page, 'adopt-decline').click()
    await until(() => readText(pointer) === fresh!.dataDir, 'the pointer to the fresh folder')
    expect(await byTest(page, 'adopt-dialog').count()).toBe(0)
    await page.reload()
    await waitVisible(page, 'login-card')
    await page.waitForTimeout(500) // the offer would come with the start-up calls
    expect(await byTest(page, 'adopt-dialog').count()).toBe(0)

    // Pointed at the earlier folder again, the next load offers it; taking it over restarts.
    writeFileSync(pointer, oldDir)
    await page.reload()
    await waitVisible(page, 'adopt-dialog')
    await byTest(page, 'adopt-accept').click()
    await waitText(page, 'adopt-accept', (t) => t === '正在接过来…')
    await shot(page, 'adopt-busy')
    const next = await fresh.waitLine((l) => /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(l) && l !== fresh!.url)
    expect(await fresh.waitLine((l) => l === next)).toBe(next)

    // The successor runs on the fresh folder with the earlier records.
    const m = /^(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/.exec(next)!
    const ask = async (method: string, ...args: unknown[]) => {
      const res = await fetch(`${m[1]}/bridge/${method}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${m[2]}`, 'content-type': 'application/json' },
        body: JSON.stringify(args),
      })
      return ((await res.json()) as { result?: unknown }).result
    }
    expect(((await ask('GetSettings')) as { concurrency: number }).concurrency).toBe(23)
    expect(await ask('PreviousInstall')).toBeNull()
    expect(JSON.parse(readFileSync(join(fresh.dataDir, 'library.json'), 'utf8'))).toHaveLength(25)
    expect(readText(join(fresh.dataDir, 'thumbs', 'a.jpg'))).toBe('thumb')
    await page.goto(next)
    await waitVisible(page, 'login-card')
    await page.waitForTimeout(500)
    expect(await byTest(page, 'adopt-dialog').count()).toBe(0)
    expect(browser.errors).toEqual([])
  })
})
