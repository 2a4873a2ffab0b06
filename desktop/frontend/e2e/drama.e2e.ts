// The storyboard studio against the real program, the gateway simulator and real ffmpeg, as
// the studio account the simulator seeds (the allow-list's one name).
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, describe, expect, it } from 'vitest'
import studioUsers from '../../film/studio_users.json'
import {
  cleanupTemps, freshTemp, openBrowser, requireMethods, shot, startGateway, startLumora, stopAll,
  type Browser, type Gateway, type Lumora,
} from './harness'
import { dataFolder, newAccount, simRequests, today, type SimRequest } from './gen'
import { byTest, login, waitText, waitVisible } from './pages'

const STUDIO_USER = studioUsers[0]!
const STUDIO_PASSWORD = 'studio1234'
const DRAFT_KEY = 'draft:drama'

let running: { gateway?: Gateway; app?: Lumora; browser?: Browser; extra?: Array<() => void> } = {}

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

interface StartOpts {
  taskMs?: number
  config?: Record<string, unknown>
  env?: Record<string, string>
  dialogs?: string
  draft?: unknown
  /** false: stay on the login view */
  signIn?: boolean
}

async function start(opts: StartOpts = {}) {
  const gateway = (running.gateway = await startGateway(['--task-ms', String(opts.taskMs ?? 600), '--video-ms', '1200']))
  const { dataDir, downloadDir } = dataFolder(gateway, opts.config)
  const env = { ...opts.env, ...(opts.dialogs ? { LUMORA_SCRIPTED_DIALOGS: opts.dialogs } : {}) }
  const app = (running.app = await startLumora({ dataDir, gateway, env, args: opts.dialogs ? ['--scripted-dialogs'] : [] }))
  await requireMethods(app, ['Generate', 'ComposeFilm', 'PickAudio', 'RevealFile', 'RedownloadResult'])
  const browser = (running.browser = await openBrowser())
  const page = browser.page
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(app.url)
  await waitVisible(page, 'login-card')
  await page.evaluate(
    ([key, draft]) => {
      localStorage.setItem('lumora.guideSeen', '1')
      if (draft !== undefined) localStorage.setItem(key as string, typeof draft === 'string' ? draft : JSON.stringify(draft))
    },
    [DRAFT_KEY, opts.draft] as const,
  )
  if (opts.signIn !== false) {
    await login(page, STUDIO_USER, STUDIO_PASSWORD)
    await waitVisible(page, 'frame')
  }
  return { gateway, app, browser, page, dataDir, downloadDir, errors }
}

async function openDrama(page: Page, origin: string): Promise<void> {
  await page.goto(`${origin}/#/drama`)
  await waitVisible(page, 'drama-view')
  await boardDrawn(page)
}

/** Waits for every shot card: a long storyboard is drawn a few cards per frame. */
async function boardDrawn(page: Page, timeout = 30000): Promise<void> {
  await page.waitForFunction(() => !document.querySelector('[data-testid="shot-list"][aria-busy="true"]'), undefined, { timeout })
}

const assetCreations = (log: SimRequest[]) =>
  log.filter((r) => r.method === 'POST' && /\/(api\/image-tasks|v1\/images)\/(generations|edits)$/.test(r.path) && fieldOf(r, 'model') === 'gpt-image-2')
const shotCreations = (log: SimRequest[]) =>
  log.filter(
    (r) =>
      r.method === 'POST' &&
      (/\/(api\/image-tasks|v1\/images)\/(generations|edits)$/.test(r.path) || r.path === '/v1/videos') &&
      fieldOf(r, 'model') !== 'gpt-image-2',
  )

type Logged = SimRequest & { form?: Array<{ name: string; value?: string }> }
function fieldOf(r: SimRequest, name: string): string | undefined {
  const j = r.json as Record<string, unknown> | undefined
  if (j && name in j) return String(j[name])
  return (r as Logged).form?.find((p) => p.name === name)?.value
}
const refCount = (r: SimRequest) =>
  ((r as Logged).form ?? []).filter((p) => ['image_url[]', 'image[]', 'input_reference[]'].includes(p.name)).length

async function cardStates(page: Page, id: 'asset-card' | 'shot-card'): Promise<string[]> {
  return page.$$eval(`[data-testid="${id}"]`, (els) =>
    els.map((e) => Array.from(e.classList).find((c) => c.startsWith('is-'))?.slice(3) ?? ''),
  )
}

async function waitStates(page: Page, id: 'asset-card' | 'shot-card', ok: (s: string[]) => boolean, timeout = 60000): Promise<string[]> {
  const end = Date.now() + timeout
  let s: string[] = []
  while (Date.now() < end) {
    s = await cardStates(page, id)
    if (ok(s)) return s
    await page.waitForTimeout(150)
  }
  throw new Error(`${id} states stayed ${JSON.stringify(s)}`)
}

const all = (state: string) => (s: string[]) => s.length > 0 && s.every((x) => x === state)

/** Both themes, one screenshot each. */
async function shots(page: Page, name: string): Promise<void> {
  for (const dark of [false, true]) {
    await page.evaluate((d) => document.documentElement.classList.toggle('dark', d), dark)
    await shot(page, `${name}-${dark ? 'dark' : 'light'}`)
  }
}

/** A second of quiet 8 kHz mono PCM as a WAV file. */
function wavFile(dir: string): string {
  const samples = 8000
  const b = Buffer.alloc(44 + samples * 2)
  b.write('RIFF', 0)
  b.writeUInt32LE(36 + samples * 2, 4)
  b.write('WAVEfmt ', 8)
  b.writeUInt32LE(16, 16)
  b.writeUInt16LE(1, 20)
  b.writeUInt16LE(1, 22)
  b.writeUInt32LE(8000, 24)
  b.writeUInt32LE(16000, 28)
  b.writeUInt16LE(2, 32)
  b.writeUInt16LE(16, 34)
  b.write('data', 36)
  b.writeUInt32LE(samples * 2, 40)
  for (let i = 0; i < samples; i++) b.writeInt16LE(Math.round(800 * Math.sin((i / 8000) * 2 * Math.PI * 440)), 44 + i * 2)
  const file = join(dir, '背景 音乐.wav')
  writeFileSync(file, b)
  return file
}

interface Probe {
  streams: Array<{ codec_type: string; width?: number; height?: number }>
  format: { duration: string }
}
const probe = (file: string): Probe =>
  JSON.parse(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,width,height:format=duration', '-of', 'json', file], {
      encoding: 'utf8',
    }),
  ) as Probe

const storedDraft = (page: Page) =>
  page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), DRAFT_KEY) as Promise<{
    shots: Array<{
      id: string; index: number; savedPath: string; seconds: number; mode: string; status: string
      prompt: string; videoPrompt: string; scene: string; characters: string[]; props: string[]
    }>
    assets: Array<{ status: string }>
  }>

describe('drama view', () => {
  it('goes from 用示例 to a film with music: requests, progress, the file, the library and the reveal', async () => {
    const dir = freshTemp('lumora-drama-')
    const wav = wavFile(dir)
    const dialogs = join(dir, 'dialogs.jsonl')
    writeFileSync(dialogs, JSON.stringify({ paths: [wav] }) + '\n')
    // a private session bus, watched, so the reveal can be seen without a desktop
    const out = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' })
    const [address, pid] = out.trim().split('\n')
    const monitorLog = join(dir, 'monitor.txt')
    writeFileSync(monitorLog, '')
    const monitor: ChildProcess = spawn('dbus-monitor', ['--address', address!], { stdio: ['ignore', 'pipe', 'ignore'] })
    monitor.stdout!.on('data', (d: Buffer) => appendFileSync(monitorLog, d))
    running.extra = [() => monitor.kill('SIGTERM'), () => process.kill(Number(pid), 'SIGTERM')]

    const { page, app, gateway, downloadDir, errors } = await start({
      dialogs,
      env: { DBUS_SESSION_BUS_ADDRESS: address! },
      draft: { maxShots: 3 },
      taskMs: 1500,
    })
    await openDrama(page, app.origin)
    await shots(page, 'drama-empty')
    await byTest(page, 'use-example').click()
    expect(await byTest(page, 'drama-script').inputValue()).toContain('老屋')
    await byTest(page, 'settings-toggle').click()
    await byTest(page, 'music-pick').click()
    await waitText(page, 'music-name', (t) => t === '背景 音乐.wav')
    await waitText(page, 'settings-summary', (t) => t === '电影感写实 · 3 镜 · 9:16 · 720p · BGM')

    // the progress message, as drawn
    await page.evaluate(() => {
      const seen: string[] = ((window as unknown as { __lines: string[] }).__lines = [])
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid="main-line"]')?.textContent ?? ''
        if (t.startsWith('正在合成成片')) seen.push(t)
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    await byTest(page, 'main-button').click()
    await waitText(page, 'main-button', (t) => t.includes('停止'))
    await waitStates(page, 'asset-card', (s) => s.includes('running'), 30000)
    // a speaking shot moves while the assets generate
    const talking = page.locator('[data-testid="shot-card"]', { has: page.locator('[data-testid="shot-line"]') }).first()
    await talking.locator('[data-testid="mode-video"]').click()
    await shots(page, 'drama-running')

    await waitVisible(page, 'film-bar', 150000)
    await shots(page, 'drama-film')
    const log = await simRequests(gateway)
    const assets = assetCreations(log)
    expect(assets.length).toBe(8)
    for (const r of assets) {
      const [w, h] = fieldOf(r, 'size')!.split('x').map(Number)
      expect(Math.abs(w! / h! - 16 / 9)).toBeLessThan(0.02)
      expect(fieldOf(r, 'resolution')).toBe('1K')
    }
    const draft = await storedDraft(page)
    expect(draft.shots.length).toBe(3)
    const shotsSent = shotCreations(log)
    expect(shotsSent.length).toBe(3)
    // one reference per named asset (all of them done by now)
    for (const s of draft.shots) {
      const sent = shotsSent.find((r) => fieldOf(r, 'prompt')!.includes(s.mode === 'video' ? s.videoPrompt : s.prompt))
      expect(sent, s.prompt).toBeDefined()
      expect(refCount(sent!)).toBe([s.scene, ...s.characters, ...s.props].filter(Boolean).length)
    }
    const video = shotsSent.find((r) => r.path === '/v1/videos')!
    expect(video).toBeDefined()
    expect(fieldOf(video, 'prompt')).toMatch(/台词（角色开口说出）：\n[^\n]+：「[^」]+」$/)

    const lines = await page.evaluate(() => (window as unknown as { __lines: string[] }).__lines)
    const percents = lines.map((l) => Number(/(\d+)%/.exec(l)?.[1] ?? -1)).filter((n) => n >= 0)
    expect(percents.length).toBeGreaterThan(0)
    expect([...percents].sort((a, b) => a - b)).toEqual(percents)
    expect(Math.max(...percents)).toBeGreaterThanOrEqual(97)

    const film = (await byTest(page, 'film-path').textContent())!.trim()
    expect(film.startsWith(join(downloadDir, today()) + '/')).toBe(true)
    const clip = draft.shots.find((s) => s.mode === 'video')!
    const clipInfo = probe(clip.savedPath)
    const filmInfo = probe(film)
    const size = (p: Probe) => p.streams.filter((s) => s.codec_type === 'video').map((s) => `${s.width}x${s.height}`)[0]
    expect(size(filmInfo)).toBe(size(clipInfo))
    const stills = draft.shots.filter((s) => s.mode !== 'video').reduce((n, s) => n + s.seconds, 0)
    expect(Math.abs(Number(filmInfo.format.duration) - (Number(clipInfo.format.duration) + stills))).toBeLessThan(0.5)
    expect(filmInfo.streams.some((s) => s.codec_type === 'audio')).toBe(true)
    const library = (await app.call('Library')) as Array<{ savedPath: string }>
    expect(library.some((e) => e.savedPath === film)).toBe(true)

    await byTest(page, 'film-reveal').click()
    const end = Date.now() + 10000
    let seen = ''
    while (Date.now() < end && !seen.includes('ShowItems')) {
      await page.waitForTimeout(200)
      seen = readFileSync(monitorLog, 'utf8')
    }
    expect(seen).toContain('member=ShowItems')
    expect(errors).toEqual([])
  }, 240000)

  it('runs go on while the user is elsewhere; a reload shows them done', async () => {
    const { page, app, gateway } = await start({ taskMs: 2500, draft: { maxShots: 3 } })
    await openDrama(page, app.origin)
    await byTest(page, 'use-example').click()
    await byTest(page, 'main-button').click()
    await waitStates(page, 'asset-card', (s) => s.includes('running'), 30000)
    await page.goto(`${app.origin}/#/image`)
    await waitText(page, 'route-title', (t) => t === '生图')
    await page.waitForTimeout(1000)
    await openDrama(page, app.origin)
    const back = await cardStates(page, 'asset-card')
    expect(back.some((s) => s === 'running' || s === 'done')).toBe(true)
    expect(await byTest(page, 'main-button').textContent()).toContain('停止')
    await waitStates(page, 'asset-card', all('done'), 60000)
    const log = await simRequests(gateway)
    const prompts = assetCreations(log).map((r) => fieldOf(r, 'prompt'))
    expect(prompts.length).toBe(8)
    expect(new Set(prompts).size).toBe(8)
    // the shots stage runs on; stop it, let it settle, and reload
    await byTest(page, 'main-button').click()
    await waitText(page, 'main-button', (t) => !t.includes('停止'), 60000)
    await page.reload()
    await waitVisible(page, 'drama-view')
    expect(await cardStates(page, 'asset-card')).toEqual(Array(8).fill('done'))
  }, 180000)

  it('a reload while generations run brings them back idle, keeps done ones and drops the film bar', async () => {
    const { page, app } = await start({ taskMs: 4000, config: { concurrency: 4 }, draft: { maxShots: 3 } })
    await openDrama(page, app.origin)
    await byTest(page, 'use-example').click()
    await byTest(page, 'main-button').click()
    await waitStates(page, 'asset-card', (s) => s.filter((x) => x === 'done').length >= 4 && s.includes('running'), 60000)
    await page.reload()
    await waitVisible(page, 'drama-view')
    const states = await cardStates(page, 'asset-card')
    expect(states.filter((s) => s === 'done').length).toBeGreaterThanOrEqual(4)
    expect(states.every((s) => s === 'done' || s === 'idle')).toBe(true)
    expect(await byTest(page, 'film-bar').count()).toBe(0)
    expect(await byTest(page, 'main-button').textContent()).toContain('继续：出资产图')
  }, 120000)

  it('stop during the one-click asset stage lets the running two finish, warns, and 出资产图 runs on', async () => {
    const { page, app, gateway } = await start({ taskMs: 3000, config: { concurrency: 2 }, draft: { maxShots: 3 } })
    await openDrama(page, app.origin)
    await byTest(page, 'use-example').click()
    await byTest(page, 'main-button').click()
    await waitStates(page, 'asset-card', (s) => s.filter((x) => x === 'running').length === 2, 30000)
    await byTest(page, 'main-button').click()
    await waitText(page, 'toast-text', (t) => t === '有资产没出图，先处理再继续', 30000)
    const states = await cardStates(page, 'asset-card')
    expect(states.filter((s) => s === 'done').length).toBe(2)
    expect(assetCreations(await simRequests(gateway)).length).toBe(2)
    await byTest(page, 'render-assets').click()
    await waitStates(page, 'asset-card', all('done'), 60000)
    expect(assetCreations(await simRequests(gateway)).length).toBe(8)
  }, 120000)

  it('one failing asset shows its text, the rest finish, and the one-click run warns and stops', async () => {
    const { page, app, gateway } = await start({ taskMs: 600, draft: { maxShots: 3 } })
    await gateway.setFaults({ fail_prompt: '花白平头' })
    await openDrama(page, app.origin)
    await byTest(page, 'use-example').click()
    await byTest(page, 'main-button').click()
    await waitText(page, 'toast-text', (t) => t === '有资产没出图，先处理再继续', 60000)
    const states = await cardStates(page, 'asset-card')
    expect(states.filter((s) => s === 'failed').length).toBe(1)
    expect(states.filter((s) => s === 'done').length).toBe(7)
    expect(await byTest(page, 'asset-error').textContent()).toBe('上游生成失败，积分已退回')
    expect(shotCreations(await simRequests(gateway)).length).toBe(0)
    await shots(page, 'drama-failed')
    await page.locator('[data-testid="asset-edit"]').first().click()
    await waitVisible(page, 'asset-editor')
    await shots(page, 'drama-asset-editor')
  }, 120000)

  it('shot 1 dragged onto shot 3 with real drag events; the order survives a reload', async () => {
    const { page, app } = await start({ draft: { maxShots: 'auto' } })
    await openDrama(page, app.origin)
    await byTest(page, 'use-example').click()
    await byTest(page, 'main-button').click()
    await waitVisible(page, 'shot-card', 30000)
    await boardDrawn(page)
    await byTest(page, 'main-button').click() // stop before the assets
    await waitText(page, 'main-button', (t) => !t.includes('停止'), 30000)
    const ids = () => page.$$eval('[data-testid="shot-card"]', (els) => els.map((e) => e.getAttribute('data-shot-id')))
    const before = await ids()
    const cards = page.locator('[data-testid="shot-card"]')
    // by the card's own padding (a press on its text box would select text instead)
    await cards.nth(0).evaluate((el) => el.scrollIntoView({ block: 'start' }))
    const from = (await cards.nth(0).boundingBox())!
    const to = (await cards.nth(2).boundingBox())!
    await page.mouse.move(from.x + 4, from.y + 4)
    await page.mouse.down()
    await page.mouse.move(from.x + 8, from.y + 30, { steps: 5 })
    await page.mouse.move(to.x + 4, to.y + to.height / 2, { steps: 10 })
    await page.mouse.up()
    const after = await ids()
    expect(after.slice(0, 4)).toEqual([before[1], before[2], before[0], before[3]])
    expect(await page.$$eval('[data-testid="shot-card"] strong', (els) => els.slice(0, 4).map((e) => e.textContent))).toEqual([
      '第 1 镜', '第 2 镜', '第 3 镜', '第 4 镜',
    ])
    await page.reload()
    await waitVisible(page, 'shot-card')
    await boardDrawn(page)
    expect(await ids()).toEqual(after)
  }, 90000)

  it('a malformed draft opens without a page error', async () => {
    const { page, app, errors } = await start({
      draft: { assets: { a: 1 }, shots: [7, { characters: 'x', dialogues: [null, { line: 3 }], seconds: 'x', id: 1 }, { id: 'same' }, { id: 'same' }], ratio: 5, maxShots: -4 },
    })
    await openDrama(page, app.origin)
    expect(await byTest(page, 'shot-card').count()).toBe(3)
    await byTest(page, 'settings-toggle').click()
    expect(await byTest(page, 'settings-summary').textContent()).toBe('电影感写实 · 镜头数自动 · 9:16 · 720p')
    expect(errors).toEqual([])
  }, 60000)

  it('a user off the list lands on /image, and ComposeFilm refuses them', async () => {
    const { page, app, gateway } = await start({ signIn: false })
    const name = await newAccount(gateway, 100)
    await login(page, name, 'pass1234')
    await waitVisible(page, 'frame')
    await page.goto(`${app.origin}/#/drama`)
    await waitText(page, 'route-title', (t) => t === '生图')
    expect(new URL(page.url()).hash).toBe('#/image')
    const refused = await page.evaluate(async () => {
      try {
        await window.lumora!.call('ComposeFilm', { title: 't', ratio: '9:16', bgm: '', shots: [{ path: '/tmp/x.png', kind: 'image', seconds: 3 }] })
        return 'no error'
      } catch (e) {
        return String(e instanceof Error ? e.message : e)
      }
    })
    expect(refused).toBe('短剧功能抓紧开发中，敬请期待')
  }, 60000)
})
