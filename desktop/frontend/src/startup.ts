// What the page does once when the frame first shows.
import { bridge, errorText } from './bridge'
import { fillSession, loadSettings } from './account'
import { readKey } from './storage'
import { auth, type Session } from './stores/auth'
import { applyAccent, applyTheme, showToast, ui, type UpdateInfo } from './stores/ui'

export interface StartupHooks {
  /** Brings back unfinished tasks; returns how many are still to go. */
  restoreQueue?: () => number | Promise<number>
  /** Called with a non-empty earlier installation to offer. */
  offerAdoption?: (info: unknown) => void
}

export async function runStartup(hooks: StartupHooks = {}): Promise<void> {
  // First paint uses what the web view stored.
  applyTheme(ui.theme)
  applyAccent(ui.accent)

  const main = (async () => {
    // The configuration's theme and accent win over the stored ones when they arrive.
    const settingsDone = loadSettings().catch((e) => showToast(errorText(e, '设置读不出来'), 'warn'))
    let session: Session | null = null
    try {
      session = (await bridge.call('Restore')) as Session | null
    } catch {
      session = null // any failure counts as no session
    }
    if (session && session.user) fillSession(session)
    auth.ready = true

    if (auth.authed && hooks.restoreQueue) {
      try {
        const n = await hooks.restoreQueue()
        if (n > 0) showToast(`上次关闭时还有 ${n} 张没完成，已经保留在生图页，点「继续」接着跑`, 'warn')
      } catch {
        /* a broken snapshot restores nothing */
      }
    }

    // Runs whether or not anybody is signed in.
    bridge
      .call('CheckUpdate')
      .then((info) => {
        const u = info as UpdateInfo | null
        if (u && u.available === true && readKey('skipUpdate') !== u.latest) ui.updatePrompt = u
      })
      .catch(() => {})
    await settingsDone
  })()

  bridge
    .call('PreviousInstall')
    .then((info) => {
      if (info) hooks.offerAdoption?.(info)
    })
    .catch(() => {})

  await main
}
