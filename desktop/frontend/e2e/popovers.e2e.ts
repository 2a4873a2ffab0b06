// Popovers and menus of the main screen at the two window sizes people use most: each one lies
// wholly inside the window and nothing covers its entries (the element at each corner and at
// each entry is the popover's own), also with the parameter rail scrolled to its foot. The
// rail shows an edge fade wherever it has more content.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { openBrowser, startGateway, startLumora, stopAfterEach } from './harness'
import { byTest, waitVisible } from './pages'
import { dataFolder, newAccount, openGenerator, setPrompt, waitCards } from './gen'

const running = stopAfterEach()

const LONG = [
  '一位身穿深蓝色风衣的年轻女性站在雨后的城市街头，霓虹灯的倒影铺满湿漉漉的路面，她回头望向镜头，神情平静',
  '镜头：85mm 定焦，浅景深，背景虚化成彩色光斑',
  '质感：胶片颗粒，色调偏冷，高光柔和不过曝',
].join('\n')

/** Problems with the open popover: outside the window, or covered at a corner or an entry. */
async function popoverProblems(page: Page, testid: string): Promise<string[]> {
  return page.evaluate((id) => {
    const pop = document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
    if (!pop) return [`${id} is not open`]
    const out: string[] = []
    const r = pop.getBoundingClientRect()
    const vw = document.documentElement.clientWidth
    const vh = document.documentElement.clientHeight
    if (r.left < 0 || r.top < 0 || r.right > vw || r.bottom > vh) {
      out.push(`${id} box ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)} leaves the ${vw}×${vh} window`)
    }
    const points: Array<[string, number, number]> = [
      ['top left', r.left + 3, r.top + 3],
      ['top right', r.right - 3, r.top + 3],
      ['bottom left', r.left + 3, r.bottom - 3],
      ['bottom right', r.right - 3, r.bottom - 3],
    ]
    // every entry that is scrolled into the popover's view
    for (const e of Array.from(pop.querySelectorAll<HTMLElement>('button, [role="option"], [role="menuitem"]'))) {
      const b = e.getBoundingClientRect()
      const y = b.top + b.height / 2
      if (y > r.top && y < r.bottom) points.push([`entry "${(e.textContent ?? '').trim().slice(0, 12)}"`, b.left + b.width / 2, y])
      for (const more of Array.from(e.querySelectorAll<HTMLElement>('small'))) {
        const m = more.getBoundingClientRect()
        const my = m.top + m.height / 2
        if (my > r.top && my < r.bottom) points.push([`"${(more.textContent ?? '').trim().slice(0, 12)}"`, m.left + m.width / 2, my])
      }
    }
    for (const [what, x, y] of points) {
      const hit = document.elementFromPoint(x, y)
      if (!hit || !pop.contains(hit)) out.push(`${id} ${what} at ${Math.round(x)},${Math.round(y)} is covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing (outside the window)'}`)
    }
    return out
  }, testid)
}

async function openAndCheck(page: Page, trigger: () => Promise<void>, testid: string, where: string, found: string[]) {
  await trigger()
  await waitVisible(page, testid)
  await page.waitForTimeout(100)
  for (const p of await popoverProblems(page, testid)) found.push(`${where}: ${p}`)
  await page.keyboard.press('Escape')
  expect(await byTest(page, testid).count()).toBe(0)
}

/** Scrolls the parameter rail to its top or its foot and reports the edge fades it shows. */
async function railFades(page: Page, to: 'top' | 'foot'): Promise<{ top: boolean; bottom: boolean; scrolls: boolean }> {
  await page.evaluate((t) => {
    const el = document.querySelector<HTMLElement>('[data-testid="rail-scroll"]')!
    el.scrollTop = t === 'top' ? 0 : el.scrollHeight
  }, to)
  await page.waitForTimeout(300)
  return page.evaluate(() => {
    const wrap = document.querySelector<HTMLElement>('[data-testid="rail-scroll-wrap"]')!
    const el = document.querySelector<HTMLElement>('[data-testid="rail-scroll"]')!
    return {
      top: getComputedStyle(wrap, '::before').opacity === '1',
      bottom: getComputedStyle(wrap, '::after').opacity === '1',
      scrolls: el.scrollHeight > el.clientHeight + 1,
    }
  })
}

describe('popovers of the main screen', () => {
  it('lie inside the window and uncovered at 1024×680 and 1280×800; the rail fades where it scrolls', async () => {
    const gateway = (running.gateway = await startGateway(['--task-ms', '400']))
    const name = await newAccount(gateway, 5000)
    const { dataDir } = dataFolder(gateway)
    const app = (running.app = await startLumora({ dataDir, gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await page.evaluate((h) => localStorage.setItem('promptHistory', JSON.stringify(h)), [LONG, '一只橘猫坐在窗台上', '第三条'])
    await openGenerator(page, app.origin, name)
    // one result, for the export menu
    await setPrompt(page, LONG)
    await byTest(page, 'generate').click()
    await waitCards(page, (s) => s[0] === 'done')

    const found: string[] = []
    for (const [width, height] of [
      [1024, 680],
      [1280, 800],
    ] as const) {
      await page.setViewportSize({ width, height })
      for (const at of ['top', 'foot'] as const) {
        const where = `${width}×${height}, rail at its ${at}`
        const fades = await railFades(page, at)
        expect(fades.scrolls, `${where}: the rail should need scrolling at this size`).toBe(true)
        expect(fades, where).toEqual({ top: at === 'foot', bottom: at === 'top', scrolls: true })

        await openAndCheck(page, () => byTest(page, 'prompt-history').click(), 'prompt-history-list', `${where}, history`, found)
        if (at === 'top') {
          await openAndCheck(page, () => byTest(page, 'model-menu').locator('.smenu-trigger').click(), 'select-menu-list', `${where}, model menu`, found)
        }
      }
      // the ratio menu, in the folded form of the ratio control
      await railFades(page, 'top')
      await byTest(page, 'ratio-toggle').click()
      await openAndCheck(page, () => byTest(page, 'ratio-menu').locator('.smenu-trigger').click(), 'select-menu-list', `${width}×${height}, ratio menu`, found)
      await byTest(page, 'ratio-toggle').click()

      await byTest(page, 'export-mode').click()
      await page.locator('[data-testid="card-open"]').first().click()
      await openAndCheck(page, () => byTest(page, 'size-export').click(), 'size-export-menu', `${width}×${height}, size-export menu`, found)
      await byTest(page, 'mode-cancel').click()
    }
    // the history's long entry shows its first line and the count of the others
    await byTest(page, 'prompt-history').click()
    const first = byTest(page, 'prompt-history-list').locator('button').first()
    expect(((await first.locator('small').textContent()) ?? '').trim()).toBe('+2 行')
    expect(found).toEqual([])
  }, 120000)
})
