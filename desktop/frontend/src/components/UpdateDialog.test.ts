// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import UpdateDialog from './UpdateDialog.vue'
import SettingsView from '../views/SettingsView.vue'
import { memoryStorage, readKey, useStorage } from '../storage'
import { ui } from '../stores/ui'
import { installFakeBridge, type Answer } from '../testing/fakeBridge'

const OFFER = { current: '1.6.19', latest: '1.7.0', available: true, notes: '修复若干问题；提升下载速度' }

beforeEach(() => {
  useStorage(memoryStorage())
  ui.toast = null
  ui.updatePrompt = null
  document.body.innerHTML = ''
})

function open(answers: Record<string, Answer>) {
  const fake = installFakeBridge(answers)
  ui.updatePrompt = { ...OFFER }
  const w = mount(UpdateDialog, { attachTo: document.body })
  return { w, fake }
}

describe('update dialog', () => {
  it('shows the notes as items, as text', async () => {
    const { w } = open({})
    ui.updatePrompt = { ...OFFER, notes: '1. <b>修复</b>\n2、提速' }
    await flushPromises()
    expect(w.findAll('[data-testid=update-notes] li').map((li) => li.text())).toEqual(['<b>修复</b>', '提速'])
    expect(w.find('[data-testid=update-notes] b').exists()).toBe(false)
    w.unmount()
  })

  it('"以后再说" skips this version and closes', async () => {
    const { w } = open({})
    await w.find('[data-testid=update-later]').trigger('click')
    expect(readKey('skipUpdate')).toBe('1.7.0')
    expect(ui.updatePrompt).toBeNull()
    w.unmount()
  })

  it('shows progress while updating; later does nothing then; a failure closes with the warning', async () => {
    let fail: (e: Error) => void = () => {}
    const { w, fake } = open({ ApplyUpdate: () => new Promise((_, reject) => (fail = reject)) })
    await w.find('[data-testid=update-now]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=update-progress-text]').text()).toBe('正在下载 0%')
    fake.emit('updateProgress', -1)
    await flushPromises()
    expect(w.find('[data-testid=update-progress-text]').text()).toBe('正在下载…')
    fake.emit('updateProgress', 0.426)
    await flushPromises()
    expect(w.find('[data-testid=update-progress-text]').text()).toBe('正在下载 43%')
    await w.find('[data-testid=update-later]').trigger('click')
    expect(ui.updatePrompt).not.toBeNull()
    expect(readKey('skipUpdate')).toBeNull()
    fail(new Error('新版本校验没通过，已放弃安装（下载可能被截断或篡改）'))
    await flushPromises()
    expect(ui.updatePrompt).toBeNull()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '新版本校验没通过，已放弃安装（下载可能被截断或篡改）' })
    w.unmount()
  })

  it('closing the dialog leaves the settings view still hearing progress', async () => {
    const fake = installFakeBridge({
      GetSettings: {}, AppVersion: '1.6.19', CheckUpdate: OFFER, ApplyUpdate: () => new Promise(() => {}),
    })
    const settings = mount(SettingsView, { attachTo: document.body })
    ui.updatePrompt = { ...OFFER }
    const dialog = mount(UpdateDialog, { attachTo: document.body })
    await settings.find('[data-testid=update-check]').trigger('click')
    await flushPromises()
    expect(settings.find('[data-testid=update-line]').text()).toBe('发现新版本 1.7.0：修复若干问题；提升下载速度')
    await settings.find('[data-testid=update-apply]').trigger('click')
    dialog.unmount()
    fake.emit('updateProgress', 0.5)
    await flushPromises()
    expect(settings.find('[data-testid=update-line]').text()).toBe('正在下载 50%')
    expect(settings.find('[data-testid=update-apply]').text()).toBe('正在更新…')
    settings.unmount()
  })
})

describe('settings: 关于与更新', () => {
  it.each([
    ['latest', { current: '1.6.19', latest: '1.6.19', available: false, notes: '' }, '已经是最新版本'],
    ['three note lines', { ...OFFER, notes: '一\n二\n三' }, '发现新版本 1.7.0：一…'],
  ])('%s', async (_, answer, line) => {
    installFakeBridge({ GetSettings: {}, AppVersion: '1.6.19', CheckUpdate: answer })
    const w = mount(SettingsView, { attachTo: document.body })
    expect(w.find('[data-testid=update-line]').text()).toBe('更新直接从你配置的服务器下载，校验通过才会安装')
    await w.find('[data-testid=update-check]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=update-line]').text()).toBe(line)
    w.unmount()
  })

  it('a failed check warns and returns to the plain line', async () => {
    installFakeBridge({ GetSettings: {}, AppVersion: '1.6.19', CheckUpdate: () => { throw new Error('检查更新失败：连不上服务器') } })
    const w = mount(SettingsView, { attachTo: document.body })
    await w.find('[data-testid=update-check]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '检查更新失败：连不上服务器' })
    expect(w.find('[data-testid=update-line]').text()).toBe('更新直接从你配置的服务器下载，校验通过才会安装')
    expect(w.find('[data-testid=update-check]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })
})
