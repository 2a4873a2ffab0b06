// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import GalleryCard, { type CardItem } from './GalleryCard.vue'

const item = (over: Partial<CardItem> = {}): CardItem => ({
  id: 't1', kind: 'image', status: 'queued', progress: 0, model: 'img-a', prompt: '猫', ratio: '1:1', resolution: '1K', ...over,
})

afterEach(() => vi.restoreAllMocks())

describe('gallery card', () => {
  it('puts its sweep in step with the others when its task starts running, and not before', async () => {
    // each element answers with one animation of its own, as a browser does for the sweep
    const animations = new Map<Element, { startTime: number | null }>()
    const getAnimations = function (this: Element) {
      if (!animations.has(this)) animations.set(this, { startTime: 1234 })
      return [animations.get(this)!]
    }
    Object.defineProperty(HTMLElement.prototype, 'getAnimations', { value: getAnimations, configurable: true })
    try {
      const w = mount(GalleryCard, { props: { item: item() } })
      await flushPromises()
      const sweep = w.find('.gshimmer').element
      expect(animations.get(sweep)?.startTime ?? 1234).toBe(1234) // queued: still, left alone
      await w.setProps({ item: item({ status: 'running' }) })
      await flushPromises()
      expect(animations.get(sweep)?.startTime).toBe(0)
    } finally {
      delete (HTMLElement.prototype as { getAnimations?: unknown }).getAnimations
    }
  })

  it.each([
    ['done with a file', { status: 'done', savedPath: '/o/a.png' }, true],
    ['done without a file', { status: 'done' }, false],
    ['running', { status: 'running' }, false],
  ] as const)('shows itself selected in a selecting gallery only when it can be picked: %s', (_, over, shown) => {
    // a selection that stands for "everything but these" says yes for any id
    const w = mount(GalleryCard, { props: { item: item(over as Partial<CardItem>), selectable: true, selected: true } })
    expect(w.find('[data-testid="card"]').classes('selected')).toBe(shown)
    w.unmount()
  })

  // one observer for the page, as a browser would run it (made once, then kept): the test says
  // which cards are near
  let report: ((entries: Array<{ target: Element; isIntersecting: boolean }>) => void) | null = null
  const watched = new Set<Element>()
  it.each([
    ['video', 'video', 'mp4', '/local?p='],
    ['picture', 'img', 'png', '/localthumb?p='],
  ])('makes its %s element only when the card first comes near the viewport', async (_, tag, ext, route) => {
    watched.clear()
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(cb: typeof report) {
          report = cb
        }
        observe(el: Element) {
          watched.add(el)
        }
        unobserve(el: Element) {
          watched.delete(el)
        }
        disconnect() {}
      },
    )
    try {
      const kind = tag === 'video' ? 'video' : 'image'
      const media = (id: string) => item({ id, kind, status: 'done', thumb: `${route}${id}.${ext}`, savedPath: `/o/${id}.${ext}` })
      const a = mount(GalleryCard, { props: { item: media('a') } })
      const b = mount(GalleryCard, { props: { item: media('b') } })
      await flushPromises()
      expect(a.find(tag).exists()).toBe(false)
      expect(b.find(tag).exists()).toBe(false)
      expect(watched.size).toBe(2)
      const picA = a.find('.gpic').element
      report!([{ target: picA, isIntersecting: false }])
      await flushPromises()
      expect(a.find(tag).exists()).toBe(false)
      report!([{ target: picA, isIntersecting: true }])
      await flushPromises()
      expect(a.find(tag).attributes('src')).toBe(`${route}a.${ext}`)
      expect(b.find(tag).exists()).toBe(false)
      expect(watched.has(picA)).toBe(false) // told once, then no longer watched
      b.unmount() // a card that goes before it came near stops waiting
      expect(watched.size).toBe(0)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it.each([
    ['a pointer', 'pointerenter', '.gpic'],
    ['the keyboard', 'focusin', '[data-testid="card-open"]'],
  ])('draws its actions once %s comes to the picture, and keeps them', async (_, event, at) => {
    const done = item({ status: 'done', savedPath: '/o/a.png', thumb: '/localthumb?p=a' })
    const w = mount(GalleryCard, { props: { item: done } })
    expect(w.find('[data-testid="card-more"]').exists()).toBe(false)
    await w.find(at).trigger(event)
    expect(w.findAll('.gactions button').map((b) => b.attributes('data-testid'))).toEqual([
      'card-more', 'card-remix', 'card-reuse', 'card-copy', 'card-reveal',
    ])
    await w.find('.gpic').trigger('pointerleave')
    expect(w.find('[data-testid="card-more"]').exists()).toBe(true)
    // an action of a card reached, then picked in selection mode, is not drawn
    await w.setProps({ selectable: true })
    expect(w.find('.gactions').exists()).toBe(false)
    w.unmount()
  })
})
