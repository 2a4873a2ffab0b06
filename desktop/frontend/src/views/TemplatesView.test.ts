// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import TemplatesView from './TemplatesView.vue'
import EmptyView from './EmptyView.vue'
import { dropModelCache } from '../catalog'
import { taskQueue } from '../queue/store'
import { loadDraft, memoryStorage, saveDraft, useStorage } from '../storage'
import { auth } from '../stores/auth'
import { handoff } from '../stores/handoff'
import { ui } from '../stores/ui'
import { installFakeBridge } from '../testing/fakeBridge'

const IMAGE_MODEL = {
  id: 'img-a', name: 'A', type: 'image', weight: 5, ratios: ['1:1', '16:9', '9:16', '4:3', '3:4'], resolutions: ['1K', '2K'],
  image_to_image: true, max_reference_images: 2, prices: { '1K': 10, '2K': 20 },
}
const IMAGE_B = { ...IMAGE_MODEL, id: 'img-b', name: 'B', weight: 1 }

const wrappers: Array<ReturnType<typeof mount>> = []

async function view(answers: Record<string, unknown> = {}) {
  installFakeBridge({
    ManagedModels: { data: [IMAGE_MODEL, IMAGE_B] },
    Catalog: { data: [] },
    VideoPresets: { data: [] },
    LibraryQuery: { rows: [], total: 0, withFile: 0 },
    Generate: () => new Promise(() => {}),
    Balance: 1000,
    PickSaveDir: '/home/u/出图',
    ...answers,
  })
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)', component: EmptyView }] })
  const w = mount(TemplatesView, { global: { plugins: [router] }, attachTo: document.body })
  wrappers.push(w)
  await flushPromises()
  await flushPromises()
  return w
}

beforeEach(() => {
  useStorage(memoryStorage())
  dropModelCache()
  taskQueue.reset()
  auth.credits = 1000
  ui.toast = null
})
afterEach(() => {
  for (const w of wrappers.splice(0)) w.unmount()
  taskQueue.reset()
  vi.useRealTimers()
})

describe('templates view', () => {
  it('submits the planned set: fitted ratios, the picture only where needed, the set and the folder it lands in', async () => {
    const picks = { 'main-white': 3, 'main-scene': 2, 'detail-banner': 1, 'detail-closeup': 0, 'sku-variant': 0, 'vertical-feed': 0, lifestyle: 0 }
    saveDraft('templates', { currentKey: 'ecommerce', subjectDesc: '白色陶瓷杯', refs: ['/pics/cup.png'], picksByTemplate: { ecommerce: picks } })
    const w = await view()
    expect(w.find('[data-testid="tpl-submit"]').text()).toBe('出这一套 · 6 张')
    await w.find('[data-testid="tpl-folder"]').trigger('click')
    await flushPromises()
    await w.find('[data-testid="tpl-submit"]').trigger('click')
    const tasks = [...taskQueue.tasks].sort((a, b) => (a.no ?? 0) - (b.no ?? 0))
    expect(tasks).toHaveLength(6)
    expect(tasks.map((t) => t.ratio)).toEqual(['1:1', '1:1', '1:1', '1:1', '1:1', '16:9'])
    expect(tasks.every((t) => /^淘宝\/天猫-\d{4}$/.test(String(t.group)))).toBe(true)
    expect(tasks[0]).toMatchObject({ label: '白底主图', saveDir: '/home/u/出图', refs: ['/pics/cup.png'], cost: 10, alternates: ['img-b'] })
    expect(tasks[0]!.prompt.startsWith('白色陶瓷杯，纯白色背景')).toBe(true)
    expect(ui.toast?.message).toMatch(/^这一套 6 张已开始生成，会存到 \/home\/u\/出图\/淘宝天猫-\d{4}$/)
  })

  it('hands a result of the last set to 再来 with its subject picture', async () => {
    const picks = { 'main-white': 1, 'main-scene': 0, 'detail-banner': 0, 'detail-closeup': 0, 'sku-variant': 0, 'vertical-feed': 0, lifestyle: 0 }
    saveDraft('templates', { currentKey: 'ecommerce', subjectDesc: '白色陶瓷杯', refs: ['/pics/cup.png'], picksByTemplate: { ecommerce: picks } })
    let n = 0
    const w = await view({ Generate: () => ({ savedPath: `/out/${++n}.png`, thumb: `/localthumb?p=${n}`, full: `/local?p=${n}` }) })
    await w.find('[data-testid="tpl-submit"]').trigger('click')
    for (let i = 0; i < 5 && !w.find('[data-testid="card-open"]').exists(); i++) await flushPromises()
    await w.find('[data-testid="card-open"]').trigger('focusin')
    await w.find('[data-testid="card-more"]').trigger('click')
    expect(handoff.setup).toMatchObject({ action: 'more', n: 4, item: { savedPath: '/out/1.png', refs: ['/pics/cup.png'] } })
    handoff.setup = null
  })

  it('warns when the template cannot be stored and never says it was saved', async () => {
    const w = await view()
    const failing = memoryStorage()
    failing.setItem = () => {
      throw new Error('QuotaExceededError')
    }
    useStorage(failing)
    await w.find('[data-testid="tpl-copy"]').trigger('click')
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '模板没存上：本机存储已满或不可用' })
    expect(w.find('[data-testid="tpl-label"]').text()).toBe('淘宝/天猫') // still the built-in

    useStorage(memoryStorage())
    await w.find('[data-testid="tpl-copy"]').trigger('click')
    await w.find('[data-testid="tpl-edit"]').trigger('click')
    useStorage(failing)
    await w.find('[data-testid="tpl-save"]').trigger('click')
    expect(ui.toast?.message).toBe('模板没存上：本机存储已满或不可用')
    expect(w.find('[data-testid="tpl-editor"]').exists()).toBe(true) // the editor stays open
  })

  it('keeps an edit made 100 ms before leaving in the draft', async () => {
    const w = await view()
    vi.useFakeTimers()
    await w.find('[data-testid="tpl-desc"]').setValue('银色保温杯')
    vi.advanceTimersByTime(100)
    w.unmount()
    wrappers.splice(wrappers.indexOf(w), 1)
    expect(loadDraft('templates')).toMatchObject({ subjectDesc: '银色保温杯', currentKey: 'ecommerce' })
  })
})
