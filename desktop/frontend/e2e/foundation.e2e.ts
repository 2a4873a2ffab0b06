import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  cleanupTemps, haveGateway, openBrowser, shot, startGateway, startLumora,
  type Browser, type Gateway, type Lumora,
} from './harness'
import { byTest, freshUserName, register, waitText, waitVisible } from './pages'

let gateway: Gateway | undefined
let app: Lumora
let browser: Browser

afterEach(async () => {
  await browser?.close()
  await app?.stop()
  await gateway?.stop()
  gateway = undefined
})

afterAll(cleanupTemps)

describe('page and program, end to end', () => {
  beforeEach(async () => {
    app = await startLumora()
    browser = await openBrowser()
  })

  it('opens on the printed URL and shows the version the program answers', async () => {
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
})

describe.skipIf(!haveGateway())('settings through the page, with the gateway simulator', () => {
  beforeEach(async () => {
    gateway = await startGateway()
    app = await startLumora({ gateway })
    browser = await openBrowser()
  })

  it('saves a changed concurrency and keeps it across a reload', async () => {
    const { page } = browser
    await page.goto(app.url)
    await register(page, freshUserName(), 'secret123')
    await page.goto(app.origin + '/#/settings')
    const field = byTest(page, 'concurrency')
    await waitVisible(page, 'concurrency')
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
    expect(browser.errors).toEqual([])
  })
})
