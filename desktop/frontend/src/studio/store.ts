// The page's one storyboard studio: the plain studio bound to the bridge, the stores, the
// web view's storage and real timers. It is made when the drama view first opens in the
// page's life (the draft is read then, once) and outlives the view, so generations started
// there keep running and land while the user is elsewhere.
import { reactive, toRaw, watch } from 'vue'
import { bridge } from '../bridge'
import { refreshBalance } from '../account'
import type { Clock } from '../queue/queue'
import { loadDraft, saveDraft } from '../storage'
import { auth } from '../stores/auth'
import { settings } from '../stores/settings'
import { showToast } from '../stores/ui'
import { createStudio, DRAMA_VIEW_KEY, type Studio } from './studio'

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
}

let studio: Studio | null = null

export function useStudio(): Studio {
  if (studio) return studio
  const made = createStudio({
    call: (method, ...args) => bridge.call(method, ...args),
    listen: (name, cb) => bridge.listen(name, cb),
    clock: realClock,
    draft: {
      load: () => loadDraft(DRAMA_VIEW_KEY),
      save: (fields) => saveDraft(DRAMA_VIEW_KEY, fields as unknown as Record<string, unknown>),
    },
    settings,
    toast: showToast,
    refreshBalance,
    wrap: <T extends object>(v: T) => reactive(v) as T,
    unwrap: <T extends object>(v: T) => toRaw(v),
    watch: (getter, changed) => void watch(getter, changed),
  })
  studio = made
  if (typeof window !== 'undefined') window.addEventListener('pagehide', () => made.flushSave())
  // a sign-out stops the studio's runs; answers still on their way land in the draft
  watch(
    () => auth.authed,
    (authed, was) => {
      if (was && !authed) made.stop()
    },
  )
  return made
}

/** Tests start from a page that has not opened the view yet. */
export function forgetStudio(): void {
  studio = null
}
