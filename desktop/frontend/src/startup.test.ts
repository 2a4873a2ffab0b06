// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest'
import { runStartup } from './startup'
import { memoryStorage, useStorage } from './storage'
import { auth, resetAuth } from './stores/auth'
import { settingsState } from './stores/settings'
import { applyAccent, applyTheme, ui } from './stores/ui'
import { flush, installFakeBridge } from './testing/fakeBridge'

const SETTINGS = {
  downloadDir: '/d', concurrency: 10, autoRetry: true, autoSave: true, notifyOnDone: true, pageSize: 60,
  theme: 'light', accent: 'blue', configUnreadable: false,
}
const UPDATE = { available: true, latest: '1.7.0', current: '1.6.19' }

let mem: ReturnType<typeof memoryStorage>
beforeEach(() => {
  mem = memoryStorage()
  useStorage(mem)
  resetAuth(false)
  settingsState.loaded = false
  ui.toast = null
  ui.updatePrompt = null
  applyTheme('dark')
  applyAccent('teal')
})

describe('start-up sequence', () => {
  it('without a session: ready, not signed in, and the update check still runs', async () => {
    const fake = installFakeBridge({
      GetSettings: SETTINGS,
      Restore: () => { throw new Error('会话已过期') },
      CheckUpdate: UPDATE,
      PreviousInstall: null,
    })
    await runStartup()
    await flush()
    expect(auth).toMatchObject({ ready: true, authed: false })
    expect(ui.updatePrompt).toMatchObject({ latest: '1.7.0' })
    expect(ui.theme).toBe('light')
    expect(ui.toast).toBeNull() // a failed Restore is silent
    expect(fake.argsOf('CheckUpdate')).toHaveLength(1)
  })

  it('with a session: signed in, queue restored with a notice, skipped version not offered', async () => {
    mem.setItem('skipUpdate', '1.7.0')
    const offered: unknown[] = []
    installFakeBridge({
      GetSettings: SETTINGS,
      Restore: { user: { name: 'amy', checkin_today: true, checkin_streak: 2 }, credits: 30 },
      CheckUpdate: UPDATE,
      PreviousInstall: { dir: '/old', entries: 3 },
    })
    await runStartup({ restoreQueue: () => 4, offerAdoption: (i) => offered.push(i) })
    await flush()
    expect(auth).toMatchObject({ ready: true, authed: true, credits: 30, signedToday: true, streak: 2 })
    expect(ui.toast?.message).toBe('上次关闭时还有 4 张没完成，已经保留在生图页，点「继续」接着跑')
    expect(ui.updatePrompt).toBeNull()
    expect(offered).toEqual([{ dir: '/old', entries: 3 }])
  })

  it('a session without a user counts as none; failing side calls are ignored', async () => {
    let restored = 0
    installFakeBridge({
      GetSettings: SETTINGS,
      Restore: { user: null, credits: 5 },
      CheckUpdate: () => { throw new Error('没有网') },
      PreviousInstall: () => { throw new Error('x') },
    })
    await runStartup({ restoreQueue: () => ++restored })
    await flush()
    expect(auth).toMatchObject({ ready: true, authed: false })
    expect(restored).toBe(0)
    expect(ui.updatePrompt).toBeNull()
  })

  it('applies the stored theme and accent before anything answers', async () => {
    ui.theme = 'light'
    ui.accent = 'pink'
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    installFakeBridge({
      GetSettings: async () => { await gate; return { ...SETTINGS, theme: '', accent: '' } },
      Restore: null,
      CheckUpdate: null,
      PreviousInstall: null,
    })
    const done = runStartup()
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(document.documentElement.getAttribute('data-accent')).toBe('teal')
    release()
    await done
  })
})
