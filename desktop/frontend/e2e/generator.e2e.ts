// The main screen end to end: the real program in serve mode, the gateway simulator, Chromium.
// Batches go through the queue to saved files and back into the gallery; references come in
// by the dialog, by dropping and by pasting; a credit pause, a restart, a delete and the
// lightbox are done the way a person does them.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import { existsSync, readFileSync, writeFileSync, appendFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import {
  cleanupTemps, freshTemp, openBrowser, requireMethods, shot, startGateway, startLumora, stopAll,
  type Browser, type Gateway, type Lumora,
} from './harness'
import { byTest, waitText, waitVisible } from './pages'
import {
  cardStatuses, count, dataFolder, filesUnder, gatewayCredits, newAccount, openGenerator,
  pngBytes, setCopies, setCredits, setPrompt, simRequests, today, waitCards,
} from './gen'

let running: { browser?: Browser; app?: Lumora; gateway?: Gateway; extra?: Array<() => void> } = {}

afterEach(async () => {
  const { browser, app, gateway, extra } = running
  running = {}
  try {
    await stopAll(browser?.close, app?.stop, gateway?.stop)
  } finally {
    for (const f of extra ?? []) f()
  }
})
afterAll(cleanupTemps)

const balanceText = (n: number) => n.toLocaleString('en-US', { maximumFractionDigits: 2 })
const num = (s: string) => Number(s.replace(/,/g, ''))

interface StartOpts {
  credits?: number
  taskMs?: number
  env?: Record<string, string>
  dialogs?: string
  methods?: string[]
}

async function start(opts: StartOpts = {}) {
  const gateway = (running.gateway = await startGateway(['--task-ms', String(opts.taskMs ?? 600), '--video-ms', '1200']))
  const name = await newAccount(gateway, opts.credits ?? 500)
  const { dataDir, downloadDir } = dataFolder(gateway)
  const env = { ...opts.env, ...(opts.dialogs ? { LUMORA_SCRIPTED_DIALOGS: opts.dialogs } : {}) }
  const app = (running.app = await startLumora({ dataDir, gateway, env, args: opts.dialogs ? ['--scripted-dialogs'] : [] }))
  await requireMethods(app, ['Generate', ...(opts.methods ?? [])])
  const browser = (running.browser = await openBrowser())
  await browser.page.goto(app.url)
  await openGenerator(browser.page, app.origin, name)
  return { gateway, app, browser, page: browser.page, name, dataDir, downloadDir }
}

describe('generator view', () => {
  it('a batch of 3 images lands in today’s folder and in the gallery, and the balance follows', async () => {
    const { page, gateway, name, downloadDir, browser } = await start({ credits: 500, taskMs: 1500 })
    await setPrompt(page, '一只橘猫坐在窗台上，三连拍')
    await setCopies(page, 3)
    const label = (await byTest(page, 'generate').textContent())!.trim()
    const m = /^生成 3 张 · ([\d.,]+) 积分$/.exec(label)
    expect(m, label).not.toBeNull()
    const total = num(m![1]!)
    await byTest(page, 'generate').click()
    // the shown balance drops at once by the estimate
    await waitText(page, 'balance', (t) => num(t) === 500 - total)
    await waitVisible(page, 'batch-band')
    await shot(page, 'generator-running')
    // the running tips end in emoji: with no colour emoji font on the machine they show as empty
    // boxes. Each is drawn in the tip's own font and must come out in colour.
    const grey = await page.evaluate(() => {
      const family = getComputedStyle(document.querySelector('.ring-tip')!).fontFamily
      const canvas = document.createElement('canvas')
      canvas.width = canvas.height = 48
      const g = canvas.getContext('2d', { willReadFrequently: true })!
      g.font = `32px ${family}`
      g.textBaseline = 'top'
      return ['🎨', '💡', '🔥', '✨', '🧘'].filter((e) => {
        g.clearRect(0, 0, 48, 48)
        g.fillStyle = '#000'
        g.fillText(e, 4, 4)
        const px = g.getImageData(0, 0, 48, 48).data
        for (let i = 0; i < px.length; i += 4) {
          if (Math.max(px[i]!, px[i + 1]!, px[i + 2]!) - Math.min(px[i]!, px[i + 1]!, px[i + 2]!) > 60) return false
        }
        return true
      })
    })
    expect(grey, 'emoji drawn without colour').toEqual([])

    const statuses = await waitCards(page, (s) => count(s.slice(0, 3), 'done') === 3)
    expect(statuses.slice(0, 3)).toEqual(['done', 'done', 'done'])
    // the notice shows for under 4 s: look for it first, before the slower checks below
    await waitText(page, 'toast-text', (t) => t === '这一批 3 张全部完成')
    const files = filesUnder(downloadDir)
    expect(files).toHaveLength(3)
    for (const f of files) expect(f).toMatch(new RegExp(`^${today()}/\\d{6}_.+\\.(png|jpe?g|webp)$`))
    // thumbnails are really loaded from the program
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLImageElement>('[data-testid="card"] img')].slice(0, 3).every((i) => i.complete && i.naturalWidth > 0),
    )
    // the balance read back from the gateway
    const left = await gatewayCredits(gateway, name)
    expect(left).toBe(500 - total)
    await waitText(page, 'balance', (t) => t === balanceText(left))
    // one Generate per task: three task creations at the gateway
    const creates = (await simRequests(gateway)).filter(
      (r) => r.method === 'POST' && ['/api/image-tasks/generations', '/v1/images/generations'].includes(r.path) && r.status < 300,
    )
    expect(creates).toHaveLength(3)

    await page.mouse.move(5, 5)
    await shot(page, 'generator-done-dark')
    await byTest(page, 'theme-toggle').click()
    await shot(page, 'generator-done-light')
    expect(browser.errors).toEqual([])
  }, 120000)

  it('adds references by the dialog, by dropping two on a picker with room for one, and by pasting', async () => {
    const dir = freshTemp('lumora-gen-refs-')
    const pic = (n: string, rgb: [number, number, number]) => {
      const p = join(dir, n)
      writeFileSync(p, pngBytes(96, 64, rgb))
      return p
    }
    const a = pic('甲.png', [200, 40, 40])
    const dialogs = join(dir, 'dialogs.jsonl')
    writeFileSync(dialogs, JSON.stringify({ paths: [a] }) + '\n')
    const { page, app } = await start({ dialogs, methods: ['PickImages', 'SaveInboundImage', 'CheckReference', 'LocalURL'] })

    // the dialog
    await byTest(page, 'refs-pick').click()
    await page.locator('[data-testid="ref-tile"] img').first().waitFor()
    expect(await page.locator('[data-testid="ref-tile"]').getAttribute('data-path')).toBe(a)
    await byTest(page, 'refs-clear').click()

    // pasting one image anywhere in the window
    const b64 = (buf: Buffer) => buf.toString('base64')
    await page.evaluate(async (data) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
      const dt = new DataTransfer()
      dt.items.add(new File([bytes], 'clip.png', { type: 'image/png' }))
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
    }, b64(pngBytes(40, 40, [10, 160, 90])))
    await waitText(page, 'toast-text', (t) => t === '已粘贴为参考图')
    await page.locator('[data-testid="ref-tile"] img').first().waitFor()
    const pasted = await page.locator('[data-testid="ref-tile"]').getAttribute('data-path')
    expect(pasted).toMatch(/lumora-paste/)
    expect(existsSync(pasted!)).toBe(true)

    // dropping two images on the video view's picker, whose model takes one
    await page.goto(`${app.origin}/#/video`)
    await page.locator('[data-testid="generator"][data-kind="video"] [data-testid="refs-pick"]').waitFor()
    await page.evaluate(async ([x, y]) => {
      const file = (d: string, n: string) => new File([Uint8Array.from(atob(d), (c) => c.charCodeAt(0))], n, { type: 'image/png' })
      const dt = new DataTransfer()
      dt.items.add(file(x!, '一.png'))
      dt.items.add(file(y!, '二.png'))
      const zone = document.querySelector('[data-testid="ref-picker"]')!
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
    }, [b64(pngBytes(64, 36, [30, 30, 200])), b64(pngBytes(36, 64, [200, 200, 30]))])
    await waitText(page, 'toast-text', (t) => t === '已达上限，只添加了 1 张')
    await page.locator('[data-testid="ref-tile"] img').first().waitFor()
    expect(await page.locator('[data-testid="ref-tile"]').count()).toBe(1)
    await shot(page, 'generator-video-reference')
  }, 90000)

  it('a video batch with a 9x16 model produces portrait videos', async () => {
    const { page, app, gateway, downloadDir } = await start({ credits: 500 })
    await page.goto(`${app.origin}/#/video`)
    await page.locator('[data-testid="generator"][data-kind="video"] [data-ratio="9:16"]').click()
    await setPrompt(page, '一个人转身望向镜头')
    await setCopies(page, 2)
    await byTest(page, 'generate').click()
    await waitCards(page, (s) => count(s.slice(0, 2), 'done') === 2, 90000)
    // the page sent the model's "9x16"; the program asks the gateway for a portrait frame size
    const creates = (await simRequests(gateway)).filter((r) => r.method === 'POST' && r.path === '/v1/videos' && r.status < 300)
    expect(creates).toHaveLength(2)
    for (const c of creates) {
      const [w, h] = String(c.json?.size ?? '').split('x').map(Number)
      expect(h!).toBeGreaterThan(w!)
    }
    const videos = filesUnder(downloadDir).filter((f) => f.endsWith('.mp4'))
    expect(videos).toHaveLength(2)
    // the saved films are taller than wide, as the page's own player sees them
    const size = await page.evaluate(async () => {
      const v = document.querySelector<HTMLVideoElement>('[data-testid="card"] video')!
      if (!v.videoWidth) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }))
      return [v.videoWidth, v.videoHeight]
    })
    expect(size[1]!).toBeGreaterThan(size[0]!)
    // the player can jump into the middle of a result served from /local (byte ranges)
    const seek = await page.evaluate(async () => {
      const v = document.querySelector<HTMLVideoElement>('[data-testid="card"] video')!
      if (!(v.duration > 0)) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }))
      const target = v.duration / 2
      const seeked = await new Promise<boolean>((res) => {
        const timer = setTimeout(() => res(false), 15000)
        v.addEventListener('seeked', () => (clearTimeout(timer), res(true)), { once: true })
        v.currentTime = target
      })
      return { src: new URL(v.currentSrc).pathname, duration: v.duration, target, seeked, at: v.currentTime, readyState: v.readyState }
    })
    expect(seek.src).toBe('/local')
    expect(seek.duration).toBeGreaterThan(0)
    expect(seek.seeked).toBe(true)
    expect(seek.readyState).toBeGreaterThanOrEqual(1)
    expect(seek.at).toBeCloseTo(seek.target, 1)
    await shot(page, 'generator-video-done')
  }, 120000)

  it('pauses a batch when the gateway says 积分不足, and 继续 resumes it after a top-up', async () => {
    const { page, gateway, name } = await start({ credits: 500, taskMs: 800 })
    await gateway.setFaults({ insufficient_credits: true })
    await setPrompt(page, '充值前后')
    await setCopies(page, 3)
    await byTest(page, 'generate').click()
    const reason = '积分不足，这一批已暂停。充值后可继续，已完成的不受影响。'
    await waitText(page, 'band-reason', (t) => t === reason)
    await waitText(page, 'toast-text', (t) => t === reason)
    expect(count(await cardStatuses(page), 'queued')).toBe(3)
    await shot(page, 'generator-credit-pause')

    await gateway.setFaults({ insufficient_credits: null })
    await setCredits(gateway, name, 800)
    await byTest(page, 'band-resume').click()
    await waitCards(page, (s) => count(s.slice(0, 3), 'done') === 3)
    await waitText(page, 'toast-text', (t) => t === '这一批 3 张全部完成')
  }, 120000)

  it('brings the unfinished tasks of a batch back as interrupted after the program restarts', async () => {
    const gateway = (running.gateway = await startGateway(['--task-ms', '60000']))
    const name = await newAccount(gateway, 500)
    const { dataDir } = dataFolder(gateway, { concurrency: 2 })
    const profile = freshTemp('lumora-gen-profile-')
    let app = (running.app = await startLumora({ dataDir, gateway, port: null }))
    await requireMethods(app, ['Generate'])
    let browser = (running.browser = await openBrowser(profile))
    await browser.page.goto(app.url)
    await openGenerator(browser.page, app.origin, name)
    await setPrompt(browser.page, '关掉重开')
    await setCopies(browser.page, 5)
    await byTest(browser.page, 'generate').click()
    await waitCards(browser.page, (s) => count(s, 'running') === 2 && count(s, 'queued') === 3)
    await browser.page.waitForTimeout(900) // the snapshot is written within 400 ms of a change

    // the window closes: page and program end together
    await browser.close()
    await app.stop()
    await gateway.setFaults({ task_ms: 500 })
    app = running.app = await startLumora({ dataDir, gateway, port: null })
    browser = running.browser = await openBrowser(profile)
    const { page } = browser
    await page.goto(app.url)
    await waitVisible(page, 'frame')
    await waitText(page, 'toast-text', (t) => t === '上次关闭时还有 5 张没完成，已经保留在生图页，点「继续」接着跑')
    await page.goto(`${app.origin}/#/image`)
    await waitVisible(page, 'batch-band')
    // the band and the cards may come in different frames: wait for the cards, then check
    const s = await waitCards(page, (x) => x.length >= 5, 10000)
    expect(count(s, 'interrupted')).toBe(2)
    expect(count(s, 'queued')).toBe(3)
    await waitText(page, 'band-reason', (t) => t === '上次关闭时中断了，点「继续」接着跑')
    await shot(page, 'generator-restored')

    await byTest(page, 'band-resume').click()
    const after = await waitCards(page, (x) => count(x, 'done') === 3)
    expect(count(after, 'interrupted')).toBe(2) // only "重新生成" starts those
  }, 150000)

  it('deletes a result into the trash and keeps its card with the snapshot', async () => {
    const xdg = freshTemp('lumora-gen-xdg-')
    const { page, downloadDir } = await start({ env: { XDG_DATA_HOME: xdg }, methods: ['DeleteFiles'] })
    await setPrompt(page, '要删掉的一张')
    await byTest(page, 'generate').click()
    await waitCards(page, (s) => s[0] === 'done')
    const [file] = filesUnder(downloadDir)
    expect(file).toBeDefined()

    await byTest(page, 'delete-mode').click()
    await page.locator('[data-testid="card"] .gpic').first().click()
    await waitText(page, 'sel-count', (t) => t.startsWith('已选 1 /'))
    await byTest(page, 'delete-go').click()
    await waitText(page, 'delete-dialog', (t) => t.includes('这 1 个素材要怎么处理？'))
    await byTest(page, 'delete-files').click()
    await waitText(page, 'toast-text', (t) => t === '已删除 1 个文件，放在回收站里')
    expect(existsSync(join(downloadDir, file!))).toBe(false)
    const trashed = filesUnder(join(xdg, 'Trash', 'files'))
    expect(trashed.map((f) => f.split('/').pop())).toContain(file!.split('/').pop())

    await waitCards(page, (s) => s[0] === 'deleted')
    const card = page.locator('[data-testid="card"]').first()
    expect(await card.locator('.gtag-deleted').textContent()).toBe('本机已删除')
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('[data-testid="card"] img')
      return !!img && img.complete && img.naturalWidth > 0
    })
    await shot(page, 'generator-deleted')
  }, 90000)

  it('the lightbox opens a result, zooms on a click and reveals the file', async () => {
    // a private session bus, watched, so the reveal can be seen without a desktop
    const out = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' })
    const [address, pid] = out.trim().split('\n')
    const monitorLog = join(freshTemp('lumora-gen-bus-'), 'monitor.txt')
    writeFileSync(monitorLog, '')
    const monitor: ChildProcess = spawn('dbus-monitor', ['--address', address!], { stdio: ['ignore', 'pipe', 'ignore'] })
    monitor.stdout!.on('data', (d: Buffer) => appendFileSync(monitorLog, d))
    running.extra = [() => monitor.kill('SIGTERM'), () => process.kill(Number(pid), 'SIGTERM')]

    const { page, downloadDir } = await start({ env: { DBUS_SESSION_BUS_ADDRESS: address! }, methods: ['RevealFile'] })
    await setPrompt(page, '放大看看')
    await byTest(page, 'generate').click()
    await waitCards(page, (s) => s[0] === 'done')
    await page.locator('[data-testid="card"] .gpic').first().click()
    await waitVisible(page, 'lightbox')
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('[data-testid="lb-image"]')
      return !!img && img.complete && img.naturalWidth > 0
    })
    await waitText(page, 'lb-zoom', (t) => t === '100%')
    await byTest(page, 'lb-image').click()
    await waitText(page, 'lb-zoom', (t) => t === '200%')
    await byTest(page, 'lb-image').dblclick()
    await waitText(page, 'lb-zoom', (t) => t === '100%')
    await byTest(page, 'lb-zoomin').click()
    await waitText(page, 'lb-zoom', (t) => t === '135%')
    await shot(page, 'generator-lightbox')

    const [file] = filesUnder(downloadDir)
    await byTest(page, 'lb-reveal').click()
    const end = Date.now() + 10000
    let seen = ''
    while (Date.now() < end && !seen.includes('ShowItems')) {
      await page.waitForTimeout(200)
      seen = readFileSync(monitorLog, 'utf8')
    }
    expect(seen).toContain('member=ShowItems')
    expect(seen).toContain(encodeURIComponent(file!.split('/').pop()!))
    await page.keyboard.press('Escape')
    expect(await byTest(page, 'lightbox').count()).toBe(0)
  }, 90000)
})
