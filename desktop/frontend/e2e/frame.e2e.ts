// The frame, sign-in and registration against the real program and the gateway simulator.
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  cleanupTemps, freshTemp, openBrowser, shot, startGateway, startLumora, stopAll,
  type Browser, type Gateway, type Lumora,
} from './harness'
import { byTest, freshUserName, login, register, skipGuide, waitText, waitVisible } from './pages'

let gateway: Gateway
let app: Lumora
let browser: Browser

const PASSWORD = 'secret123'

describe('frame and sign-in', () => {
  beforeEach(async () => {
    gateway = await startGateway()
    app = await startLumora({ gateway })
    browser = await openBrowser()
  })

  afterEach(() => stopAll(browser?.close, app?.stop, gateway?.stop))

  afterAll(cleanupTemps)

  it('first start shows the login view; registration signs in and shows the credits', async () => {
    const { page } = browser
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    expect(await byTest(page, 'frame').count()).toBe(0)
    await shot(page, 'login')

    const name = freshUserName()
    await register(page, name, PASSWORD)
    const balance = await app.call('Balance')
    expect(typeof balance).toBe('number')
    await waitText(page, 'balance', (t) => t === (balance as number).toLocaleString('en-US', { maximumFractionDigits: 2 }))
    expect(await byTest(page, 'avatar').textContent()).toBe(name[0]!.toUpperCase())
    await waitText(page, 'route-title', (t) => t === '生图')
    await shot(page, 'frame')

    // A reload finds the session again through Restore.
    await page.reload()
    await waitVisible(page, 'frame')
    expect(await byTest(page, 'login-card').count()).toBe(0)
    expect(browser.errors).toEqual([])
  })

  it('a wrong password shows the gateway text and clears the password field', async () => {
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    const name = freshUserName()
    await register(page, name, PASSWORD)
    await byTest(page, 'avatar').click()
    await waitVisible(page, 'login-card')

    await login(page, name, 'not-the-password')
    // The gateway's own words, passed on unchanged.
    expect(await waitText(page, 'login-error', (t) => t !== '')).toBe('账号或密码错误')
    expect(await byTest(page, 'login-password').inputValue()).toBe('')
    expect(await byTest(page, 'login-account').inputValue()).toBe(name)
    await shot(page, 'login-wrong-password')

    await login(page, name, PASSWORD)
    await waitVisible(page, 'frame')
  })

  it('a gateway error text with markup in it is shown as literal text', async () => {
    const { page } = browser
    const hostile = '账号已停用 <img src=x onerror="window.__pwned=1"><b>粗</b>'
    await gateway.setFaults({
      override: { 'POST /admin/api/auth/login': { status: 403, body: { detail: hostile }, times: 1 } },
    })
    await page.goto(app.url)
    await login(page, 'demo', 'demo1234')
    expect(await waitText(page, 'login-error', (t) => t !== '')).toBe(hostile)
    const error = byTest(page, 'login-error')
    expect(await error.locator('img, b').count()).toBe(0)
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined()
    await shot(page, 'login-literal-error')
    // The override was for one request: the next attempt signs in.
    await login(page, 'demo', 'demo1234')
    await waitVisible(page, 'frame')
  })

  it('check-in shows the award and the streak', async () => {
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), PASSWORD)
    const chip = byTest(page, 'checkin-chip')
    await waitText(page, 'checkin-chip', (t) => t === '签到领积分')
    await chip.click()
    const toast = await waitText(page, 'toast-text', (t) => t.startsWith('签到成功') || t.startsWith('今天已经签到'))
    expect(toast).toMatch(/^签到成功，\+\d+(\.\d+)? 积分$/)
    await waitText(page, 'checkin-chip', (t) => t === '已签到')
    expect(await chip.isDisabled()).toBe(true)
    expect(await chip.getAttribute('title')).toMatch(/^今天已签到( · 连续 \d+ 天)?$/)
    const balance = (await app.call('Balance')) as number
    await waitText(page, 'balance', (t) => t === balance.toLocaleString('en-US', { maximumFractionDigits: 2 }))
    await shot(page, 'checkin')
  })

  it('sign-out returns to the login view and removes the stored queue', async () => {
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), PASSWORD)
    await page.evaluate(() => localStorage.setItem('lmr.queue.v1', JSON.stringify({ tasks: [], batches: {} })))
    await byTest(page, 'avatar').click()
    await waitVisible(page, 'login-card')
    await waitText(page, 'toast-text', (t) => t === '已退出登录')
    expect(await page.evaluate(() => localStorage.getItem('lmr.queue.v1'))).toBeNull()
    // The program forgot the session too: a reload stays on the login view.
    await page.reload()
    await waitVisible(page, 'login-card')
  })

  it('a user outside the allow-list who asks for #/drama lands on #/image', async () => {
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), PASSWORD)
    await page.goto(app.origin + '/#/drama')
    await waitText(page, 'route-title', (t) => t === '生图')
    expect(new URL(page.url()).hash).toBe('#/image')
    expect(await byTest(page, 'nav-drama-locked').getAttribute('title')).toBe('短剧功能抓紧开发中，敬请期待')
  })

  it('theme and accent survive a restart of the program', async () => {
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), PASSWORD)
    await page.goto(app.origin + '/#/settings')
    await waitVisible(page, 'theme-choices')
    await byTest(page, 'theme-choices').locator('button', { hasText: '浅色' }).click()
    await byTest(page, 'accent-swatches').locator('button[aria-label="紫"]').click()
    await waitText(page, 'settings-status', (t) => t === '已保存')
    const saved = async () => (await app.call('GetSettings')) as { theme: string; accent: string }
    const until = Date.now() + 10000
    while (Date.now() < until && (await saved()).accent !== 'violet') await page.waitForTimeout(100)
    expect(await saved()).toMatchObject({ theme: 'light', accent: 'violet' })
    expect(await page.evaluate(() => document.documentElement.className)).not.toContain('dark')
    await shot(page, 'settings-light-violet')

    // Same data folder, fresh browser profile: only the program's configuration carries them.
    await browser.close()
    await app.stop()
    app = await startLumora({ dataDir: app.dataDir, port: null })
    browser = await openBrowser(freshTemp('lumora-e2e-profile-'))
    const again = browser.page
    await again.goto(app.url)
    await waitVisible(again, 'frame')
    const root = async () => again.evaluate(() => [document.documentElement.classList.contains('dark'), document.documentElement.dataset.accent])
    const end = Date.now() + 10000
    while (Date.now() < end && JSON.stringify(await root()) !== JSON.stringify([false, 'violet'])) await again.waitForTimeout(100)
    expect(await root()).toEqual([false, 'violet'])
    await shot(again, 'restart-light-violet')
  })
})
