// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { adoptSession, checkIn, copyResult, loadSettings, persistSettings, refreshBalance, signOut } from './account'
import { dropModelCache, loadModels } from './catalog'
import { memoryStorage, useStorage } from './storage'
import { auth, resetAuth } from './stores/auth'
import { queue } from './stores/queue'
import { settings, settingsState } from './stores/settings'
import { applyAccent, applyTheme, showToast, toastDuration, ui } from './stores/ui'
import { installFakeBridge } from './testing/fakeBridge'

const SETTINGS = {
  downloadDir: '/home/u/图片', concurrency: 12, autoRetry: false, autoSave: true, notifyOnDone: false, writeRecipe: false,
  pageSize: 120, theme: 'light', accent: 'rose', configUnreadable: false,
}

let mem: ReturnType<typeof memoryStorage>
beforeEach(() => {
  mem = memoryStorage()
  useStorage(mem)
  resetAuth(false)
  settingsState.loaded = false
  Object.assign(settings, { downloadDir: '', concurrency: 10, autoRetry: true, autoSave: true, notifyOnDone: true, pageSize: 60, configUnreadable: false })
  ui.toast = null
  applyTheme('dark')
  applyAccent('teal')
})
afterEach(() => vi.useRealTimers())

describe('toasts', () => {
  it.each([
    ['一二三四五六七八九十', 3700],
    ['x'.repeat(40), 7000],
    ['x'.repeat(400), 7000],
    ['', 2600],
    ['😀😀', 2820],
  ])('%j stays %i ms', (text, ms) => expect(toastDuration(text)).toBe(ms))

  it('a second toast replaces the first and restarts the timer from its own length', () => {
    vi.useFakeTimers()
    showToast('x'.repeat(40), 'warn')
    vi.advanceTimersByTime(3000)
    showToast('一二三四五六七八九十', 'ok')
    expect(ui.toast).toMatchObject({ message: '一二三四五六七八九十', kind: 'ok' })
    vi.advanceTimersByTime(3699)
    expect(ui.toast).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(ui.toast).toBeNull()
  })
})

describe('theme and accent', () => {
  it('an unknown accent becomes teal and teal is stored back', () => {
    applyAccent('pink')
    expect(ui.accent).toBe('teal')
    expect(mem.dump().accent).toBe('teal')
    expect(document.documentElement.getAttribute('data-accent')).toBe('teal')
  })

  it('the root class follows the theme', () => {
    applyTheme('light')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(mem.dump().theme).toBe('light')
    applyTheme('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
  })
})

describe('settings', () => {
  it('loads the record, clamps concurrency, and lets its theme and accent win', async () => {
    installFakeBridge({ GetSettings: { ...SETTINGS, concurrency: 80 } })
    await loadSettings()
    expect(settings).toMatchObject({ ...SETTINGS, concurrency: 50 })
    expect(ui.theme).toBe('light')
    expect(ui.accent).toBe('rose')
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(ui.toast).toBeNull()
  })

  it('warns about an unreadable configuration and keeps going', async () => {
    installFakeBridge({ GetSettings: { ...SETTINGS, configUnreadable: true, theme: '', accent: '' } })
    await loadSettings()
    expect(ui.toast).toMatchObject({ message: '配置文件读不出来，已暂用默认设置（原文件没动）', kind: 'warn' })
    expect(ui.theme).toBe('dark') // an empty theme leaves the stored one
  })

  it('writes nothing before the settings were read once', async () => {
    const fake = installFakeBridge({ GetSettings: SETTINGS, SaveSettings: null })
    applyTheme('light')
    expect(await persistSettings()).toBe(false)
    expect(fake.argsOf('SaveSettings')).toEqual([])
    await loadSettings()
    settings.concurrency = 7.6
    applyTheme('dark')
    expect(await persistSettings()).toBe(true)
    expect(fake.argsOf('SaveSettings')).toEqual([[{ ...SETTINGS, concurrency: 7, theme: 'dark', accent: 'rose' }]])
  })

  it('a failed read keeps the page from saving', async () => {
    const fake = installFakeBridge({ GetSettings: () => { throw new Error('读不到') }, SaveSettings: null })
    await expect(loadSettings()).rejects.toThrow('读不到')
    expect(await persistSettings()).toBe(false)
    expect(fake.argsOf('SaveSettings')).toEqual([])
  })

  it('a successful save drops the cached model lists', async () => {
    const fake = installFakeBridge({ GetSettings: SETTINGS, SaveSettings: null, ManagedModels: { data: [] }, Catalog: { data: [] } })
    dropModelCache()
    await loadSettings()
    await loadModels('image')
    await persistSettings()
    await loadModels('image')
    expect(fake.argsOf('Catalog')).toHaveLength(2)
  })
})

describe('session', () => {
  it('adopts a session: credits from the session, else the user, and loads settings', async () => {
    const fake = installFakeBridge({ GetSettings: SETTINGS })
    await adoptSession({ user: { name: 'amy', credits: 5, checkin_today: true, checkin_streak: 4 }, credits: 12.5 })
    expect(auth).toMatchObject({ authed: true, credits: 12.5, signedToday: true, streak: 4 })
    expect(fake.argsOf('GetSettings')).toHaveLength(1)
    await adoptSession({ user: { name: 'bob', credits: 5 } })
    expect(auth).toMatchObject({ credits: 5, signedToday: false, streak: 0 })
    await adoptSession({ user: { name: 'cy' } })
    expect(auth.credits).toBe(0)
  })

  it('refreshBalance keeps only numbers and ignores failures', async () => {
    auth.credits = 10
    let answer: unknown = '99'
    installFakeBridge({ Balance: () => answer })
    await refreshBalance()
    expect(auth.credits).toBe(10)
    answer = 88.5
    await refreshBalance()
    expect(auth.credits).toBe(88.5)
    installFakeBridge({ Balance: () => { throw new Error('网络错误') } })
    await refreshBalance()
    expect(auth.credits).toBe(88.5)
  })

  it('check-in marks the day and takes streak and balance from the result', async () => {
    auth.streak = 2
    auth.credits = 100
    installFakeBridge({ Checkin: { already: false, awarded: 20, streak: 3, credits: 120 } })
    expect(await checkIn()).toMatchObject({ awarded: 20 })
    expect(auth).toMatchObject({ signedToday: true, streak: 3, credits: 120 })
    installFakeBridge({ Checkin: { already: true, streak: 0 } })
    await checkIn()
    expect(auth).toMatchObject({ streak: 3, credits: 120 })
  })

  it('signing out empties the queue and removes its snapshot; a failed Logout changes nothing', async () => {
    auth.authed = true
    auth.ready = true
    auth.user = { name: 'amy' }
    queue.tasks.push({ id: 't1', kind: 'image', status: 'running' })
    mem.setItem('lmr.queue.v1', '{"tasks":[]}')
    installFakeBridge({ Logout: () => { throw new Error('退出失败了') } })
    await expect(signOut()).rejects.toThrow('退出失败了')
    expect(auth.authed).toBe(true)
    expect(queue.tasks).toHaveLength(1)
    installFakeBridge({ Logout: null })
    await signOut()
    expect(auth).toMatchObject({ authed: false, user: null, credits: 0, ready: true })
    expect(queue.tasks).toHaveLength(0)
    expect(mem.dump()['lmr.queue.v1']).toBeUndefined()
  })
})

describe('copyResult', () => {
  it.each([
    ['a cloud-only record', { kind: 'image' }, null, '这条是云端记录，本机没有文件', 'warn'],
    ['an image', { kind: 'image', savedPath: '/a.png' }, null, '图片已复制，可直接粘贴', 'ok'],
    ['a video', { kind: 'video', savedPath: '/a.mp4' }, null, '视频已复制，可直接粘贴', 'ok'],
    ['a failure with text', { kind: 'image', savedPath: '/a.png' }, '剪贴板被占用', '剪贴板被占用', 'warn'],
    // A blank rejection already reads "操作失败" from the bridge; an Error without text gets the caller's words.
    ['a blank rejection', { kind: 'image', savedPath: '/a.png' }, ' ', '操作失败', 'warn'],
    ['an Error without text', { kind: 'image', savedPath: '/a.png' }, new Error(''), '复制失败', 'warn'],
  ] as [string, { kind: string; savedPath?: string }, unknown, string, string][])('%s', async (_, item, failure, message, kind) => {
    const fake = installFakeBridge({
      CopyToClipboard: () => {
        if (failure !== null) throw failure
      },
    })
    await copyResult(item)
    expect(ui.toast).toMatchObject({ message, kind })
    expect(fake.argsOf('CopyToClipboard')).toEqual(item.savedPath ? [[item.savedPath]] : [])
  })
})
