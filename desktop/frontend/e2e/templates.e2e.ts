// 套图模板 end to end: the real program in serve mode, the simulator and Chromium. A whole set
// with a subject picture from the dialog goes out as one task per picture, lands in a folder of
// its own (the default place, then a chosen one), shows as one set in the library, and an edited
// copy of a template survives a reload.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { freshTemp, openBrowser, requireMethods, shot, startGateway, startLumora, stopAfterEach, type Gateway } from './harness'
import { byTest, login, waitText, waitVisible } from './pages'
import { dataFolder, filesUnder, newAccount, pngBytes, simRequests, today } from './gen'

const running = stopAfterEach()

// main-white 3, main-scene 2, detail-banner (21:9) 1, the rest of the trade's items none
const PICKS = { 'main-white': 3, 'main-scene': 2, 'detail-banner': 1, 'detail-closeup': 0, 'sku-variant': 0, 'vertical-feed': 0, lifestyle: 0 }

async function lastSeq(gateway: Gateway): Promise<number> {
  return (await simRequests(gateway)).at(-1)?.seq ?? 0
}

async function creations(gateway: Gateway, since: number) {
  return (await simRequests(gateway, since)).filter(
    (r) => r.method === 'POST' && /^\/(api\/image-tasks|v1\/images)\/(generations|edits)$/.test(r.path) && r.status < 300,
  )
}

// A set is named by the minute: a second set in the same minute joins the first one's name.
async function submitAndWait(page: Page, sameNameBefore = 0): Promise<string> {
  await byTest(page, 'tpl-submit').click()
  const toast = await waitText(page, 'toast-text', (t) => t.startsWith('这一套 6 张已开始生成'))
  const set = /(淘宝天猫-\d{4})$|「(淘宝天猫-\d{4})」/.exec(toast)
  const n = 6 + (set && (set[1] ?? set[2]) === lastSet ? sameNameBefore : 0)
  lastSet = set ? (set[1] ?? set[2])! : ''
  await waitText(page, 'tpl-last-count', (t) => t === `${n}/${n} 张`, 90000)
  return toast
}
let lastSet = ''

describe('templates view', () => {
  it('submits a set with its subject picture into a folder of its own, and keeps an edited copy', async () => {
    const gateway = (running.gateway = await startGateway(['--task-ms', '600']))
    const name = await newAccount(gateway, 5000)
    const { dataDir, downloadDir } = dataFolder(gateway)
    const dir = freshTemp('lumora-tpl-')
    const subject = join(dir, '杯子.png')
    writeFileSync(subject, pngBytes(96, 96, [240, 240, 240]))
    const chosen = join(dir, '出图')
    mkdirSync(chosen)
    const dialogs = join(dir, 'dialogs.jsonl')
    writeFileSync(dialogs, [JSON.stringify({ paths: [subject] }), JSON.stringify({ paths: [chosen] })].join('\n') + '\n')
    const app = (running.app = await startLumora({ dataDir, gateway, env: { LUMORA_SCRIPTED_DIALOGS: dialogs }, args: ['--scripted-dialogs'] }))
    await requireMethods(app, ['PickImages', 'PickSaveDir', 'Generate', 'LibraryQuery'])
    const browser = (running.browser = await openBrowser())
    const page = browser.page
    await page.goto(app.url)
    await waitVisible(page, 'login-card')
    await page.evaluate((picks) => {
      localStorage.setItem('lumora.guideSeen', '1')
      localStorage.setItem('draft:templates', JSON.stringify({ currentKey: 'ecommerce', subjectDesc: '白色陶瓷杯', picksByTemplate: { ecommerce: picks } }))
    }, PICKS)
    await login(page, name, 'pass1234')
    await waitVisible(page, 'frame')
    await page.goto(`${app.origin}/#/templates`)
    await waitVisible(page, 'templates')

    // the subject picture through the dialog
    await page.locator('[data-testid="templates"] [data-testid="refs-pick"]').click()
    await page.locator('[data-testid="templates"] [data-testid="ref-tile"]').waitFor()
    await waitText(page, 'tpl-submit', (t) => t.replace(/\s+/g, ' ') === '出这一套 · 6 张')

    // the default place: <download>/<today>/<set>/
    let since = await lastSeq(gateway)
    const toast = await submitAndWait(page)
    const set = /按「(淘宝天猫-\d{4})」单独放一个文件夹$/.exec(toast)?.[1]
    expect(set, toast).toBeTruthy()
    const sent = await creations(gateway, since)
    expect(sent).toHaveLength(6)
    // each of these three items works from the subject picture
    expect(sent.map((r) => r.path.split('/').at(-1))).toEqual(Array(6).fill('edits'))
    const folder = `${today()}/${set}/`
    expect(filesUnder(downloadDir).filter((f) => f.startsWith(folder))).toHaveLength(6)
    await shot(page, 'templates-last-set')
    await byTest(page, 'theme-toggle').click()
    await shot(page, 'templates-last-set-light')
    await byTest(page, 'theme-toggle').click()

    // a chosen folder: <folder>/<set>/
    await byTest(page, 'tpl-folder').click()
    await waitText(page, 'tpl-folder', (t) => t.includes('出图'))
    since = await lastSeq(gateway)
    const toast2 = await submitAndWait(page, 6)
    expect(toast2).toMatch(new RegExp(`会存到 ${chosen}/淘宝天猫-\\d{4}$`))
    expect(await creations(gateway, since)).toHaveLength(6)
    const inChosen = filesUnder(chosen)
    expect(inChosen).toHaveLength(6)
    expect(inChosen.every((f) => /^淘宝天猫-\d{4}\//.test(f))).toBe(true)

    // the library shows the first set under one header
    await page.goto(`${app.origin}/#/library`)
    await waitVisible(page, 'library')
    await page.locator('[data-testid="lib-set"]').first().waitFor()
    const headers = await page.$$eval('[data-testid="lib-set"]', (hs) => hs.map((h) => [h.querySelector('b')?.textContent, h.querySelector('span')?.textContent]))
    // the set keeps its own name; only its folder takes the safe form
    const second = /(淘宝天猫-\d{4})$/.exec(toast2)![1]
    expect(headers).toContainEqual([set!.replace('淘宝天猫', '淘宝/天猫'), second === set ? '12 张' : '6 张'])

    // copy the trade to 我的模板, change a prompt, save, reload: still there
    await page.goto(`${app.origin}/#/templates`)
    await waitVisible(page, 'templates')
    await byTest(page, 'tpl-copy').click()
    await waitText(page, 'toast-text', (t) => t.startsWith('已复制成你的模板'))
    await byTest(page, 'tpl-edit').click()
    await waitVisible(page, 'tpl-editor')
    const prompt = page.locator('[data-testid="tpl-prompt-main-white"]')
    await prompt.fill('{主体}，纯白背景，正面居中，柔光')
    await byTest(page, 'tpl-save').click()
    await waitText(page, 'toast-text', (t) => t === '模板已保存')
    await page.reload()
    await waitVisible(page, 'templates')
    await byTest(page, 'tpl-edit').click()
    await waitVisible(page, 'tpl-editor')
    expect(await page.locator('[data-testid="tpl-prompt-main-white"]').inputValue()).toBe('{主体}，纯白背景，正面居中，柔光')
    expect(browser.errors).toEqual([])
  }, 240000)
})
