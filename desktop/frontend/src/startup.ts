// What the page does once when the frame first shows.
import { bridge, errorText } from './bridge'
import { fillSession, loadSettings } from './account'
import { readKey } from './storage'
import { auth, type Session } from './stores/auth'
import { applyAccent, applyTheme, showToast, ui, type UpdateInfo } from './stores/ui'
// The stored queue comes back through the queue store's own watch, once a session is known
// (here, when Restore answers one, or later at a sign-in by hand). Loaded here so that watch is
// in place before start-up runs, whichever views the page ends up importing.
import './queue/store'

export interface StartupHooks {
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
