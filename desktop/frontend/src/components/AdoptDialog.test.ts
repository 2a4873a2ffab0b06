// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import AdoptDialog from './AdoptDialog.vue'
import { memoryStorage, useStorage } from '../storage'
import { overlays } from '../stores/overlays'
import { ui } from '../stores/ui'
import { installFakeBridge, type Answer } from '../testing/fakeBridge'

beforeEach(() => {
  useStorage(memoryStorage())
  ui.toast = null
  overlays.adoption = null
  document.body.innerHTML = ''
})

function open(answers: Record<string, Answer>, offer: unknown = { dir: '/home/a/旧 <b>lumora</b>', works: 25 }) {
  const fake = installFakeBridge(answers)
  overlays.adoption = offer
  const w = mount(AdoptDialog, { attachTo: document.body })
  return { w, fake }
}

describe('adoption dialog', () => {
  it('shows the earlier folder as text and its record count', () => {
    const { w } = open({})
    expect(w.find('[data-testid=adopt-dir]').text()).toBe('/home/a/旧 <b>lumora</b>')
    expect(w.find('[data-testid=adopt-works]').text()).toBe('25 条历史记录')
    expect(w.find('.explain b').text()).toBe('图片一张都不动')
    w.unmount()
  })

  it.each([
    ['no records', { dir: '/old', works: 0 }, true, false],
    ['no count', { dir: '/old' }, true, false],
    ['no folder', { works: 3 }, false, false],
  ])('%s', (_name, offer, shown, counted) => {
    const { w } = open({}, offer)
    expect(w.find('[data-testid=adopt-dialog]').exists()).toBe(shown)
    expect(w.find('[data-testid=adopt-works]').exists()).toBe(counted)
    w.unmount()
  })

  it('declining tells the program and closes', async () => {
    const { w, fake } = open({ DismissPreviousInstall: null })
    await w.find('[data-testid=adopt-decline]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('DismissPreviousInstall')).toEqual([[]])
    expect(overlays.adoption).toBeNull()
    w.unmount()
  })

  it('Escape hides the offer for now without declining it', async () => {
    const { w, fake } = open({ DismissPreviousInstall: null })
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(overlays.adoption).toBeNull()
    expect(fake.argsOf('DismissPreviousInstall')).toEqual([])
    w.unmount()
  })

  it('taking over stays busy until the restart; a failure gives the buttons back with the warning', async () => {
    let fail: (e: Error) => void = () => {}
    const { w, fake } = open({ AdoptPrevious: () => new Promise((_, reject) => (fail = reject)) })
    await w.find('[data-testid=adopt-accept]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=adopt-accept]').text()).toBe('正在接过来…')
    expect(w.find('[data-testid=adopt-accept]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-testid=adopt-decline]').attributes('disabled')).toBeDefined()
    // Neither a second click, Escape nor a click beside it does anything meanwhile.
    await w.find('[data-testid=adopt-accept]').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await w.find('.dlg-layer').trigger('click')
    expect(fake.argsOf('AdoptPrevious')).toHaveLength(1)
    expect(overlays.adoption).not.toBeNull()

    fail(new Error('记录已经接过来了，但没能自动重启——请手动重新打开'))
    await flushPromises()
    expect(w.find('[data-testid=adopt-accept]').text()).toBe('接过来并重启')
    expect(w.find('[data-testid=adopt-accept]').attributes('disabled')).toBeUndefined()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '记录已经接过来了，但没能自动重启——请手动重新打开' })
    w.unmount()
  })

  it('a failure without a message gets the fallback', async () => {
    const { w } = open({
      AdoptPrevious: () => {
        throw new Error('')
      },
    })
    await w.find('[data-testid=adopt-accept]').trigger('click')
    await flushPromises()
    expect(ui.toast?.message).toBe('接过来失败，可以手动把旧文件夹里的 library.json 拷过来')
    w.unmount()
  })
})
