import { describe, expect, it } from 'vitest'
import { reactive, toRaw, watch } from 'vue'
import { bridge } from '../bridge'
import { FakeBridge, FakeClock, flush } from '../queue/testing'
import { installFakeBridge } from '../testing/fakeBridge'
import { exampleStoryboard } from './example'
import { newShot, type AssetRecord, type DramaDraft } from './records'
import { createStudio } from './studio'

interface Opts {
  concurrency?: number
  draft?: unknown
  call?: (method: string, ...args: unknown[]) => Promise<unknown>
  listen?: (name: string, cb: (v: unknown) => void) => () => void
}

function setup(opts: Opts = {}) {
  const clock = new FakeClock()
  const fake = new FakeBridge()
  let stored: unknown = opts.draft ?? null
  const writes: DramaDraft[] = []
  const toasts: Array<[string, string]> = []
  let refreshes = 0
  const settings = { concurrency: opts.concurrency ?? 10 }
  const studio = createStudio({
    call: opts.call ?? fake.call,
    listen: opts.listen ?? (() => () => {}),
    clock,
    draft: {
      load: () => stored,
      save: (f) => {
        writes.push(JSON.parse(JSON.stringify(f)))
        stored = JSON.parse(JSON.stringify(f))
      },
    },
    settings,
    toast: (m, k) => toasts.push([m, k]),
    refreshBalance: () => {
      refreshes++
    },
    wrap: <T extends object>(v: T) => reactive(v) as T,
    unwrap: <T extends object>(v: T) => toRaw(v),
    watch: (getter, changed) => void watch(getter, changed),
  })
  return { studio, s: studio.state, clock, fake, writes, toasts, settings, refreshes: () => refreshes, stored: () => stored as DramaDraft }
}

/** A seeded storyboard: the example's assets and shots, nothing generated. */
function seeded(opts: Opts = {}, assets = 8) {
  const t = setup(opts)
  const board = exampleStoryboard()
  t.studio.useStoryboard(board)
  t.s.assets.splice(assets)
  return t
}

const generates = (f: FakeBridge) => f.calls.filter((c) => c.method === 'Generate')
const prompts = (f: FakeBridge) => generates(f).map((c) => (c.args[0] as { prompt: string }).prompt)
const ok = (name: string) => ({ value: { savedPath: `/pics/${name}.png`, thumb: `/local?p=${name}` } })

describe('the stages', () => {
  it.each([1, 3])('never runs more than %i generations at once', async (concurrency) => {
    const t = seeded({ concurrency })
    const run = t.studio.renderAssets()
    let most = 0
    for (let i = 0; i < 8; i++) {
      await flush()
      most = Math.max(most, t.fake.open.length)
      t.fake.settle('Generate', ok(`a${i}`))
    }
    expect(await run).toBe(true)
    expect(most).toBe(concurrency)
    expect(generates(t.fake).length).toBe(8)
    const first = generates(t.fake)[0]!.args[0]
    expect(first).toMatchObject({ kind: 'image', model: 'gpt-image-2', ratio: '16:9', resolution: '1K', refs: [] })
  })

  it('stop lets running items finish, starts none, warns, and 出资产图 then runs', async () => {
    const t = seeded({ concurrency: 2 }, 4)
    const all = t.studio.runAllStages()
    await flush()
    expect(t.fake.open.length).toBe(2)
    expect(t.s.running).toBe(true)
    await t.studio.runAllStages() // the main button is the stop button now
    expect(t.s.abort).toBe(true)
    t.fake.settle('Generate', ok('a'))
    t.fake.settle('Generate', ok('b'))
    await all
    expect(generates(t.fake).length).toBe(2)
    expect(t.s.assets.filter((a) => a.status === 'done').length).toBe(2)
    expect(t.toasts.at(-1)).toEqual(['有资产没出图，先处理再继续', 'warn'])
    expect([t.s.running, t.s.auto, t.s.active]).toEqual([false, false, -1])

    const again = t.studio.renderAssets()
    await flush()
    expect(generates(t.fake).length).toBe(4)
    t.fake.settle('Generate', ok('c'))
    t.fake.settle('Generate', ok('d'))
    expect(await again).toBe(true)
  })

  it("a card's run on an item waiting in the pool sends one Generate in all", async () => {
    const t = seeded({ concurrency: 1 }, 2)
    const second = t.s.assets[1]!
    const run = t.studio.renderAssets()
    await flush()
    const card = t.studio.generateAsset(second)
    await flush()
    expect(generates(t.fake).length).toBe(2)
    t.fake.settleFor(t.s.assets[0]!.prompt, ok('a'))
    await flush()
    expect(generates(t.fake).length).toBe(2) // the pool joined the card's generation
    t.fake.settleFor(second.prompt, ok('b'))
    expect(await card).toBe(true)
    expect(await run).toBe(true)
    expect(generates(t.fake).length).toBe(2)
  })

  it('"改完重出图" on a running asset sends nothing new', async () => {
    const t = seeded({}, 1)
    const a = t.s.assets[0]!
    const first = t.studio.generateAsset(a)
    await flush()
    a.prompt = '改过的提示词'
    const second = t.studio.generateAsset(a)
    expect(second).toBe(first)
    await flush()
    expect(generates(t.fake).length).toBe(1)
    t.fake.settle('Generate', ok('a'))
    expect(await second).toBe(true)
  })

  it('an item deleted or disabled mid-stage is not generated, and the stage is complete without it', async () => {
    const t = seeded({ concurrency: 1 }, 3)
    const assetsRun = t.studio.renderAssets()
    await flush()
    t.s.assets[1]!.enabled = false
    t.fake.settle('Generate', ok('a'))
    await flush()
    t.fake.settle('Generate', ok('c'))
    expect(await assetsRun).toBe(true)
    expect(prompts(t.fake)).toEqual([t.s.assets[0]!.prompt, t.s.assets[2]!.prompt])

    t.s.shots.splice(3)
    const shotsRun = t.studio.renderShots()
    await flush()
    t.studio.removeShot(t.s.shots[1]!)
    t.fake.settle('Generate', ok('s1'))
    await flush()
    t.fake.settle('Generate', ok('s3'))
    expect(await shotsRun).toBe(true)
    expect(generates(t.fake).length).toBe(4)
  })

  it('a failed item does not stop the stage, whose verdict is then false', async () => {
    const t = seeded({ concurrency: 1 }, 2)
    const run = t.studio.renderAssets()
    await flush()
    t.fake.settle('Generate', { error: '上游拒绝：提示词触发内容策略' })
    await flush()
    t.fake.settle('Generate', ok('b'))
    expect(await run).toBe(false)
    expect(t.s.assets[0]).toMatchObject({ status: 'failed', error: '上游拒绝：提示词触发内容策略' })
    expect(t.refreshes()).toBe(2)
  })

  it('a shot sends its mode, the view ratio, its references and no model', async () => {
    const t = seeded({}, 8)
    t.s.ratio = '16:9'
    for (const a of t.s.assets) Object.assign(a, { status: 'done', savedPath: `/pics/${a.name}.png` })
    const shot = t.s.shots[1]! // 老屋院子, 林父, one line
    shot.mode = 'video'
    void t.studio.generateShot(shot)
    await flush()
    const req = generates(t.fake)[0]!.args[0] as Record<string, unknown>
    expect(req).toMatchObject({ kind: 'video', model: '', ratio: '16:9', resolution: '', duration: '', refs: ['/pics/老屋院子.png', '/pics/林父.png'] })
    expect(String(req.prompt).endsWith('台词（角色开口说出）：\n林父：「回来了？饭在锅里热着。」')).toBe(true)
    // a blank prompt is not generated
    t.s.shots.push({ ...newShot('blank', 5), prompt: '  ' })
    expect(await t.studio.generateShot(t.s.shots.at(-1)!)).toBe(false)
    expect(generates(t.fake).length).toBe(1)
  })
})

describe('undownloaded results', () => {
  const undownloaded = { value: { undownloaded: true, resultUrl: 'http://gw/r.png' } }

  it('keeps the item running and fetches it with RedownloadResult until it has a path', async () => {
    const t = seeded({}, 1)
    const a = t.s.assets[0]!
    const run = t.studio.generateAsset(a)
    await flush()
    t.fake.settle('Generate', undownloaded)
    await flush()
    expect(a.status).toBe('running')
    const first = t.fake.settle('RedownloadResult', { error: '下载失败' })
    expect(first.args[0]).toBe('http://gw/r.png')
    expect(first.args[1]).not.toHaveProperty('transparent')
    await t.clock.advance(4999)
    expect(t.fake.count('RedownloadResult')).toBe(1)
    await t.clock.advance(1)
    t.fake.settle('RedownloadResult', ok('a'))
    expect(await run).toBe(true)
    expect(a).toMatchObject({ status: 'done', savedPath: '/pics/a.png' })
  })

  it('fails with the native text after the last try, and its next run downloads before generating', async () => {
    const t = seeded({}, 1)
    const a = t.s.assets[0]!
    const run = t.studio.generateAsset(a)
    await flush()
    t.fake.settle('Generate', undownloaded)
    for (let i = 0; i < 4; i++) {
      await t.clock.advance(20_000)
      t.fake.settle('RedownloadResult', { error: `下载失败 ${i}` })
    }
    expect(await run).toBe(false)
    expect(a).toMatchObject({ status: 'failed', error: '下载失败 3', savedPath: '' })
    expect(t.fake.count('RedownloadResult')).toBe(4)

    const again = t.studio.generateAsset(a)
    await flush()
    expect(t.fake.count('Generate')).toBe(1)
    t.fake.settle('RedownloadResult', ok('a'))
    expect(await again).toBe(true)
    expect(t.fake.count('Generate')).toBe(1)
  })
})

describe('the draft', () => {
  it('ticks alone write nothing; an edit mid-run is written 400 ms later; a pending save is flushed', async () => {
    const t = seeded({}, 2)
    await t.clock.advance(1000)
    t.writes.length = 0
    void t.studio.generateAsset(t.s.assets[0]!)
    await t.clock.advance(10_000)
    expect(t.s.assets[0]!.progress).toBeGreaterThan(0.5)
    expect(t.writes.length).toBe(0)

    t.s.shots[0]!.prompt = '改了'
    await t.clock.advance(200)
    t.s.shots[0]!.prompt = '改了两次'
    await t.clock.advance(399)
    expect(t.writes.length).toBe(0) // the second change restarted the wait
    await t.clock.advance(1)
    expect(t.writes.length).toBe(1)
    expect(t.writes[0]!.shots[0]!.prompt).toBe('改了两次')

    t.s.title = '新片名'
    await flush()
    t.studio.flushSave()
    expect(t.writes.at(-1)!.title).toBe('新片名')
    await t.clock.advance(1000)
    expect(t.writes.length).toBe(2)
  })

  it('an answer lands in the state and the stored draft at once', async () => {
    const t = seeded({}, 1)
    void t.studio.generateAsset(t.s.assets[0]!)
    await flush()
    t.fake.settle('Generate', ok('a'))
    await flush()
    expect(t.stored().assets[0]).toMatchObject({ status: 'done', savedPath: '/pics/a.png', progress: 1 })
  })

  it('reading a draft with running items brings them back idle, done ones done', () => {
    const t = setup({
      draft: { assets: [{ id: 'a1', name: 'x', status: 'running', savedPath: '' }, { id: 'a2', name: 'y', status: 'done', savedPath: '/y.png' }] },
    })
    expect(t.s.assets.map((a: AssetRecord) => a.status)).toEqual(['idle', 'done'])
    expect(t.s.filmPath).toBe('')
  })
})

describe('writing and composing', () => {
  it('writes the storyboard on the clock and saves it at once', async () => {
    const t = setup()
    expect(await t.studio.writeStoryboard()).toBe(false)
    expect(t.toasts.at(-1)).toEqual(['先写一句主题，或直接粘贴一段小说 / 剧本', 'warn'])
    t.s.script = '老屋'
    const run = t.studio.writeStoryboard()
    await t.clock.advance(1000)
    expect([t.s.running, t.s.active, t.s.message]).toEqual([true, 0, '正在改编为节拍剧本…'])
    expect(t.s.chars).toBeGreaterThan(0)
    await t.clock.advance(8000)
    expect(await run).toBe(true)
    expect(t.toasts.at(-1)).toEqual(['已拆出 8 个资产、8 个分镜', 'ok'])
    expect(t.stored().shots.length).toBe(8)
    expect([t.s.running, t.s.active, t.s.message]).toEqual([false, -1, ''])
  })

  it('requestCompose stops its own listener on success and on failure; another keeps hearing', async () => {
    let fail = false
    const fake = installFakeBridge({
      ComposeFilm: async () => {
        fake.emit('composeProgress', 0.5)
        if (fail) throw new Error('混入背景音乐失败：坏文件')
        return { savedPath: '/films/老屋.mp4' }
      },
    })
    const other: unknown[] = []
    const stopOther = bridge.listen('composeProgress', (v) => other.push(v))
    const t = seeded({ call: bridge.call, listen: bridge.listen }, 1)
    for (const s of t.s.shots) Object.assign(s, { status: 'done', savedPath: `/s/${s.index}.png` })

    const seen: number[] = []
    const film = await t.studio.requestCompose({ title: 't', ratio: '9:16', bgm: '', shots: [] }, (p) => seen.push(p))
    expect(film.savedPath).toBe('/films/老屋.mp4')
    expect(seen).toEqual([0.5, 1])
    fake.emit('composeProgress', 0.7)
    expect(seen).toEqual([0.5, 1])
    expect(other).toEqual([0.5, 0.7])

    fail = true
    expect(await t.studio.composeCut()).toBe(false)
    expect(t.toasts.at(-1)).toEqual(['混入背景音乐失败：坏文件', 'warn'])
    fake.emit('composeProgress', 0.9)
    expect(other).toEqual([0.5, 0.7, 0.5, 0.9])
    stopOther()

    fail = false
    expect(await t.studio.composeCut()).toBe(true)
    expect(t.s.filmPath).toBe('/films/老屋.mp4')
    const req = fake.argsOf('ComposeFilm').at(-1)![0] as { title: string; shots: unknown[] }
    expect(req.title).toBe('老屋')
    expect(req.shots.length).toBe(8)
  })

  it('composing before every shot is done warns and sends nothing', async () => {
    const t = seeded({}, 1)
    expect(await t.studio.composeCut()).toBe(false)
    expect(t.toasts.at(-1)).toEqual(['还有分镜没出片', 'warn'])
    expect(t.fake.count('ComposeFilm')).toBe(0)
  })

  it('the drag edits go through the remembered position', () => {
    const t = seeded({}, 1)
    t.s.shots.splice(4)
    const [a, , c] = t.s.shots
    t.studio.dragStart(a!)
    t.studio.dropOn(c!)
    expect(t.s.shots.map((s) => s.id.split('_')[1])).toEqual(['1', '2', '0', '3'])
    t.studio.dropOn(a!) // nothing remembered: nothing moves
    expect(t.s.shots.map((s) => s.index)).toEqual([1, 2, 3, 4])
    t.studio.insertShotAfter(null)
    t.studio.insertShotAfter(null)
    expect(new Set(t.s.shots.map((s) => s.id)).size).toBe(6)
  })
})
