// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import GuideDialog from './GuideDialog.vue'

beforeEach(() => {
  document.body.innerHTML = ''
})

const text = (w: ReturnType<typeof mount>, id: string) => w.find(`[data-testid=${id}]`).text()

describe('guide', () => {
  it('walks the seven chapters with the counter, the previous button from the second on, and 开始使用 last', async () => {
    const w = mount(GuideDialog, { attachTo: document.body })
    expect(w.findAll('[data-testid=guide-chapter]').map((b) => b.text())).toEqual([
      '三步出第一张图', '生图', '套图', '视频', '素材', '积分', '还有几件小事',
    ])
    expect(text(w, 'guide-count')).toBe('1 / 7')
    expect(text(w, 'guide-title')).toBe('三步出第一张图')
    expect(w.find('[data-testid=guide-prev]').exists()).toBe(false)
    expect(w.findAll('.guide-steps li').length).toBe(3)
    const seen: string[] = []
    for (let i = 1; i < 7; i++) {
      expect(text(w, 'guide-next')).toBe('下一章')
      await w.find('[data-testid=guide-next]').trigger('click')
      seen.push(text(w, 'guide-count'))
    }
    expect(seen).toEqual(['2 / 7', '3 / 7', '4 / 7', '5 / 7', '6 / 7', '7 / 7'])
    expect(text(w, 'guide-title')).toBe('还有几件小事')
    expect(w.find('.guide-lead').exists()).toBe(false)
    expect(w.findAll('[data-testid=guide-tip]').at(-1)!.text()).toContain('support@lumora.app')
    expect(w.findAll('.guide-dots i').map((d) => d.classes('on'))).toEqual([false, false, false, false, false, false, true])
    await w.find('[data-testid=guide-prev]').trigger('click')
    expect(text(w, 'guide-count')).toBe('6 / 7')
    await w.find('[data-testid=guide-next]').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    expect(text(w, 'guide-next')).toBe('开始使用')
    await w.find('[data-testid=guide-next]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('opens a chapter from the list, marks it current and scrolls its page back to the top', async () => {
    const w = mount(GuideDialog, { attachTo: document.body })
    const page = w.find('[data-testid=guide-page]').element as HTMLElement
    page.scrollTop = 120
    await w.findAll('[data-testid=guide-chapter]')[4]!.trigger('click')
    expect(text(w, 'guide-title')).toBe('素材：出过的东西都在这')
    expect(text(w, 'guide-count')).toBe('5 / 7')
    expect(w.findAll('[data-testid=guide-chapter]').map((b) => b.attributes('aria-current') ?? '')).toEqual(['', '', '', '', 'step', '', ''])
    expect(page.scrollTop).toBe(0)
    w.unmount()
  })

  it('a click beside the card or the close button closes it; a click inside does not', async () => {
    const w = mount(GuideDialog, { attachTo: document.body })
    await w.find('[data-testid=guide-page]').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    await w.find('[data-testid=guide-dialog]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    expect(w.find('[data-testid=guide-close]').attributes('title')).toBe('关闭')
    await w.find('[data-testid=guide-close]').trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
    w.unmount()
  })
})
