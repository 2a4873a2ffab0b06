// The main job with the keyboard only: sign in, choose model, ratio, resolution and count,
// write the prompt, add a reference through the dialog, submit, move to a result, open the
// lightbox and step through it, copy, hide, delete and export. No mouse event is sent; every
// control is reached with Tab (and Shift+Tab), menus with the arrow keys.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { freshTemp, openBrowser, requireMethods, startGateway, startLumora, stopAfterEach } from './harness'
import { byTest, waitText, waitVisible } from './pages'
import { cardStatuses, dataFolder, filesUnder, newAccount, pngBytes, waitCards } from './gen'

const running = stopAfterEach()

/** True when the focused element matches the selector. */
const focusedIs = (page: Page, selector: string) => page.evaluate((s) => !!document.activeElement?.matches(s), selector)

/**
 * Presses Tab (or Shift+Tab) until the focused element matches the selector; fails when it is
 * not reached within `max` presses, which is what a keyboard user would run into.
 */
async function tabTo(page: Page, selector: string, opts: { back?: boolean; max?: number } = {}): Promise<void> {
  const key = opts.back ? 'Shift+Tab' : 'Tab'
  for (let i = 0; i < (opts.max ?? 80); i++) {
    if (await focusedIs(page, selector)) return
    await page.keyboard.press(key)
  }
  const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200) ?? '(nothing)')
  throw new Error(`${selector} is not reachable with ${key}; focus ended on ${at}`)
}

/** Marks the picture control of the first card with a status, for tabTo to aim at. */
async function markCard(page: Page, status: string): Promise<string> {
  const ok = await page.evaluate((st) => {
    document.querySelectorAll('[data-kbd]').forEach((e) => e.removeAttribute('data-kbd'))
    const el = document.querySelector(`[data-testid="card"][data-status="${st}"] [data-testid="card-open"]`)
    el?.setAttribute('data-kbd', '1')
    return !!el
  }, status)
  if (!ok) throw new Error(`no card with status ${status}: ${JSON.stringify(await cardStatuses(page))}`)
  return '[data-kbd="1"]'
}

/** The focused element has a visible focus indicator (an outline or a ring). */
async function focusVisible(page: Page): Promise<boolean> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    if (!el || el === document.body) return false
    const s = getComputedStyle(el)
    return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none'
  })
}

describe('keyboard only', () => {
  it('runs the main job from sign-in to export without a mouse', async () => {
    const gateway = (running.gateway = await startGateway(['--task-ms', '600']))
    const name = await newAccount(gateway, 5000)
    const { dataDir, downloadDir } = dataFolder(gateway)
    const dir = freshTemp('lumora-kbd-')
    const ref = join(dir, '参考.png')
    writeFileSync(ref, pngBytes(64, 48, [200, 60, 40]))
    const exportDir = join(dir, '导出')
    mkdirSync(exportDir)
    const dialogs = join(dir, 'dialogs.jsonl')
    // the reference dialog, then the export folder
    writeFileSync(dialogs, [JSON.stringify({ paths: [ref] }), JSON.stringify({ paths: [exportDir] })].join('\n') + '\n')
    const xdg = freshTemp('lumora-kbd-xdg-')
    const app = (running.app = await startLumora({
      dataDir,
      gateway,
      env: { LUMORA_SCRIPTED_DIALOGS: dialogs, XDG_DATA_HOME: xdg },
      args: ['--scripted-dialogs'],
    }))
    await requireMethods(app, ['Generate', 'PickImages', 'CopyToClipboard', 'HideResults', 'DeleteFiles', 'ExportSized'])
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    const calls: string[] = []
    page.on('request', (r) => {
      const m = /\/bridge\/(\w+)$/.exec(new URL(r.url()).pathname)
      if (m && r.method() === 'POST') calls.push(m[1]!)
    })
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await page.evaluate(() => localStorage.setItem('lumora.guideSeen', '1'))

    // sign in
    await tabTo(page, '[data-testid="login-account"]')
    await page.keyboard.type(name)
    await tabTo(page, '[data-testid="login-password"]')
    await page.keyboard.type('pass1234')
    await page.keyboard.press('Enter')
    await waitVisible(page, 'generator')
    const gen = '[data-testid="generator"][data-kind="image"]'
    await page.locator(`${gen} [data-testid="model-menu"] .smenu-label`).first().waitFor()

    // model: the menu opens with Down, moves with Down, chooses with Enter, gives focus back
    await tabTo(page, '[data-testid="model-menu"] .smenu-trigger')
    expect(await focusVisible(page)).toBe(true)
    const before = (await page.locator('[data-testid="model-menu"] .smenu-label').first().textContent())!.trim()
    await page.keyboard.press('ArrowDown')
    await waitVisible(page, 'select-menu-list')
    expect(await focusedIs(page, '[data-testid="select-menu-list"] [role="option"]')).toBe(true)
    const options = await page.locator('[data-testid="select-menu-list"] [role="option"]').count()
    if (options > 1) await page.keyboard.press('ArrowDown')
    const wanted = (await page.evaluate(() => document.activeElement!.querySelector('.smenu-label')!.textContent))!.trim()
    await page.keyboard.press('Enter')
    expect(await byTest(page, 'select-menu-list').count()).toBe(0)
    expect(await focusedIs(page, '[data-testid="model-menu"] .smenu-trigger')).toBe(true)
    await waitText(page, 'model-menu', (t) => t.includes(wanted))
    if (options > 1) expect(wanted).not.toBe(before)
    // back to the first model, which takes references
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Home')
    await page.keyboard.press('Enter')
    await waitText(page, 'model-menu', (t) => t.includes(before))

    // ratio: a chip, pressed with Space
    const chip = '[data-testid="ratio-chips"] button[data-ratio]:not([aria-pressed="true"])'
    const ratio = await page.locator(chip).first().getAttribute('data-ratio')
    await tabTo(page, `[data-testid="ratio-chips"] button[data-ratio="${ratio}"]`)
    await page.keyboard.press('Space')
    expect(await page.locator(`[data-testid="ratio-chips"] button[data-ratio="${ratio}"]`).getAttribute('aria-pressed')).toBe('true')

    // resolution: the last one of the segmented control
    const resButtons = page.locator('[data-testid="resolution"] button')
    const last = (await resButtons.count()) - 1
    const res = (await resButtons.nth(last).textContent())!.trim()
    await tabTo(page, `[data-testid="resolution"] button:nth-child(${last + 1})`)
    await page.keyboard.press('Enter')
    expect(await resButtons.nth(last).getAttribute('aria-pressed')).toBe('true')

    // the prompt, and the reference through the dialog
    await tabTo(page, '[data-testid="prompt"]')
    await page.keyboard.type('键盘出图：一只橘猫')
    await tabTo(page, '[data-testid="refs-pick"]')
    await page.keyboard.press('Enter')
    await page.locator('[data-testid="ref-tile"] img').first().waitFor()
    expect(await page.locator('[data-testid="ref-tile"]').getAttribute('data-path')).toBe(ref)

    // the count: back up to the field in the dock
    await tabTo(page, '[data-testid="copies"]')
    await page.keyboard.type('2')
    await page.keyboard.press('Enter')
    await waitText(page, 'generate', (t) => t.startsWith('生成 2 张'))

    // submit with Ctrl+Enter from the prompt
    await tabTo(page, '[data-testid="prompt"]', { back: true })
    await page.keyboard.press('Control+Enter')
    await waitCards(page, (s) => s.length === 2 && s.every((x) => x === 'done'))
    const gen1 = calls.filter((c) => c === 'Generate').length
    expect(gen1).toBe(2)
    // the batch's completion is announced: its notice stands in a polite live region
    await waitText(page, 'toast-text', (t) => t === '这一批 2 张全部完成')
    expect(await page.evaluate(() => document.querySelector('[data-testid="toast"]')!.closest('[aria-live="polite"]') !== null)).toBe(true)

    // move to the first result and open it; step with the arrow keys; Escape returns focus
    await tabTo(page, '[data-testid="card"] [data-testid="card-open"]')
    expect(await focusVisible(page)).toBe(true)
    await page.keyboard.press('Enter')
    await waitVisible(page, 'lightbox')
    expect(await page.evaluate(() => !!document.querySelector('[data-testid="lightbox"]')!.contains(document.activeElement))).toBe(true)
    await waitText(page, 'lb-count', (t) => t === '1 / 2')
    await page.keyboard.press('ArrowRight')
    await waitText(page, 'lb-count', (t) => t === '2 / 2')
    // Tab stays inside the open lightbox
    for (let i = 0; i < 30; i++) await page.keyboard.press('Tab')
    expect(await page.evaluate(() => !!document.querySelector('[data-testid="lightbox"]')!.contains(document.activeElement))).toBe(true)
    await page.keyboard.press('Escape')
    expect(await byTest(page, 'lightbox').count()).toBe(0)
    expect(await focusedIs(page, '[data-testid="card-open"]')).toBe(true)

    // copy: the card's own action, next in Tab order
    await tabTo(page, '[data-testid="card-copy"]')
    await page.keyboard.press('Enter')
    // Its own answer, not a toast left from the batch: with no display the clipboard refuses,
    // and a late refusal would cover the toasts the steps below wait for.
    await waitText(page, 'toast-text', (t) => t.startsWith('图片已复制') || t.startsWith('放进剪贴板失败'))
    expect(calls).toContain('CopyToClipboard')

    // hide the first result: delete mode, pick with Space, the dialog, its first option
    await tabTo(page, '[data-testid="delete-mode"]', { back: true })
    await page.keyboard.press('Enter')
    await tabTo(page, await markCard(page, 'done'))
    await page.keyboard.press('Space')
    await waitText(page, 'sel-count', (t) => t.startsWith('已选 1 /'))
    await tabTo(page, '[data-testid="delete-go"]', { back: true })
    await page.keyboard.press('Enter')
    await waitVisible(page, 'delete-dialog')
    expect(await page.evaluate(() => !!document.querySelector('[data-testid="delete-dialog"] [role="dialog"]')!.contains(document.activeElement))).toBe(true)
    await tabTo(page, '[data-testid="delete-hide"]')
    await page.keyboard.press('Enter')
    await waitText(page, 'toast-text', (t) => t.startsWith('已从列表移走 1 个'))
    await waitCards(page, (s) => s.filter((x) => x === 'done').length === 1)

    // delete the other one into the trash
    await tabTo(page, '[data-testid="delete-mode"]', { back: true })
    await page.keyboard.press('Enter')
    await tabTo(page, await markCard(page, 'done'))
    await page.keyboard.press('Space')
    await waitText(page, 'sel-count', (t) => t.startsWith('已选 1 /'))
    await tabTo(page, '[data-testid="delete-go"]', { back: true })
    await page.keyboard.press('Enter')
    await waitVisible(page, 'delete-dialog')
    await tabTo(page, '[data-testid="delete-files"]')
    await page.keyboard.press('Enter')
    await waitText(page, 'toast-text', (t) => t === '已删除 1 个文件，放在回收站里')

    // export the hidden one at a platform size: show all, export mode, pick, the menu by keys
    await tabTo(page, '[data-testid="show-hidden"]', { back: true })
    await page.keyboard.press('Enter')
    await waitCards(page, (s) => s.includes('done'))
    await tabTo(page, '[data-testid="export-mode"]', { back: true })
    await page.keyboard.press('Enter')
    await tabTo(page, await markCard(page, 'done'))
    await page.keyboard.press('Space')
    await waitText(page, 'sel-count', (t) => t.startsWith('已选 1 /'))
    await tabTo(page, '[data-testid="size-export"]', { back: true })
    await page.keyboard.press('Enter')
    await waitVisible(page, 'size-export-menu')
    expect(await focusedIs(page, '[data-testid="size-export-menu"] [role="menuitem"]')).toBe(true)
    await page.keyboard.press('ArrowDown')
    const key = await page.evaluate(() => (document.activeElement as HTMLElement).dataset.key)
    await page.keyboard.press('Enter')
    await waitText(page, 'toast-text', (t) => /已按.*导出 1 张|已导出 1 张/.test(t))
    expect(key).toBe('taobao-main')
    expect(filesUnder(exportDir)).toHaveLength(1)
    expect(filesUnder(downloadDir).length).toBeGreaterThanOrEqual(1)
    expect(res).not.toBe('')
  }, 180000)
})
