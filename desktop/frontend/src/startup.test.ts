// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { SNAPSHOT_KEY } from './queue/queue'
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

  it('with a session: signed in, skipped version not offered, an earlier installation offered', async () => {
    mem.setItem('skipUpdate', '1.7.0')
    const offered: unknown[] = []
    installFakeBridge({
      GetSettings: SETTINGS,
      Restore: { user: { name: 'amy', checkin_today: true, checkin_streak: 2 }, credits: 30 },
      CheckUpdate: UPDATE,
      PreviousInstall: { dir: '/old', entries: 3 },
    })
    await runStartup({ offerAdoption: (i) => offered.push(i) })
    await flush()
    expect(auth).toMatchObject({ ready: true, authed: true, credits: 30, signedToday: true, streak: 2 })
    expect(ui.updatePrompt).toBeNull()
    expect(offered).toEqual([{ dir: '/old', entries: 3 }])
  })

  it('a session without a user counts as none; failing side calls are ignored', async () => {
    installFakeBridge({
      GetSettings: SETTINGS,
      Restore: { user: null, credits: 5 },
      CheckUpdate: () => { throw new Error('没有网') },
      PreviousInstall: () => { throw new Error('x') },
    })
    await runStartup()
    await flush()
    expect(auth).toMatchObject({ ready: true, authed: false })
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

// The stored queue comes back through the queue store's sign-in watch, which start-up loads.
// Each case is a fresh page life (fresh modules): the queue restores at most once per life.
describe('the stored queue at start-up', () => {
  const snapshot = JSON.stringify({
    v: 1,
    at: 1,
    tasks: [
      { id: 't1_2', batchId: 'b1_1', kind: 'image', model: 'm', prompt: 'a', status: 'running', refs: [], alternates: [] },
      { id: 't1_3', batchId: 'b1_1', kind: 'image', model: 'm', prompt: 'b', status: 'queued', refs: [], alternates: [] },
    ],
    batches: [{ id: 'b1_1', no: 4, total: 2, modelFails: {} }],
  })

  async function startFresh(restore: unknown) {
    vi.resetModules()
    const storage = await import('./storage')
    const mem = storage.memoryStorage({ [SNAPSHOT_KEY]: snapshot })
    storage.useStorage(mem)
    const fakes = await import('./testing/fakeBridge')
    fakes.installFakeBridge({ GetSettings: SETTINGS, Restore: restore, CheckUpdate: null, PreviousInstall: null })
    // only start-up itself, as App.vue runs it: nothing here loads the queue store first
    await (await import('./startup')).runStartup()
    await fakes.flush()
    // read before anything else imports the queue store (whose import alone would restore)
    const tasks = (await import('./stores/queue')).queue.tasks.map((t) => t.status)
    const toast = (await import('./stores/ui')).ui.toast
    const { taskQueue } = await import('./queue/store')
    return { mem, tasks, toast, taskQueue }
  }

  it('restores the unfinished tasks, paused and with the notice, when Restore answers a session', async () => {
    const r = await startFresh({ user: { name: 'amy' }, credits: 30 })
    expect(r.tasks).toEqual(['interrupted', 'queued'])
    expect(r.taskQueue.batches.b1_1).toMatchObject({ paused: true, pauseKind: 'restored' })
    expect(r.toast).toMatchObject({ message: '上次关闭时还有 2 张没完成，已经保留在生图页，点「继续」接着跑', kind: 'warn' })
    r.taskQueue.reset()
  })

  it.each([
    ['Restore fails', () => { throw new Error('会话已过期') }],
    ['Restore answers no user', { user: null, credits: 5 }],
  ])('%s: nothing comes back and the stored queue is kept for a later sign-in', async (_, restore) => {
    const r = await startFresh(restore)
    expect(r.tasks).toEqual([])
    expect(r.toast).toBeNull()
    r.taskQueue.saveQueue()
    expect(r.mem.dump()[SNAPSHOT_KEY]).toBe(snapshot)
  })
})
