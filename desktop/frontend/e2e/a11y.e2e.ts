// Accessibility as axe-core measures it (WCAG 2.2 AA rules, colour contrast included): every
// view and state the other end-to-end tests reach, in both themes, must show no violation of
// impact "serious" or "critical". Each state is reached the way a person reaches it; every
// violation found is printed with its elements. Views that later issues add join the walk.
import AxeBuilder from '@axe-core/playwright'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { openBrowser, startGateway, startLumora, stopAfterEach } from './harness'
import { byTest, freshUserName, login, waitText, waitVisible } from './pages'
import { dataFolder, newAccount, openGenerator, setCopies, setPrompt, simControl, waitCards } from './gen'

const running = stopAfterEach()

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa']

/** Runs axe over the page in both themes and adds each serious or critical violation to `found`. */
async function audit(page: Page, where: string, found: string[]): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), theme === 'dark')
    // let colour transitions finish before contrast is measured
    await page.waitForTimeout(350)
    const t0 = Date.now()
    const result = await new AxeBuilder({ page }).withTags(TAGS).analyze()
    if (process.env.LUMORA_A11Y_TRACE) console.log(`axe: ${where} [${theme}] ${Date.now() - t0} ms`)
    for (const v of result.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue
      const nodes = v.nodes.map((n) => `    ${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`)
      found.push(`${where} [${theme}] ${v.id} (${v.impact}): ${v.help}\n${nodes.join('\n')}`)
    }
  }
}

function report(found: string[]): void {
  if (found.length) console.error(`axe-core found ${found.length} serious or critical violations:\n\n${found.join('\n\n')}`)
  expect(found).toEqual([])
}

describe('accessibility (axe-core)', () => {
  it('sign-in, registration, the generators in every state, their overlays, the templates and the settings view', async () => {
    const found: string[] = []
    const gateway = (running.gateway = await startGateway(['--task-ms', '2500', '--video-ms', '1200']))
    const name = await newAccount(gateway, 5000)
    const { dataDir } = dataFolder(gateway)
    const app = (running.app = await startLumora({ dataDir, gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)

    await waitVisible(page, 'login-card')
    await audit(page, 'sign-in', found)
    await byTest(page, 'login-tabs').locator('button', { hasText: '注册' }).click()
    await waitText(page, 'captcha-question', (t) => t !== '' && t !== '取题中…')
    await audit(page, 'registration', found)
    await byTest(page, 'login-tabs').locator('button', { hasText: '登录' }).click()

    await openGenerator(page, app.origin, name)
    await waitVisible(page, 'gallery-empty')
    await audit(page, 'image generator, empty', found)

    await byTest(page, 'prompt-history').click()
    await waitVisible(page, 'prompt-history-list')
    await audit(page, 'prompt history (empty)', found)
    await page.keyboard.press('Escape')

    await byTest(page, 'model-menu').locator('.smenu-trigger').click()
    await waitVisible(page, 'select-menu-list')
    await audit(page, 'model menu', found)
    await page.keyboard.press('Escape')

    await setPrompt(page, '一只橘猫坐在窗台上，逆光，胶片颗粒')
    await setCopies(page, 2)
    await byTest(page, 'generate').click()
    await waitCards(page, (s) => s.includes('running'))
    await audit(page, 'image generator, running', found)

    await waitCards(page, (s) => s.length === 2 && s.every((x) => x === 'done'))
    await page.waitForFunction(() => Array.from(document.querySelectorAll<HTMLImageElement>('[data-testid="card"] img')).every((i) => i.complete))
    await audit(page, 'image generator, with results', found)

    await byTest(page, 'prompt-history').click()
    await waitVisible(page, 'prompt-history-list')
    await audit(page, 'prompt history', found)
    await page.keyboard.press('Escape')

    await page.locator('[data-testid="card"] [data-testid="card-open"]').first().click()
    await waitVisible(page, 'lightbox')
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('[data-testid="lb-image"]')
      return !!img && img.complete && img.naturalWidth > 0
    })
    await audit(page, 'lightbox', found)
    await page.keyboard.press('Escape')

    await byTest(page, 'export-mode').click()
    await page.locator('[data-testid="card"] [data-testid="card-open"]').first().click()
    await byTest(page, 'size-export').click()
    await waitVisible(page, 'size-export-menu')
    await audit(page, 'export mode with the size-export menu', found)
    await page.keyboard.press('Escape')
    await byTest(page, 'mode-cancel').click()

    await byTest(page, 'delete-mode').click()
    await page.locator('[data-testid="card"] [data-testid="card-open"]').first().click()
    await byTest(page, 'delete-go').click()
    await waitVisible(page, 'delete-dialog')
    await audit(page, 'delete dialog', found)
    await page.keyboard.press('Escape')
    await byTest(page, 'mode-cancel').click()

    await gateway.setFaults({ task_fail: '出图失败：测试' })
    await setCopies(page, 1)
    await byTest(page, 'generate').click()
    await waitCards(page, (s) => s[0] === 'failed')
    await audit(page, 'image generator, with a failed card', found)
    await gateway.setFaults({ task_fail: null, task_ms: 60000 })

    await byTest(page, 'generate').click()
    await waitCards(page, (s) => s[0] === 'running')
    await byTest(page, 'avatar').click()
    await waitVisible(page, 'signout-dialog')
    await audit(page, 'sign-out question', found)
    await byTest(page, 'signout-cancel').click()

    await page.goto(`${app.origin}/#/video`)
    await page.locator('[data-testid="generator"][data-kind="video"] [data-testid="model-menu"] .smenu-label').first().waitFor()
    await audit(page, 'video generator', found)

    await page.goto(`${app.origin}/#/templates`)
    await waitVisible(page, 'templates')
    await byTest(page, 'tpl-ecommerce').click()
    await page.locator('[data-testid="tpl-ecommerce"].on').waitFor()
    await audit(page, 'templates view, an industry template chosen', found)

    await page.goto(`${app.origin}/#/settings`)
    await waitVisible(page, 'settings-signout')
    await audit(page, 'settings view', found)

    report(found)
  }, 900000)

  it('the storyboard studio: empty, running, with a failed asset, its editor, done with a film bar', async () => {
    const found: string[] = []
    const gateway = (running.gateway = await startGateway(['--task-ms', '1500', '--video-ms', '1200']))
    await gateway.setFaults({ fail_prompt: '花白平头' })
    const { dataDir } = dataFolder(gateway)
    const app = (running.app = await startLumora({ dataDir, gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await page.evaluate(() => {
      localStorage.setItem('lumora.guideSeen', '1')
      localStorage.setItem('draft:drama', JSON.stringify({ maxShots: 3 }))
    })
    await login(page, 'lumora_studio', 'studio1234')
    await waitVisible(page, 'frame')
    await page.goto(`${app.origin}/#/drama`)
    await waitVisible(page, 'drama-empty')
    await byTest(page, 'settings-toggle').click()
    await audit(page, 'drama view, empty with its settings', found)

    await byTest(page, 'use-example').click()
    await byTest(page, 'main-button').click()
    await page.locator('[data-testid="asset-card"].is-running').first().waitFor({ timeout: 30000 })
    await audit(page, 'drama view, assets running', found)
    await page.locator('[data-testid="asset-card"].is-failed').first().waitFor({ timeout: 60000 })
    await waitText(page, 'main-button', (t) => !t.includes('停止'), 60000)
    await audit(page, 'drama view, a failed asset', found)

    await page.locator('[data-testid="asset-edit"]').first().click()
    await waitVisible(page, 'asset-editor')
    await audit(page, 'drama view, asset editor', found)
    await page.keyboard.press('Escape')

    await gateway.setFaults({ fail_prompt: null })
    await byTest(page, 'main-button').click()
    await waitVisible(page, 'film-bar', 120000)
    await audit(page, 'drama view, with a film', found)
    report(found)
  }, 240000)

  it('the recharge panel (history with pages, a failed load) and the guide (first and last chapter)', async () => {
    const found: string[] = []
    const gateway = (running.gateway = await startGateway())
    const name = await newAccount(gateway, 500)
    const { dataDir } = dataFolder(gateway)
    const app = (running.app = await startLumora({ dataDir, gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await login(page, name, 'pass1234')
    await waitVisible(page, 'guide-dialog')
    await audit(page, 'guide, first chapter', found)
    await byTest(page, 'guide-chapter').last().click()
    await waitText(page, 'guide-count', (t) => t === '7 / 7')
    await audit(page, 'guide, last chapter', found)
    await byTest(page, 'guide-next').click()

    for (let i = 1; i <= 6; i++) {
      await simControl(gateway, '/__sim/redeem-codes', { code: `A11Y-${i}`, amount: i })
      await app.call('RedeemCDK', `A11Y-${i}`)
    }
    await gateway.setFaults({ override: { '/admin/api/credit-logs': { status: 503, body: { detail: '记录服务正在维护' }, times: 1 } } })
    await byTest(page, 'recharge-chip').click()
    await waitText(page, 'history-error', (t) => t !== '')
    await audit(page, 'recharge panel, a failed load', found)
    await byTest(page, 'history-refresh').click()
    await waitText(page, 'pager-count', (t) => t === '1 / 2')
    await byTest(page, 'redeem-code').fill('LUMORA-DEMO-50')
    await audit(page, 'recharge panel with its history', found)
    report(found)
  }, 120000)

  it('the sign-in view with its error shown', async () => {
    const found: string[] = []
    const gateway = (running.gateway = await startGateway())
    const { dataDir } = dataFolder(gateway)
    const app = (running.app = await startLumora({ dataDir, gateway }))
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await byTest(page, 'login-account').fill(freshUserName())
    await byTest(page, 'login-password').fill('wrong-password')
    await byTest(page, 'login-submit').click()
    await page.waitForTimeout(800)
    await audit(page, 'sign-in with an error', found)
    report(found)
  }, 60000)
})
