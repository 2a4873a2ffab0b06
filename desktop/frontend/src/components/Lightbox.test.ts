// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import Lightbox, { type ViewItem } from './Lightbox.vue'
import Pager from './Pager.vue'
import DeleteDialog from './DeleteDialog.vue'
import { ui } from '../stores/ui'

const item = (id: string, over: Partial<ViewItem> = {}): ViewItem => ({
  id, kind: 'image', prompt: `提示 ${id}`, model: 'adobe-gpt-image-2', ratio: '1:1', resolution: '2K',
  full: `/local?p=${id}`, thumb: `/localthumb?p=${id}`, savedPath: `/out/${id}.png`, ...over,
})

beforeEach(() => (ui.toast = null))

const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k }))
const zoomText = (w: ReturnType<typeof mount>) => w.find('[data-testid="lb-zoom"]').text()

describe('lightbox', () => {
  it('zooms to 200% on a still click, ignores a second one, and resets on a double click', async () => {
    const w = mount(Lightbox, { props: { item: item('a') }, attachTo: document.body })
    const img = w.find('[data-testid="lb-image"]')
    const click = async () => {
      await img.trigger('mousedown', { button: 0, clientX: 10, clientY: 10 })
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 12, clientY: 11 }))
      window.dispatchEvent(new MouseEvent('mouseup'))
      await w.vm.$nextTick()
    }
    await click()
    expect(zoomText(w)).toBe('200%')
    await click()
    expect(zoomText(w)).toBe('200%')
    await img.trigger('dblclick')
    expect(zoomText(w)).toBe('100%')
    // a drag of more than 4 px at 100% is no click
    await img.trigger('mousedown', { button: 0, clientX: 0, clientY: 0 })
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 4, clientY: 3 }))
    window.dispatchEvent(new MouseEvent('mouseup'))
    await w.vm.$nextTick()
    expect(zoomText(w)).toBe('100%')
    w.unmount()
  })

  it('keeps the zoom between 20% and 800% and answers the keys', async () => {
    const w = mount(Lightbox, { props: { item: item('a') }, attachTo: document.body })
    for (let i = 0; i < 20; i++) key('+')
    await w.vm.$nextTick()
    expect(zoomText(w)).toBe('800%')
    key('0')
    for (let i = 0; i < 20; i++) key('-')
    await w.vm.$nextTick()
    expect(zoomText(w)).toBe('20%')
    key('Escape')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('steps through the list with wrapping and follows a changed list', async () => {
    const list = [item('a'), item('b'), item('c')]
    const w = mount(Lightbox, { props: { item: list[2]!, items: list }, attachTo: document.body })
    expect(w.find('[data-testid="lb-count"]').text()).toBe('3 / 3')
    key('ArrowRight')
    await w.vm.$nextTick()
    expect(w.find('[data-testid="lb-prompt"]').text()).toBe('提示 a')
    key('ArrowLeft')
    await w.vm.$nextTick()
    expect(w.find('[data-testid="lb-prompt"]').text()).toBe('提示 c')
    await w.setProps({ items: [list[2]!, list[0]!] }) // same item, new place
    expect(w.find('[data-testid="lb-count"]').text()).toBe('1 / 2')
    await w.setProps({ items: [list[0]!] }) // gone: the index is capped
    expect(w.find('[data-testid="lb-prompt"]').text()).toBe('提示 a')
    w.unmount()
  })

  it('turns two marks into the edit text, only the written one numbered', async () => {
    const rects: Record<string, Partial<DOMRect>> = {
      'lb-stage': { left: 0, top: 0, width: 1000, height: 800 },
      'lb-image': { left: 100, top: 50, width: 400, height: 300 },
    }
    const spy = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return { left: 0, top: 0, width: 0, height: 0, ...rects[this.dataset.testid ?? ''] } as DOMRect
    })
    const w = mount(Lightbox, { props: { item: item('a') }, attachTo: document.body })
    await w.find('[data-testid="lb-pen"]').trigger('click')
    await w.find('[data-testid="lb-edit-submit"]').trigger('click')
    expect(ui.toast).toMatchObject({ message: '请填写至少一条修改意见', kind: 'warn' })

    const layer = w.find('[data-testid="lb-layer"]')
    expect(layer.attributes('style')).toContain('width: 400px')
    await layer.trigger('click', { clientX: 140, clientY: 80 })
    await layer.trigger('click', { clientX: 220, clientY: 170 })
    await layer.trigger('click', { clientX: 900, clientY: -5 }) // outside: clamped to 100%, 0%
    const fields = w.findAll('.lb-mark input')
    expect(w.findAll('.lb-mark-pos').map((p) => p.text())).toEqual(['10.0%, 10.0%', '30.0%, 40.0%', '100.0%, 0.0%'])
    await w.findAll('.lb-x')[2]!.trigger('click')
    await fields[1]!.setValue('去掉水印')
    await fields[1]!.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('edit')).toEqual([[expect.objectContaining({ id: 'a' }), '1. (x: 30.0%, y: 40.0%) 去掉水印']])
    expect(w.find('[data-testid="lb-layer"]').exists()).toBe(false)
    spy.mockRestore()
    w.unmount()
  })

  it('the details name the model and the measured ratio', async () => {
    const w = mount(Lightbox, { props: { item: item('a', { group: '春季上新', label: '主图' }) }, attachTo: document.body })
    const img = w.find('[data-testid="lb-image"]').element as HTMLImageElement
    Object.defineProperty(img, 'naturalWidth', { value: 1366 })
    Object.defineProperty(img, 'naturalHeight', { value: 768 })
    await w.find('[data-testid="lb-image"]').trigger('load')
    const text = w.find('.lb-details').text()
    expect(text).toContain('所属套图春季上新')
    expect(text).toContain('用途主图')
    expect(text).toContain('模型gpt-image-2')
    expect(text).toContain('比例16:9 · 1366×768')
    expect(text).toContain('画质2K')
    expect(text).not.toContain('时长')
    w.unmount()
  })
})

describe('pager and delete dialog', () => {
  it.each([
    ['5', 10],
    ['9999', 500],
    ['75', 75],
  ])('a custom size of %s is emitted as %i', async (typed, size) => {
    const w = mount(Pager, { props: { page: 1, total: 1000, size: 60 } })
    const custom = w.findAll('button').find((b) => b.text() === '自定义')!
    await custom.trigger('click')
    const field = w.find('[data-testid="pager-custom"]')
    await field.setValue(typed)
    await field.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('size')).toEqual([[size]])
  })

  it('emits only page changes inside the range', async () => {
    const w = mount(Pager, { props: { page: 2, total: 120, size: 60 } })
    expect(w.text()).toContain('第 61-120 张，共 120 张')
    const btn = (t: string) => w.findAll('button').find((b) => b.text() === t)!
    expect(btn('下一页').attributes('disabled')).toBeDefined()
    await btn('2').trigger('click')
    await btn('上一页').trigger('click')
    expect(w.emitted('page')).toEqual([[1]])
  })

  it('cannot be closed or used twice while busy', async () => {
    const w = mount(DeleteDialog, { props: { count: 3, busy: 'delete' } })
    expect(w.find('.dlg-title').text()).toBe('这 3 个素材要怎么处理？')
    expect(w.find('[data-testid="delete-files"]').text()).toContain('处理中…')
    await w.find('[data-testid="delete-dialog"]').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    expect(w.find('[data-testid="delete-hide"]').attributes('disabled')).toBeDefined()
    await w.setProps({ busy: '' })
    await w.find('[data-testid="delete-dialog"]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
  })
})
