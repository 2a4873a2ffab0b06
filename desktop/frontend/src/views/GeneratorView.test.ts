// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import GeneratorView from './GeneratorView.vue'
import GalleryGrid from '../components/GalleryGrid.vue'
import { dropModelCache } from '../catalog'
import { taskQueue } from '../queue/store'
import { loadDraft, memoryStorage, readPromptHistory, saveDraft, useStorage } from '../storage'
import { auth } from '../stores/auth'
import { handoff } from '../stores/handoff'
import { settings } from '../stores/settings'
import { ui } from '../stores/ui'
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge'

const managed = (list: object[]) => ({ data: list })
const IMAGE_MODEL = {
  id: 'img-a', name: 'A', type: 'image', weight: 5, ratios: ['1:1', '16:9'], resolutions: ['1K', '2K'],
  image_to_image: true, max_reference_images: 2, prices: { '1K': 16, '2K': 32 },
}
const VIDEO_MODEL = {
  id: 'vid-a', name: 'V', type: 'video', weight: 5, ratios: ['16x9', '9x16'], resolutions: ['720p'],
  durations: ['5s', '10s'], max_reference_images: 1, prices: { '720p': 25 }, duration_prices: { '5s': 0, '10s': 45 },
}
const row = (i: number, over: object = {}) => ({
  id: `loc_${i}`, ts: 1000 - i, kind: 'image', model: 'img-a', prompt: `第 ${i} 张`, ratio: '1:1', resolution: '1K',
  path: `/out/${i}.png`, savedPath: `/out/${i}.png`, thumb: `/localthumb?p=${i}`, full: `/local?p=${i}`, ...over,
})

let fake: FakeBridge
let mem: ReturnType<typeof memoryStorage>
const wrappers: Array<ReturnType<typeof mount>> = []

function setup(answers: Record<string, unknown> = {}, models: object[] = [IMAGE_MODEL, VIDEO_MODEL]) {
  // A test's `Library` stands for the whole index; the gallery asks it for one kind's rows.
  const { Library: lib = [], ...rest } = answers
  fake = installFakeBridge({
    ManagedModels: managed(models),
    Catalog: { data: [] },
    VideoPresets: { data: [] },
    LibraryQuery: (q: { kind?: string; limit?: number }) => {
      const all = (typeof lib === 'function' ? lib() : lib) as Array<{ kind?: string }>
      const rows = all.filter((r) => (r.kind || 'image') === q.kind)
      return { rows: rows.slice(0, q.limit), total: rows.length, withFile: rows.length }
    },
    Generate: () => new Promise(() => {}),
    Balance: 1000,
    SaveSettings: null,
    ...rest,
  })
}

async function view(kind: 'image' | 'video') {
  const w = mount(GeneratorView, { props: { kind }, attachTo: document.body })
  wrappers.push(w)
  await flushPromises()
  await flushPromises()
  return w
}

const button = (w: ReturnType<typeof mount>) => w.find('[data-testid="generate"]')
async function type(w: ReturnType<typeof mount>, text: string) {
  await w.find('[data-testid="prompt"]').setValue(text)
}

beforeEach(() => {
  mem = memoryStorage({ seededPrompt: '1' })
  useStorage(mem)
  dropModelCache()
  taskQueue.reset()
  auth.credits = 1000
  ui.toast = null
  ui.showHidden = false
  Object.assign(settings, { concurrency: 10, autoRetry: false, notifyOnDone: true, pageSize: 60 })
})
afterEach(() => {
  for (const w of wrappers.splice(0)) w.unmount()
  taskQueue.reset()
})

describe('generator view', () => {
  it('shows a video model’s 16x9 as 16:9 and sends it back in the model’s notation', async () => {
    setup()
    const w = await view('video')
    expect(w.findAll('[data-testid="ratio-chips"] button').map((b) => b.text())).toEqual(['16:9', '9:16'])
    await type(w, '海边日落')
    await w.find('[data-ratio="16:9"]').trigger('click')
    await w.find('[data-testid="copies"]').setValue('2')
    await w.find('[data-testid="copies"]').trigger('change')
    expect(button(w).text()).toBe('生成 2 张 · 50 积分')
    await button(w).trigger('click')
    await flushPromises() // a batch's tasks start in a task of their own
    const req = fake.argsOf('Generate')[0]![0] as Record<string, unknown>
    expect(req).toMatchObject({ kind: 'video', model: 'vid-a', ratio: '16x9', resolution: '720p', duration: '5s', prompt: '海边日落' })
    expect(fake.argsOf('Generate')).toHaveLength(2)
    expect(auth.credits).toBe(950)
    expect(readPromptHistory()[0]).toBe('海边日落')
  })

  it.each([
    ['250', '100'],
    ['0', '3'],
    ['abc', '3'],
  ])('a typed count of %s shows %s', async (typed, shown) => {
    setup()
    const w = await view('image')
    const field = w.find('[data-testid="copies"]')
    await field.setValue('3')
    await field.trigger('change')
    await field.setValue(typed)
    await field.trigger('change')
    expect((field.element as HTMLInputElement).value).toBe(shown)
  })

  it('names the blocking reason on the button and in a notice on Ctrl+Enter', async () => {
    setup()
    const w = await view('image')
    await type(w, '   ')
    expect(button(w).text()).toBe('请输入提示词')
    expect(button(w).attributes('disabled')).toBeDefined()
    await w.find('[data-testid="prompt"]').trigger('keydown', { key: 'Enter', ctrlKey: true })
    expect(ui.toast).toMatchObject({ message: '请输入提示词', kind: 'warn' })
    expect(fake.argsOf('Generate')).toHaveLength(0)
  })

  it('blocks a submission the balance cannot pay and offers the top-up', async () => {
    setup({ OpenTopUp: () => { throw new Error('') } })
    auth.credits = 50
    const w = await view('image')
    await type(w, '猫')
    await w.find('[data-testid="copies"]').setValue('4')
    await w.find('[data-testid="copies"]').trigger('change')
    expect(button(w).text()).toBe('积分不足')
    expect(w.find('[data-testid="gen-hint"]').text()).toContain('余额 50，还差 14 积分')
    await w.find('[data-testid="topup"]').trigger('click')
    await flushPromises()
    expect(ui.toast?.message).toBe('打不开充值页')
  })

  it('lets an unpriced model through with any balance', async () => {
    setup({}, [{ ...IMAGE_MODEL, prices: {} }])
    auth.credits = 0
    const w = await view('image')
    await type(w, '猫')
    await w.find('[data-testid="copies"]').setValue('3')
    await w.find('[data-testid="copies"]').trigger('change')
    expect(w.find('[data-testid="bill"]').text()).toContain('价格未知')
    expect(button(w).text()).toBe('生成 3 张')
    await button(w).trigger('click')
    await flushPromises()
    expect(fake.argsOf('Generate')).toHaveLength(3)
    expect(auth.credits).toBe(0)
  })

  it('goes back to page 1 when the filter changes', async () => {
    settings.pageSize = 10 // few cards keep the test quick; the rule is the same at 60
    setup({ Library: Array.from({ length: 20 }, (_, i) => row(i)) })
    const w = await view('image')
    // one kind's newest rows, hidden ones too, never the whole listing
    expect(fake.argsOf('Library')).toEqual([])
    expect(fake.argsOf('LibraryQuery')).toEqual([[{ kind: 'image', showHidden: true, offset: 0, limit: 500 }]])
    expect(w.findAll('[data-testid="card"], .card-wait')).toHaveLength(10) // cards, or frames waiting for theirs
    const next = w.findAll('[data-testid="pager"] button').find((b) => b.text() === '2')!
    await next.trigger('click')
    await flushPromises() // the new page's cards mount in the next frame
    expect(w.find('[data-testid="card"]').attributes('data-id')).toBe('loc_10')
    await w.find('[data-testid="filter-done"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="card"]').attributes('data-id')).toBe('loc_0')
  })

  it('mounts a long page of cards a few at a time, top first, until every card is there', async () => {
    // Frames are stepped by hand, so what one frame mounts is exact.
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    try {
      settings.pageSize = 40
      setup({ Library: Array.from({ length: 40 }, (_, i) => row(i)) })
      const w = await view('image')
      const ids = () => w.findAll('[data-testid="card"]').map((c) => c.attributes('data-id'))
      const top = (n: number) => Array.from({ length: n }, (_, i) => `loc_${i}`)
      const waiting = () => w.findAll('.card-wait').length
      // Nothing mounts before the first frame; until its turn a card holds its place as an
      // empty frame, and only the next 24 have theirs drawn yet.
      expect(ids()).toEqual([])
      expect(waiting()).toBe(24)
      // a frame that began before the step was asked for (the change came from input handled
      // inside it) leaves the step to the frame after
      expect(frames).toHaveLength(1)
      frames.shift()!(0)
      await flushPromises()
      expect(ids()).toEqual([])
      for (const [mounted, frameCount] of [[8, 24], [16, 24], [24, 16], [32, 8], [40, 0]] as const) {
        expect(frames).toHaveLength(1)
        frames.shift()!(performance.now())
        await flushPromises()
        expect(ids()).toEqual(top(mounted))
        expect(waiting()).toBe(frameCount)
      }
      expect(frames).toHaveLength(0) // nothing left waiting for a frame
    } finally {
      vi.unstubAllGlobals()
    }
  })

  // Either action failing part-way: the dialog stays open and usable, the list is read again
  // (some files may already have changed), and the native text is shown.
  it.each([
    ['delete', 'delete-files', 'DeleteFiles', '有 1 个文件删不掉'],
    ['hide', 'delete-hide', 'HideResults', '这些素材不在本机索引里，没法从列表里移走'],
  ])('keeps the dialog usable after a failed %s and reloads the list', async (_, testId, method, text) => {
    let listed = 0
    setup({
      Library: () => (listed++ === 0 ? [row(1), row(2)] : [row(1)]),
      [method]: () => {
        throw new Error(text)
      },
    })
    const w = await view('image')
    await w.find('[data-testid="delete-mode"]').trigger('click')
    for (const pick of w.findAll('[data-testid="card"] .gpic')) await pick.trigger('click')
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 2 / 2')
    await w.find('[data-testid="delete-go"]').trigger('click')
    await w.find(`[data-testid="${testId}"]`).trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ message: text, kind: 'warn' })
    expect(w.find('[data-testid="delete-dialog"]').exists()).toBe(true)
    for (const id of ['delete-files', 'delete-hide']) expect(w.find(`[data-testid="${id}"]`).attributes('disabled')).toBeUndefined()
    expect(listed).toBe(2)
    expect(w.findAll('[data-testid="card"]').map((c) => c.attributes('data-id'))).toEqual(['loc_1'])
    expect(fake.argsOf(method)).toEqual([[['/out/1.png', '/out/2.png']]])
  })

  it('hides the selection once per file and reports the count', async () => {
    // a finished task whose file the library also lists, and two library rows naming one file
    let done: ((v: unknown) => void) | null = null
    const hidden: string[] = []
    const rows = () => [row(7), row(1), row(9, { path: '/out/1.png', savedPath: '/out/1.png' }), row(2)]
    setup({
      Generate: () => new Promise((r) => (done = r)),
      Library: () => (done ? rows().filter((r) => !hidden.includes(r.savedPath)) : []),
      HideResults: (paths: unknown) => {
        hidden.push(...(paths as string[]))
        return (paths as string[]).length
      },
    })
    const first = await view('image')
    await type(first, '猫')
    await button(first).trigger('click')
    await flushPromises()
    done!({ savedPath: '/out/7.png', thumb: '/localthumb?p=7', full: '/local?p=7' })
    await flushPromises()
    first.unmount()
    wrappers.splice(wrappers.indexOf(first), 1)

    const w = await view('image')
    ui.showHidden = true
    await w.find('[data-testid="delete-mode"]').trigger('click')
    await w.find('[data-testid="select-all"]').trigger('click')
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 4 / 4')
    await w.find('[data-testid="delete-go"]').trigger('click')
    await w.find('[data-testid="delete-hide"]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('HideResults')).toEqual([[['/out/7.png', '/out/1.png', '/out/2.png']]])
    expect(ui.toast).toMatchObject({ message: '已从列表移走 3 个，文件都还在；点「显示全部」能找回来', kind: 'ok' })
    expect(ui.showHidden).toBe(false)
    expect(w.find('[data-testid="delete-dialog"]').exists()).toBe(false)
    expect(taskQueue.tasks.filter((t) => t.savedPath === '/out/7.png')).toEqual([])
    expect(w.findAll('[data-testid="card"]')).toHaveLength(0)
  })

  // Left while the 400 ms save is pending, left in the same turn as the keystroke (before the
  // fields' watcher has run at all), and a page that goes away (a reload, a closed window)
  // without unmounting anything.
  it.each([
    ['the view closes after the change was noticed', true, 'unmount'],
    ['the view closes before the change was noticed', false, 'unmount'],
    ['the page goes away', true, 'pagehide'],
  ])('saves a draft edit made just before %s', async (_, settled, how) => {
    setup()
    const w = await view('image')
    const field = w.find('[data-testid="prompt"]').element as HTMLTextAreaElement
    field.value = '刚写的'
    field.dispatchEvent(new Event('input'))
    if (settled) await flushPromises()
    if (how === 'pagehide') window.dispatchEvent(new Event('pagehide'))
    else {
      w.unmount()
      wrappers.splice(wrappers.indexOf(w), 1)
    }
    expect(loadDraft('image')).toMatchObject({ prompt: '刚写的', chosen: ['img-a'], copies: 1 })
  })

  it('leaves the stored draft alone when the view closes before it was read', async () => {
    saveDraft('image', { prompt: '上次的草稿', copies: 4 })
    setup({ ManagedModels: () => new Promise(() => {}) })
    const w = mount(GeneratorView, { props: { kind: 'image' }, attachTo: document.body })
    await flushPromises()
    w.unmount()
    expect(loadDraft('image')).toMatchObject({ prompt: '上次的草稿', copies: 4 })
  })

  it('puts the sample prompt in once ever', async () => {
    mem.removeItem('seededPrompt')
    setup()
    const w = await view('image')
    expect((w.find('[data-testid="prompt"]').element as HTMLTextAreaElement).value).toBe('一只橘猫坐在窗台上，逆光，胶片颗粒')
    expect(mem.getItem('seededPrompt')).toBe('1')
  })

  it('makes four more of a result with the chosen model when its own is gone', async () => {
    setup({ Library: [row(1, { model: 'retired-model', resolution: '1K' })] })
    const w = await view('image')
    await w.find('[data-testid="card-open"]').trigger('focusin')
    await w.find('[data-testid="card-more"]').trigger('click')
    await flushPromises()
    const reqs = fake.argsOf('Generate').map((a) => a[0] as Record<string, unknown>)
    expect(reqs).toHaveLength(4)
    expect(reqs[0]).toMatchObject({ model: 'img-a', prompt: '第 1 张', resolution: '1K' })
    expect(ui.toast).toMatchObject({ message: '再来 4 张', kind: 'ok' })
    expect(auth.credits).toBe(1000 - 4 * 16)
  })

  it('updates a finishing task’s card, the band and the counts without building the view or the page of cards again', async () => {
    const done: Array<(v: unknown) => void> = []
    setup({ Generate: () => new Promise((r) => done.push(r)) })
    const w = await view('image')
    await type(w, '猫')
    await w.find('[data-testid="copies"]').setValue('3')
    await w.find('[data-testid="copies"]').trigger('change')
    await button(w).trigger('click')
    await flushPromises()
    const grid = w.findComponent(GalleryGrid)
    const statuses = () => w.findAll('[data-testid="card"]').map((c) => c.attributes('data-status'))
    const result = (n: number) => ({ savedPath: `/out/${n}.png`, thumb: `/localthumb?p=${n}`, full: `/local?p=${n}` })
    // the first result also brings the export and delete buttons: the view draws them
    done[0]!(result(1))
    await flushPromises()
    expect(statuses()).toEqual(['running', 'running', 'done'])
    expect(w.find('[data-testid="filter-running"]').text()).toBe('进行中 2')
    const built = grid.vm.$.subTree // replaced whenever the grid renders again
    const viewBuilt = w.vm.$.subTree // and the view
    done[1]!(result(2))
    await flushPromises()
    expect(statuses()).toEqual(['running', 'done', 'done'])
    expect(w.find('[data-testid="batch-band"]').text()).toContain('已完成 2')
    expect(w.find('[data-testid="filter-running"]').text()).toBe('进行中 1')
    expect(grid.vm.$.subTree).toBe(built)
    expect(w.vm.$.subTree).toBe(viewBuilt)
  })

  it('再来 handed over from a template set keeps its subject picture and count', async () => {
    setup()
    // the templates view hands over a task of its last set, with the subject as its reference
    handoff.setup = { item: { ...row(3), refs: ['/in/杯子.png'] } as never, action: 'more', n: 3 }
    const w = await view('image')
    expect(handoff.setup).toBeNull()
    expect(w.findAll('[data-testid="ref-tile"]').map((t) => t.attributes('data-path'))).toEqual(['/in/杯子.png'])
    expect((w.find('[data-testid="copies"]').element as HTMLInputElement).value).toBe('3')
    expect((w.find('[data-testid="prompt"]').element as HTMLTextAreaElement).value).toBe('第 3 张')
  })

  it('shows a finished task and its library row as one card', async () => {
    let done: ((v: unknown) => void) | null = null
    setup({
      Generate: () => new Promise((r) => (done = r)),
      Library: () => (done ? [row(7)] : []),
    })
    const w = await view('image')
    await type(w, '猫')
    await button(w).trigger('click')
    await flushPromises()
    done!({ savedPath: '/out/7.png', thumb: '/localthumb?p=7', full: '/local?p=7' })
    await flushPromises()
    w.unmount()
    wrappers.splice(wrappers.indexOf(w), 1)
    const again = await view('image')
    expect(again.findAll('[data-testid="card"]').map((c) => c.attributes('data-status'))).toEqual(['done'])
  })
})
