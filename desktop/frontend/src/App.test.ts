// @vitest-environment happy-dom
import { mount, flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import App from './App.vue'
import { DRAMA_USERS } from './drama'
import { makeRouter } from './routes'
import { memoryStorage, readKey, useStorage, writeKey } from './storage'
import { auth, resetAuth } from './stores/auth'
import { overlays } from './stores/overlays'
import { clearTasks, queue } from './stores/queue'
import { settingsState } from './stores/settings'
import { ui } from './stores/ui'
import { installFakeBridge, type Answer } from './testing/fakeBridge'

const SETTINGS = { downloadDir: '', concurrency: 10, autoRetry: true, autoSave: true, notifyOnDone: true, pageSize: 60, theme: 'dark', accent: 'teal', configUnreadable: false }

beforeEach(() => {
  useStorage(memoryStorage())
  resetAuth(false)
  settingsState.loaded = false
  ui.toast = null
  window.location.hash = ''
})

async function boot(user: object | null, more: Record<string, Answer> = {}, path = '/image') {
  const fake = installFakeBridge({
    AppVersion: '1.6.19',
    GetSettings: SETTINGS,
    Restore: user ? { user, credits: 1240 } : null,
    CheckUpdate: null,
    PreviousInstall: null,
    RegisterOpen: false,
    ...more,
  })
  const router = makeRouter()
  await router.push(path)
  const w = mount(App, { global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
  return { w, fake, router }
}

describe('frame', () => {
  it('shows the login view without a session, with the version', async () => {
    const { w } = await boot(null)
    expect(w.find('[data-testid=login-card]').exists()).toBe(true)
    expect(w.find('[data-testid=app-version]').text()).toBe('1.6.19')
    w.unmount()
  })

  it('shows the frame with grouped credits and the check-in state', async () => {
    const { w } = await boot({ name: 'amy', checkin_today: true, checkin_streak: 5 })
    expect(w.find('[data-testid=balance]').text()).toBe('1,240')
    const chip = w.find('[data-testid=checkin-chip]')
    expect(chip.text()).toBe('已签到')
    expect(chip.attributes('title')).toBe('今天已签到 · 连续 5 天')
    expect(w.find('[data-testid=avatar]').text()).toBe('A')
    expect(w.find('[data-testid=route-title]').text()).toBe('生图')
    w.unmount()
  })

  it('shows the running count and the balance as tasks settle, without drawing the frame again', async () => {
    const { w } = await boot({ name: 'amy' })
    queue.tasks.push({ id: 'a', kind: 'image', status: 'running' }, { id: 'b', kind: 'image', status: 'queued' })
    await flushPromises()
    expect(w.find('[data-testid=busy-count]').text()).toBe('2 个任务进行中')
    expect(w.find('.rail-dot').exists()).toBe(true)
    const frame = w.vm.$.subTree // replaced whenever the frame renders again
    queue.tasks[0]!.status = 'done'
    auth.credits = 1224
    await flushPromises()
    expect(w.find('[data-testid=busy-count]').text()).toBe('1 个任务进行中')
    expect(w.find('[data-testid=balance]').text()).toBe('1,224')
    expect(w.vm.$.subTree).toBe(frame)
    queue.tasks[1]!.status = 'done'
    await flushPromises()
    expect(w.find('[data-testid=busy-count]').exists()).toBe(false)
    expect(w.find('.rail-dot').exists()).toBe(false)
    clearTasks()
    w.unmount()
  })

  it('a check-in click while already signed today sends nothing', async () => {
    const { w, fake } = await boot({ name: 'amy', checkin_today: true }, { Checkin: { awarded: 5 } })
    auth.signedToday = true
    await w.find('[data-testid=checkin-chip]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('Checkin')).toEqual([])
    w.unmount()
  })

  it('check-in shows the award', async () => {
    const { w } = await boot({ name: 'amy' }, { Checkin: { already: false, awarded: 20, streak: 1, credits: 1260 } })
    await w.find('[data-testid=checkin-chip]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ message: '签到成功，+20 积分', kind: 'ok' })
    expect(w.find('[data-testid=balance]').text()).toBe('1,260')
    w.unmount()
  })

  it.each([
    ['someone', '/image'],
    [DRAMA_USERS[0]!, '/drama'],
  ])('a reload on /drama as %s, before the session is restored, ends on %s', async (name, where) => {
    const { w, router } = await boot({ name }, {}, '/drama')
    expect(router.currentRoute.value.path).toBe(where)
    w.unmount()
  })

  it.each([
    ['someone', '/image', true],
    [DRAMA_USERS[0]!, '/drama', false],
  ])('user %s asking for /drama lands on %s', async (name, where, locked) => {
    const { w, router } = await boot({ name })
    await router.push('/drama')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe(where)
    expect(w.find('[data-testid=nav-drama-locked]').exists()).toBe(locked)
    w.unmount()
  })

  it('signing out from the avatar returns to the login view', async () => {
    const { w } = await boot({ name: 'amy' }, { Logout: null })
    await w.find('[data-testid=avatar]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=login-card]').exists()).toBe(true)
    expect(ui.toast).toMatchObject({ message: '已退出登录', kind: 'info' })
    w.unmount()
  })

  it('with tasks still to run, the avatar asks first; 取消 keeps the batch, 退出登录 signs out', async () => {
    const { w, fake } = await boot({ name: 'amy' }, { Logout: null })
    queue.tasks.push(
      { id: 't1', kind: 'image', status: 'running' },
      { id: 't2', kind: 'image', status: 'queued' },
      { id: 't3', kind: 'image', status: 'done' },
    )
    const opener = w.find('[data-testid=avatar]')
    ;(opener.element as HTMLElement).focus()
    await opener.trigger('click')
    await flushPromises()
    const dialog = w.find('[data-testid=signout-dialog] [role=alertdialog]')
    expect(dialog.text()).toContain('还有 2 个任务没完成，退出登录会清空任务列表。确定退出吗？')
    expect(dialog.attributes('aria-modal')).toBe('true')
    expect(dialog.element.contains(document.activeElement)).toBe(true)
    expect(fake.argsOf('Logout')).toEqual([])

    await w.find('[data-testid=signout-cancel]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=signout-dialog]').exists()).toBe(false)
    expect(document.activeElement).toBe(opener.element)
    expect(queue.tasks).toHaveLength(3)
    expect(fake.argsOf('Logout')).toEqual([])

    await opener.trigger('click')
    await flushPromises()
    await w.find('[data-testid=signout-confirm]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('Logout')).toHaveLength(1)
    expect(queue.tasks).toHaveLength(0)
    expect(w.find('[data-testid=login-card]').exists()).toBe(true)
    expect(ui.toast).toMatchObject({ message: '已退出登录', kind: 'info' })
    w.unmount()
  })

  it('the settings view’s 退出登录 asks the same question while tasks run', async () => {
    const { w, fake } = await boot({ name: 'amy' }, { Logout: null, GetSettings: SETTINGS }, '/settings')
    queue.tasks.push({ id: 't1', kind: 'image', status: 'running' })
    await w.find('[data-testid=settings-signout]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=signout-dialog]').text()).toContain('还有 1 个任务没完成')
    expect(fake.argsOf('Logout')).toEqual([])
    await w.find('[data-testid=signout-confirm]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('Logout')).toHaveLength(1)
    expect(w.find('[data-testid=login-card]').exists()).toBe(true)
    w.unmount()
  })

  it('Escape answers the sign-out question with 取消', async () => {
    const { w, fake } = await boot({ name: 'amy' }, { Logout: null })
    queue.tasks.push({ id: 't1', kind: 'video', status: 'queued' })
    await w.find('[data-testid=avatar]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=signout-dialog]').exists()).toBe(true)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(w.find('[data-testid=signout-dialog]').exists()).toBe(false)
    expect(fake.argsOf('Logout')).toEqual([])
    clearTasks()
    w.unmount()
  })

  it('the theme toggle before the settings arrive saves nothing', async () => {
    const { w, fake } = await boot({ name: 'amy' }, { GetSettings: () => new Promise(() => {}), SaveSettings: null })
    await w.find('[data-testid=theme-toggle]').trigger('click')
    await flushPromises()
    expect(ui.theme).toBe('light')
    expect(fake.argsOf('SaveSettings')).toEqual([])
    w.unmount()
  })

  it('the theme toggle after the settings arrived saves once with the new theme', async () => {
    const { w, fake } = await boot({ name: 'amy' }, { SaveSettings: null })
    await w.find('[data-testid=theme-toggle]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('SaveSettings')).toEqual([[expect.objectContaining({ theme: 'light' })]])
    w.unmount()
  })
})

describe('overlays from the frame', () => {
  it('the guide opens at the first sign-in; 开始使用 on its last chapter stores lumora.guideSeen for good', async () => {
    const { w } = await boot({ name: 'amy' })
    expect(w.find('[data-testid=guide-dialog]').exists()).toBe(true)
    await w.findAll('[data-testid=guide-chapter]').at(-1)!.trigger('click')
    await w.find('[data-testid=guide-next]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=guide-dialog]').exists()).toBe(false)
    expect(readKey('lumora.guideSeen')).toBe('1')
    w.unmount()
    resetAuth(false)
    const again = await boot({ name: 'amy' })
    expect(auth.authed).toBe(true)
    expect(again.w.find('[data-testid=guide-dialog]').exists()).toBe(false)
    // the chip still opens it, at its first chapter
    await again.w.find('[data-testid=guide-chip]').trigger('click')
    expect(again.w.find('[data-testid=guide-count]').text()).toBe('1 / 7')
    again.w.unmount()
  })

  it('the 充值 chip opens the recharge panel, which loads the history; Escape closes it', async () => {
    writeKey('lumora.guideSeen', '1')
    const { w, fake } = await boot({ name: 'amy' }, { ShopURL: '', CreditLogs: { items: [], total: 0, page: 1 } })
    const chip = w.find('[data-testid=recharge-chip]')
    expect(chip.attributes('aria-expanded')).toBe('false')
    await chip.trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=recharge-panel]').exists()).toBe(true)
    expect(chip.attributes('aria-expanded')).toBe('true')
    expect(w.find('[data-testid=recharge-balance]').text()).toBe('余额 1,240')
    expect(fake.argsOf('CreditLogs')).toEqual([[1, 5]])
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(w.find('[data-testid=recharge-panel]').exists()).toBe(false)
    expect(overlays.recharge).toBe(false)
    w.unmount()
  })
})
