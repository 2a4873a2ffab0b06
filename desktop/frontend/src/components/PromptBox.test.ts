// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import PromptBox from './PromptBox.vue'
import { addPromptHistory, memoryStorage, useStorage } from '../storage'
import { ui } from '../stores/ui'

beforeEach(() => {
  useStorage(memoryStorage())
  ui.toast = null
})

function box(text: string, kind = 'image') {
  const w = mount(PromptBox, {
    props: { text, kind, 'onUpdate:text': (t: string) => w.setProps({ text: t }) },
    attachTo: document.body,
  })
  return w
}

describe('prompt box', () => {
  it('offers the enhancement, applies it and undoes it', async () => {
    vi.useFakeTimers()
    const w = box('一只橘猫坐在窗台上')
    await w.find('[data-testid="prompt-enhance"]').trigger('click')
    expect(w.find('[data-testid="prompt-enhance"]').text()).toBe('扩写中…')
    await vi.advanceTimersByTimeAsync(500)
    expect(w.find('[data-testid="prompt-suggestion"]').text()).toContain('清晨侧光，眼睛明亮有神')
    await w.find('[data-testid="prompt-use"]').trigger('click')
    expect(w.props('text')).toBe('一只橘猫坐在窗台上，清晨侧光，眼睛明亮有神，特写脸部，胡须清晰，眼神灵动，有情绪，动物摄影')
    await w.find('[data-testid="prompt-undo"]').trigger('click')
    expect(w.props('text')).toBe('一只橘猫坐在窗台上')
    vi.useRealTimers()
    w.unmount()
  })

  it('says when there is nothing to add', async () => {
    vi.useFakeTimers()
    const w = box('逆光，85mm 镜头，细节清晰')
    await w.find('[data-testid="prompt-enhance"]').trigger('click')
    await vi.advanceTimersByTimeAsync(500)
    expect(ui.toast).toMatchObject({ message: '没有可补充的内容', kind: 'warn' })
    expect(w.find('[data-testid="prompt-suggestion"]').exists()).toBe(false)
    vi.useRealTimers()
    w.unmount()
  })

  it('lists recent prompts by their first line and submits on Ctrl+Enter', async () => {
    addPromptHistory('第一行\n第二行\n\n第三行')
    const w = box('')
    await w.find('[data-testid="prompt-history"]').trigger('click')
    const entry = w.find('[data-testid="prompt-history-list"] button')
    expect(entry.find('.pbox-hist-first').text()).toBe('第一行')
    expect(entry.find('.pbox-hist-more').text()).toBe('+2 行')
    await entry.trigger('click')
    expect(w.props('text')).toBe('第一行\n第二行\n\n第三行')
    expect(w.find('[data-testid="prompt-history-list"]').exists()).toBe(false)
    await w.find('textarea').trigger('keydown', { key: 'Enter', ctrlKey: true })
    expect(w.emitted('submit')).toHaveLength(1)
    w.unmount()
  })
})
