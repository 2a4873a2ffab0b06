import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest'
import { cleanupTemps, openBrowser, shot, startLumora, type Browser, type Lumora } from './harness'

let app: Lumora
let browser: Browser

beforeEach(async () => {
  app = await startLumora()
  browser = await openBrowser()
})

afterEach(async () => {
  await browser?.close()
  await app?.stop()
})

afterAll(cleanupTemps)

describe('page and program, end to end', () => {
  it('shows the version and keeps a saved concurrency across a reload', async () => {
    const { page } = browser
    await page.goto(app.url)
    // The token link sets the cookie and sends the browser on to the bare origin.
    expect(page.url()).not.toContain('token=')

    const version = page.getByTestId('app-version')
    await expect.poll(() => version.textContent()).toMatch(/^v?\d+\.\d+\.\d+$/)

    const field = page.getByTestId('concurrency')
    await expect.poll(() => field.inputValue()).toBe('10')
    await field.fill('23')
    await page.getByTestId('save-settings').click()
    await expect.poll(() => page.getByTestId('settings-message').textContent()).toBe('已保存')
    await shot(page, 'foundation-saved')

    await page.reload()
    await expect.poll(() => page.getByTestId('concurrency').inputValue()).toBe('23')
    expect(await app.call('GetSettings')).toMatchObject({ concurrency: 23 })
    expect(browser.errors).toEqual([])
  })
})
