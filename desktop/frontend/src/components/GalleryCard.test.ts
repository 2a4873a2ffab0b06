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
})
