// The recharge panel, the beginner's guide and the settings view against the real program and
// the gateway simulator: codes redeemed at the gateway, the history paged, the guide at the
// first sign-in, and settings that reach config.json.
import { readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { freshTemp, openBrowser, shot, startGateway, startLumora, stopAfterEach, type Lumora } from './harness'
import { byTest, freshUserName, register, signIn, waitText, waitVisible } from './pages'
import { dataFolder, newAccount, simControl } from './gen'

const running = stopAfterEach()

/** The texts of the history rows as "label time amount" (the time left out). */
async function historyRows(page: Page): Promise<string[]> {
  return page.$$eval('[data-testid="history-row"]', (rows) =>
    rows.map((r) => {
      const s = Array.from(r.querySelectorAll('span')).map((x) => (x.textContent ?? '').trim())
      return `${s[0]} ${s[2]}`
    }),
  )
}

/** How many entries the gateway holds for the signed-in account, asked through the program. */
async function creditLogCount(app: Lumora): Promise<number> {
  return ((await app.call('CreditLogs', 1, 1)) as { total: number }).total
}

async function openPanel(page: Page): Promise<void> {
  await byTest(page, 'recharge-chip').click()
  await waitVisible(page, 'recharge-panel')
  await page.locator('[data-testid="history-list"], [data-testid="history-empty"], [data-testid="history-error"]').first().waitFor()
}

/** Polls config.json until a test on it passes; returns the last record read. */
async function waitConfig(app: Lumora, ok: (c: Record<string, unknown>) => boolean, timeout = 10000): Promise<Record<string, unknown>> {
  const end = Date.now() + timeout
  let last: Record<string, unknown> = {}
  while (Date.now() < end) {
    try {
      last = JSON.parse(readFileSync(join(app.dataDir, 'config.json'), 'utf8')) as Record<string, unknown>
      if (ok(last)) return last
    } catch {
      /* read again */
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`config.json never matched; last ${JSON.stringify(last)}`)
}

const pressed = (page: Page, id: string) =>
  page.$$eval(`[data-testid="${id}"] button`, (bs) => bs.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent!.trim()))

describe('recharge panel', () => {
  it('redeems a code, pages the history, opens the shop only with an address, closes on Escape, shows a failed load inline', async () => {
    const gateway = (running.gateway = await startGateway())
    const name = await newAccount(gateway, 500)
    const { dataDir } = dataFolder(gateway)
    const app = (running.app = await startLumora({ dataDir, gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await signIn(page, app.url, name)

    // the simulator's site names a shop: the button shows
    await openPanel(page)
    await waitVisible(page, 'recharge-shop')
    expect(await byTest(page, 'recharge-balance').textContent()).toBe('余额 500')
    expect(await historyRows(page)).toEqual(['测试账号初始积分 +500'])
    expect(await byTest(page, 'redeem-submit').isDisabled()).toBe(true)
    await byTest(page, 'redeem-code').press('Enter')
    expect(await waitText(page, 'toast-text', (t) => t !== '')).toBe('请先填兑换码')
    await shot(page, 'recharge-panel')

    await byTest(page, 'redeem-code').fill('  LUMORA-DEMO-100 ')
    await byTest(page, 'redeem-submit').click()
    await waitText(page, 'toast-text', (t) => t === '兑换成功，+100 积分')
    await waitText(page, 'balance', (t) => t === '600')
    expect(await byTest(page, 'recharge-balance').textContent()).toBe('余额 600')
    expect(await byTest(page, 'redeem-code').inputValue()).toBe('')
    await waitVisible(page, 'history-list')
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 2)
    expect(await historyRows(page)).toEqual(['兑换码 +100', '测试账号初始积分 +500'])
    await shot(page, 'recharge-redeemed')

    // the same code again: the gateway's refusal, unchanged
    await byTest(page, 'redeem-code').fill('LUMORA-DEMO-100')
    await byTest(page, 'redeem-submit').click()
    await waitText(page, 'toast-text', (t) => t === '兑换码已被使用')

    // up to 11 entries at the gateway (codes redeemed through the program), then 刷新
    for (let i = (await creditLogCount(app)) + 1; i <= 11; i++) {
      await simControl(gateway, '/__sim/redeem-codes', { code: `E2E-${i}`, amount: i })
      await app.call('RedeemCDK', `E2E-${i}`)
    }
    expect(await creditLogCount(app)).toBe(11)
    await byTest(page, 'history-refresh').click()
    await waitText(page, 'pager-count', (t) => t === '1 / 3')
    expect(await historyRows(page)).toEqual(['兑换码 +11', '兑换码 +10', '兑换码 +9', '兑换码 +8', '兑换码 +7'])
    expect(await byTest(page, 'pager-prev').isDisabled()).toBe(true)
    await byTest(page, 'pager-next').click()
    await byTest(page, 'pager-next').click()
    await waitText(page, 'pager-count', (t) => t === '3 / 3')
    expect(await historyRows(page)).toEqual(['测试账号初始积分 +500'])
    expect(await byTest(page, 'pager-next').isDisabled()).toBe(true)
    await shot(page, 'recharge-history-last-page')

    // a click inside keeps it; Escape closes it
    await page.locator('#rc-history-title').click()
    await byTest(page, 'recharge-balance').click()
    expect(await byTest(page, 'recharge-panel').count()).toBe(1)
    await page.keyboard.press('Escape')
    expect(await byTest(page, 'recharge-panel').count()).toBe(0)
    expect(await byTest(page, 'frame').count()).toBe(1)

    // a click beside the panel closes it too
    await openPanel(page)
    await page.mouse.click(20, 840)
    expect(await byTest(page, 'recharge-panel').count()).toBe(0)

    // no shop address: no button; a failed load shows in place of the list
    await gateway.setFaults({ shop_url: '', override: { '/admin/api/credit-logs': { status: 503, body: { detail: '记录服务正在维护' } } } })
    await openPanel(page)
    expect(await waitText(page, 'history-error', (t) => t !== '')).toBe('记录服务正在维护')
    expect(await byTest(page, 'history-list').count()).toBe(0)
    expect(await byTest(page, 'recharge-shop').count()).toBe(0)
    await shot(page, 'recharge-failed-load')
    await page.evaluate(() => document.documentElement.classList.remove('dark'))
    await shot(page, 'recharge-failed-load-light')
    expect(browser.errors).toEqual([])
  }, 120000)
})

describe('guide', () => {
  it('opens at the first sign-in, walks its chapters, and 开始使用 stores lumora.guideSeen', async () => {
    const gateway = (running.gateway = await startGateway())
    const app = (running.app = await startLumora({ gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await register(page, freshUserName(), 'secret123')
    await waitVisible(page, 'guide-dialog')
    expect(await byTest(page, 'guide-count').textContent()).toBe('1 / 7')
    expect((await byTest(page, 'guide-chapter').allTextContents()).map((t) => t.trim())).toEqual([
      '三步出第一张图', '生图', '套图', '视频', '素材', '积分', '还有几件小事',
    ])
    await shot(page, 'guide-first')
    const titles: string[] = [(await byTest(page, 'guide-title').textContent())!]
    for (let i = 2; i <= 7; i++) {
      await byTest(page, 'guide-next').click()
      await waitText(page, 'guide-count', (t) => t === `${i} / 7`)
      titles.push((await byTest(page, 'guide-title').textContent())!)
    }
    expect(titles).toEqual([
      '三步出第一张图', '生图：把一张变成一批', '套图：一个商品，一次出一整套', '视频：慢，也贵，先出短的',
      '素材：出过的东西都在这', '积分：怎么来，怎么花', '还有几件小事',
    ])
    expect((await byTest(page, 'guide-tip').allTextContents()).at(-1)).toContain('support@lumora.app')
    await shot(page, 'guide-last')
    await page.evaluate(() => document.documentElement.classList.remove('dark'))
    await shot(page, 'guide-last-light')
    await page.evaluate(() => document.documentElement.classList.add('dark'))
    expect(await page.evaluate(() => localStorage.getItem('lumora.guideSeen'))).toBeNull()
    expect(await byTest(page, 'guide-next').textContent()).toBe('开始使用')
    await byTest(page, 'guide-next').click()
    expect(await byTest(page, 'guide-dialog').count()).toBe(0)
    expect(await page.evaluate(() => localStorage.getItem('lumora.guideSeen'))).toBe('1')

    // not again at the next start; the chip still opens it at its first chapter
    await page.reload()
    await waitVisible(page, 'frame')
    await browser.bridgeSettled()
    expect(await byTest(page, 'guide-dialog').count()).toBe(0)
    await byTest(page, 'guide-chip').click()
    await waitText(page, 'guide-count', (t) => t === '1 / 7')
    await page.mouse.click(20, 840)
    expect(await byTest(page, 'guide-dialog').count()).toBe(0)
    expect(browser.errors).toEqual([])
  }, 60000)
})

describe('settings view', () => {
  it('clamps typed numbers, lights only equal choices, saves each to config.json, the theme in one save', async () => {
    const gateway = (running.gateway = await startGateway())
    const app = (running.app = await startLumora({ gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await page.evaluate(() => localStorage.setItem('lumora.guideSeen', '1'))
    await register(page, freshUserName(), 'secret123')
    await page.goto(app.origin + '/#/settings')
    await waitVisible(page, 'concurrency')
    await waitText(page, 'settings-version', (t) => t !== '')

    const concurrency = byTest(page, 'concurrency')
    await concurrency.fill('0')
    await concurrency.blur()
    expect(await concurrency.inputValue()).toBe('10')
    expect(await pressed(page, 'concurrency-choices')).toEqual(['10'])
    // 10 is the default: set another value first so the file shows the change
    await byTest(page, 'concurrency-choices').locator('button', { hasText: '5' }).click()
    await waitConfig(app, (c) => c.concurrency === 5)
    await concurrency.fill('0')
    await concurrency.press('Enter')
    await waitConfig(app, (c) => c.concurrency === 10)

    await concurrency.fill('75')
    await concurrency.blur()
    expect(await concurrency.inputValue()).toBe('50')
    await waitConfig(app, (c) => c.concurrency === 50)
    expect(await pressed(page, 'concurrency-choices')).toEqual([])
    await byTest(page, 'concurrency-choices').locator('button', { hasText: '20' }).click()
    expect(await pressed(page, 'concurrency-choices')).toEqual(['20'])
    expect(await concurrency.inputValue()).toBe('20')
    await waitConfig(app, (c) => c.concurrency === 20)

    const pageSize = byTest(page, 'page-size')
    await pageSize.fill('9')
    await pageSize.press('Enter')
    expect(await pageSize.inputValue()).toBe('10')
    await waitConfig(app, (c) => c.pageSize === 10)
    expect(await pressed(page, 'page-size-choices')).toEqual([])

    // the theme: the whole page at once, and one save carrying it
    await browser.bridgeSettled()
    const saves: string[] = []
    page.on('request', (req) => {
      if (req.method() === 'POST' && new URL(req.url()).pathname === '/bridge/SaveSettings') saves.push(req.postData() ?? '')
    })
    await byTest(page, 'theme-choices').locator('button', { hasText: '浅色' }).click()
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false)
    await waitConfig(app, (c) => c.theme === 'light')
    await page.waitForTimeout(500)
    await browser.bridgeSettled()
    expect(saves.length).toBe(1)
    expect(JSON.parse(saves[0]!)).toEqual([expect.objectContaining({ theme: 'light', concurrency: 20, pageSize: 10 })])
    await shot(page, 'settings-clamped-light')
    expect(browser.errors).toEqual([])
  }, 90000)

  it('更改 takes the folder from the dialog into config.json; a cancelled dialog changes nothing', async () => {
    const gateway = (running.gateway = await startGateway())
    const { dataDir, downloadDir } = dataFolder(gateway)
    const picked = freshTemp('lumora-e2e-picked-')
    const dialogs = join(freshTemp('lumora-e2e-dialogs-'), 'dialogs.jsonl')
    writeFileSync(dialogs, JSON.stringify({ paths: [picked] }) + '\n' + JSON.stringify({ cancel: true }) + '\n')
    const app = (running.app = await startLumora({
      dataDir, gateway, env: { LUMORA_SCRIPTED_DIALOGS: dialogs }, args: ['--scripted-dialogs'],
    }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await page.evaluate(() => localStorage.setItem('lumora.guideSeen', '1'))
    await register(page, freshUserName(), 'secret123')
    await page.goto(app.origin + '/#/settings')
    await waitText(page, 'download-dir', (t) => t === downloadDir)

    await byTest(page, 'download-dir-change').click()
    await waitText(page, 'toast-text', (t) => t === '已更改保存位置')
    await waitText(page, 'download-dir', (t) => t === picked)
    await waitConfig(app, (c) => c.downloadDir === picked)
    await browser.bridgeSettled()
    await shot(page, 'settings-download-dir-changed')

    const before = readFileSync(join(dataDir, 'config.json'), 'utf8')
    const saves: string[] = []
    page.on('request', (req) => {
      if (req.method() === 'POST' && new URL(req.url()).pathname === '/bridge/SaveSettings') saves.push(req.url())
    })
    await byTest(page, 'toast').waitFor({ state: 'detached', timeout: 10000 })
    await byTest(page, 'download-dir-change').click()
    // the dialog was asked for (its request is logged) and answered "cancelled"
    const asked = async () => readFileSync(dialogs + '.requests', 'utf8').trim().split('\n').length
    const end = Date.now() + 10000
    while ((await asked()) < 2 && Date.now() < end) await page.waitForTimeout(100)
    expect(await asked()).toBe(2)
    await browser.bridgeSettled()
    await page.waitForTimeout(300)
    expect(await byTest(page, 'download-dir').textContent()).toBe(picked)
    expect(await byTest(page, 'toast').count()).toBe(0)
    expect(saves).toEqual([])
    expect(readFileSync(join(dataDir, 'config.json'), 'utf8')).toBe(before)
    expect(browser.errors).toEqual([])
  }, 60000)
})
