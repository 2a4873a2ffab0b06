// Which overlays the frame shows above the application: the recharge panel, the guide, the
// adoption offer. The dialogs themselves read and clear these.
import { reactive, watch } from 'vue'
import { readKey, writeKey } from '../storage'
import { auth } from './auth'

export const GUIDE_SEEN_KEY = 'lumora.guideSeen'

export const overlays = reactive({
  recharge: false,
  guide: false,
  /** An earlier installation on offer (the PreviousInstall answer), or null. */
  adoption: null as unknown,
  /** The sign-out question while tasks are still running or queued. */
  signOutAsk: false,
})

export function openGuide(): void {
  overlays.guide = true
}

/** Every way of closing the guide marks it seen. */
export function closeGuide(): void {
  overlays.guide = false
  writeKey(GUIDE_SEEN_KEY, '1')
}

// Whenever somebody signs in (and at start when the session comes back), the guide opens once
// for a user who has never closed it.
watch(
  () => auth.authed,
  (authed) => {
    if (authed && readKey(GUIDE_SEEN_KEY) !== '1') overlays.guide = true
    if (!authed) {
      overlays.recharge = false
      overlays.signOutAsk = false
    }
  },
  { immediate: true, flush: 'sync' },
)
