// The page's one task queue: the plain queue module bound to the bridge, the stores, the web
// view's storage and real timers. The task list is the frame's `queue.tasks`, so the rail dot
// and the top-bar counter follow it.
import { reactive, toRaw, watch } from 'vue'
import { bridge } from '../bridge'
import { refreshBalance } from '../account'
import { modelDisplayName, type Kind, type ModelEntry } from '../catalog'
import { readKey, removeKey, writeKey } from '../storage'
import { auth } from '../stores/auth'
import { queue as frameQueue } from '../stores/queue'
import { settings } from '../stores/settings'
import { showToast } from '../stores/ui'
import { createQueue, type Clock, type ModelCaps, type Queue, type Task } from './queue'

export type { Task, Batch, TaskSpec, BatchStats } from './queue'

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
}

// The models the views have loaded, per kind: what the fallback may switch to.
const known: Record<Kind, Map<string, ModelEntry>> = { image: new Map(), video: new Map() }

/** Views call this after loading a model list, so the fallback knows what each model can take. */
export function rememberModels(kind: Kind, entries: readonly ModelEntry[]): void {
  known[kind] = new Map(entries.filter((e) => e.added).map((e) => [e.key, e]))
}

function modelCaps(key: string, kind: Kind): ModelCaps | undefined {
  return known[kind].get(key)
}

export const taskQueue: Queue = createQueue({
  call: (method, ...args) => bridge.call(method, ...args),
  clock: realClock,
  // through the page's storage helpers, which tests can swap
  storage: { getItem: readKey, setItem: writeKey, removeItem: removeKey },
  settings,
  account: auth,
  refreshBalance,
  toast: showToast,
  displayName: modelDisplayName,
  modelCaps,
  wrap: <T extends object>(v: T) => reactive(v) as T,
  unwrap: <T extends object>(v: T) => toRaw(v),
  store: frameQueue as unknown as { tasks: Task[] },
  startSoon: (start) => void setTimeout(start, 0),
})

const RESTORE_NOTICE = (n: number) => `上次关闭时还有 ${n} 张没完成，已经保留在生图页，点「继续」接着跑`

// After the first sign-in of the page's life (a session Restore brings back at start-up, or a
// sign-in typed by hand) the snapshot comes back, once; until then nothing overwrites it. At
// sign-out the queue forgets its batches, timers and snapshot.
watch(
  () => auth.ready && auth.authed,
  (signedIn) => {
    if (!signedIn) return
    const n = taskQueue.restoreQueue()
    if (n > 0) showToast(RESTORE_NOTICE(n), 'warn')
  },
  { immediate: true },
)
watch(
  () => auth.authed,
  (authed, was) => {
    if (was && !authed) taskQueue.reset()
  },
  { flush: 'sync' },
)
