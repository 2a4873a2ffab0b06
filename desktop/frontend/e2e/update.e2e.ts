// The update offered at start, over the login view: its notes, skipping a version, a newer
// one offered again, and a slow download that breaks off (progress, then the warning).
import { randomBytes } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import {
  cleanupTemps, freshTemp, openBrowser, shot, startGateway, startLumora, stopAll,
  type Browser, type Gateway, type Lumora,
} from './harness'
import { byTest, freshUserName, register, skipGuide, waitText, waitVisible } from './pages'

let gateway: Gateway
let app: Lumora
let browser: Browser

describe('update dialog', () => {
  afterEach(() => stopAll(browser?.close, app?.stop, gateway?.stop))
  afterAll(cleanupTemps)

  it('offers 1.7.0 over the login view; skipped stays skipped, 1.7.1 is offered again', async () => {
    gateway = await startGateway(['--update-version', '1.7.0'])
    await gateway.setFaults({ update_manifest: { notes: '修复若干问题；提升下载速度' } })
    app = await startLumora({ gateway })
    browser = await openBrowser()
    const { page } = browser
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await waitVisible(page, 'update-dialog')
    expect(await byTest(page, 'update-latest').textContent()).toBe('1.7.0')
    expect(await byTest(page, 'update-notes').locator('li').allTextContents()).toEqual(['修复若干问题', '提升下载速度'])
    await shot(page, 'update-dialog')

    await byTest(page, 'update-later').click()
    expect(await byTest(page, 'update-dialog').count()).toBe(0)
    await page.reload()
    await waitVisible(page, 'login-card')
    // The start-up check has answered once the version shows; give the dialog its moment.
    await page.waitForTimeout(1500)
    expect(await byTest(page, 'update-dialog').count()).toBe(0)

    await gateway.setFaults({ update_manifest: { version: '1.7.1', notes: '' } })
    await page.reload()
    await waitVisible(page, 'update-dialog')
    expect(await byTest(page, 'update-latest').textContent()).toBe('1.7.1')
    expect(await byTest(page, 'update-notes').count()).toBe(0)
    expect(browser.errors).toEqual([])
  })

  it('settings: latest, then a found update with its first note, also when skipped', async () => {
    gateway = await startGateway()
    app = await startLumora({ gateway })
    browser = await openBrowser()
    const { page } = browser
    await page.goto(app.url)
    await skipGuide(page)
    await register(page, freshUserName(), 'secret123')
    await page.goto(app.origin + '/#/settings')
    await byTest(page, 'update-check').click()
    await waitText(page, 'update-line', (t) => t === '已经是最新版本')

    await gateway.setFaults({ update_manifest: { version: '1.7.0', notes: '- 一\n二\n三' } })
    await page.reload()
    await waitVisible(page, 'update-dialog')
    await byTest(page, 'update-later').click()
    await byTest(page, 'update-check').click()
    await waitText(page, 'update-line', (t) => t === '发现新版本 1.7.0：一…')
    expect(await byTest(page, 'update-apply').textContent()).toBe('立即更新并重启')
    await shot(page, 'settings-update-found')
    await page.evaluate(() => document.documentElement.classList.remove('dark'))
    await shot(page, 'settings-update-found-light')
    expect(browser.errors).toEqual([])
  })

  it('a slow download that breaks off shows a percentage, then the warning, and closes', async () => {
    const file = join(freshTemp('lumora-e2e-update-'), 'big')
    writeFileSync(file, randomBytes(3 * 1024 * 1024))
    gateway = await startGateway(['--update-version', '1.7.0', '--update-file', file])
    await gateway.setFaults({ download_bytes_per_sec: 1024 * 1024, truncate_downloads: true })
    app = await startLumora({ gateway })
    browser = await openBrowser()
    const { page } = browser
    await page.goto(app.url)
    await waitVisible(page, 'update-dialog')
    await byTest(page, 'update-now').click()
    await waitText(page, 'update-progress-text', (t) => /^正在下载 \d+%$/.test(t) && t !== '正在下载 0%')
    await shot(page, 'update-progress')
    const warning = await waitText(page, 'toast-text', (t) => t.startsWith('下载新版本失败'), 30000)
    expect(warning).toBe('下载新版本失败：连不上服务器，检查网络或设置里的服务器地址')
    expect(await byTest(page, 'update-dialog').count()).toBe(0)
  })
})
