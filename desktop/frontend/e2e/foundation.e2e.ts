// The program and its page, end to end: both transports of the bridge, the embedded files,
// and a setting saved through the page.
import { describe, expect, it } from 'vitest'
import { openBrowser, shot, startGateway, startLumora, stopAfterEach } from './harness'
import { byTest, freshUserName, register, skipGuide, waitText, waitVisible } from './pages'

const running = stopAfterEach()

describe('page and program', () => {
  it('opens on the printed URL and shows the version the program answers', async () => {
    const app = (running.app = await startLumora())
    const browser = (running.browser = await openBrowser())
    const { page } = browser
    await page.goto(app.url)
    // The token link sets the cookie and sends the browser on to the bare origin.
    expect(page.url().startsWith(app.origin + '/')).toBe(true)
    expect(page.url()).not.toContain('token=')
    const version = await waitText(page, 'app-version', (t) => t !== '')
    expect(version).toBe(await app.call('AppVersion'))
    expect(version).toMatch(/^\d+\.\d+\.\d+$/)
    expect(await page.evaluate(() => document.documentElement.className)).toContain('dark')
    await shot(page, 'foundation-login')
    expect(browser.errors).toEqual([])
  })

  it('serves one index.html, one script and one style sheet, the bridge first and no inline script', async () => {
    const app = (running.app = await startLumora())
    const get = (path: string) => fetch(app.origin + path, { headers: { authorization: `Bearer ${app.token}` } })
    const res = await get('/')
    expect(res.status).toBe(200)
    const html = await res.text()
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)].map((m) => ({
      src: /src="([^"]+)"/.exec(m[1]!)?.[1],
      body: m[2]!.trim(),
    }))
    expect(scripts.map((s) => s.src)).toEqual(['/bridge.js', expect.stringMatching(/^\/assets\/[^/]+\.js$/)])
    expect(scripts.map((s) => s.body)).toEqual(['', ''])
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]!)
    expect(sheets).toEqual([expect.stringMatching(/^\/assets\/[^/]+\.css$/)])
    expect(html).toContain("default-src 'self'")
    expect(html).not.toContain('modulepreload')
    for (const path of [scripts[1]!.src!, sheets[0]!]) expect((await get(path)).status).toBe(200)
  })
})

describe('settings through the page, with the gateway simulator', () => {
  it('saves a changed concurrency and keeps it across a reload', async () => {
    const gateway = (running.gateway = await startGateway())
    const app = (running.app = await startLumora({ gateway }))
    const browser = (running.browser = await openBrowser())
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), 'secret123')
    await page.goto(app.origin + '/#/settings')
    await waitVisible(page, 'concurrency')
    const field = byTest(page, 'concurrency')
    expect(await field.inputValue()).toBe('10')
    await waitText(page, 'settings-version', (t) => /^\d+\.\d+\.\d+$/.test(t))
    await field.fill('23')
    await field.press('Enter')
    await waitText(page, 'settings-status', (t) => t === '已保存')
    await shot(page, 'foundation-settings-saved')

    await page.reload()
    await waitVisible(page, 'concurrency')
    await waitText(page, 'concurrency-note', (t) => t.includes('23'))
    expect(await byTest(page, 'concurrency').inputValue()).toBe('23')
    expect(await app.call('GetSettings')).toMatchObject({ concurrency: 23 })
  })

  // Every call the page makes must reach a method the program has: the page copes quietly with
  // a 404, so only this check shows a method the program lacks.
  it('the program offers every bound method the page calls at start-up and in each view', async () => {
    const gateway = (running.gateway = await startGateway())
    const app = (running.app = await startLumora({ gateway }))
    const browser = (running.browser = await openBrowser())
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), 'secret123')
    for (const kind of ['image', 'video']) {
      await page.goto(`${app.origin}/#/${kind}`)
      await page.locator(`[data-testid="generator"][data-kind="${kind}"] [data-testid="model-menu"] .smenu-label`).first().waitFor()
    }
    await page.goto(app.origin + '/#/templates')
    await page.locator('[data-testid="templates"] [data-testid="tpl-model"] .smenu-label').first().waitFor()
    await page.goto(app.origin + '/#/library')
    await page.locator('[data-testid="lib-empty"], [data-testid="gallery"]').first().waitFor()
    await page.goto(app.origin + '/#/settings')
    await waitText(page, 'settings-version', (t) => /^\d+\.\d+\.\d+$/.test(t))
    await byTest(page, 'update-check').click()
    await waitText(page, 'update-line', (t) => t === '已经是最新版本')
    // the recharge panel: shop address, history, a redeem; then the guide from its chip
    await byTest(page, 'recharge-chip').click()
    await page.locator('[data-testid="history-list"], [data-testid="history-empty"]').first().waitFor()
    await byTest(page, 'redeem-code').fill('NO-SUCH-CODE')
    await byTest(page, 'redeem-submit').click()
    await waitText(page, 'toast-text', (t) => t === '兑换码不存在')
    await page.keyboard.press('Escape')
    await byTest(page, 'guide-chip').click()
    await waitVisible(page, 'guide-dialog')
    await byTest(page, 'guide-close').click()
    await page.reload()
    await waitVisible(page, 'frame')
    await browser.bridgeSettled()
    expect(browser.missing).toEqual([])
  })
})
