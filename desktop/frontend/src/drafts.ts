// A view's draft in the web view's storage: saved 400 ms after the last change, and at once when
// the view closes or the page goes away (a reload or a closed window unmounts nothing, so
// without the pagehide save the last 400 ms of edits would be lost).
import { onBeforeUnmount, watch } from 'vue'
import { saveDraft } from './storage'

const DRAFT_DELAY_MS = 400

export interface DraftSaver {
  /** Call once the stored draft has been read into the fields: before that, a save would overwrite it with the defaults. */
  start(): void
  /** Saves the fields now, whether or not a delayed save is pending (the watcher may not have seen the last edit yet). */
  flush(): void
}

/** Must be called from a component's setup: it saves on unmount. */
export function useDraftSaver(view: string, fields: () => Record<string, unknown>): DraftSaver {
  let timer: ReturnType<typeof setTimeout> | null = null
  let started = false
  let stopWatch: (() => void) | null = null
  const flush = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
    if (started) saveDraft(view, fields())
  }
  const start = () => {
    if (started) return
    started = true
    stopWatch = watch(
      fields,
      () => {
        if (timer !== null) clearTimeout(timer)
        timer = setTimeout(flush, DRAFT_DELAY_MS)
      },
      { deep: true },
    )
  }
  window.addEventListener('pagehide', flush)
  onBeforeUnmount(() => {
    window.removeEventListener('pagehide', flush)
    stopWatch?.()
    flush()
    started = false
  })
  return { start, flush }
}
