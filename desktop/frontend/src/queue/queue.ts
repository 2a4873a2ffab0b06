// The batch task queue. Every generation the user asks for is a task here; a submission is a
// batch. Plain TypeScript: the bridge, clock, storage, settings, balance and notices are handed
// in, so the same code runs in the page (see store.ts) and under tests and benchmarks.

import { chooseFallback, fitRatio } from './fallback'
import { maxIdCounter, parseSnapshot, markRestored, restoredBatch, snapshotText, type TaskText } from './snapshot'

export { normRatio } from './fallback'
export { SNAPSHOT_KEY, SNAPSHOT_LIMIT, RESTORED_PAUSE_REASON } from './snapshot'
import { SNAPSHOT_KEY, SNAPSHOT_LIMIT } from './snapshot'
import type { Batch, Kind, ModelCaps, PauseKind, Task, TaskStatus } from './types'

export type { Batch, Kind, ModelCaps, PauseKind, Task, TaskStatus } from './types'
export type ToastKind = 'info' | 'ok' | 'warn'

export interface TaskSpec {
  kind: Kind
  model: string
  prompt: string
  ratio: string
  resolution: string
  transparent?: boolean
  duration?: string | null
  refs?: string[]
  saveDir?: string | null
  group?: string | null
  label?: string | null
  cost?: number | null
  alternates?: string[]
}

export interface BatchStats {
  total: number
  done: number
  failed: number
  undownloaded: number
  interrupted: number
  active: number
}

export interface Clock {
  now(): number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
  setInterval(fn: () => void, ms: number): unknown
  clearInterval(handle: unknown): void
}

export interface KeyValueStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export interface QueueSettings {
  concurrency: number
  autoRetry: boolean
  notifyOnDone: boolean
}

export interface QueueDeps {
  /** The bridge: Generate(request) and RedownloadResult(url, request). */
  call(method: string, ...args: unknown[]): Promise<unknown>
  clock: Clock
  storage: KeyValueStorage | null
  /** Read on every use, so a changed setting takes effect at the next pump. */
  settings: QueueSettings
  /** The balance the page shows; the queue lowers it when a task starts. */
  account: { credits: number }
  refreshBalance(): unknown
  toast(message: string, kind: ToastKind): void
  displayName(key: string): string
  /** Capabilities of a model of a kind, or undefined when it is not (or no longer) offered. */
  modelCaps(key: string, kind: Kind): ModelCaps | undefined
  /** Makes a record observable (Vue's reactive in the page; identity elsewhere). */
  wrap?<T extends object>(value: T): T
  /** The plain record behind an observable one (Vue's toRaw), so a snapshot reads no proxies. */
  unwrap?<T extends object>(value: T): T
  /** Starts a new batch's first tasks later, in a task of their own (the page: a zero timeout), so
   *  that the click adding a batch does not also send its requests. Without it they start at once. */
  startSoon?(start: () => void): void
  /** Where the task list lives, when others read it too (the frame's counter). */
  store?: { tasks: Task[] }
}

export const SAVE_DELAY_MS = 400
export const TICK_MS = 200
export const REDOWNLOAD_STEP_MS = 5000
const IMAGE_CURVE_MS = 20_000
const VIDEO_CURVE_MS = 300_000

export const CREDIT_PAUSE_REASON = '积分不足，这一批已暂停。充值后可继续，已完成的不受影响。'

const OUT_OF_CREDITS = /积分不足|余额不足|insufficient|not enough credit/i

function isReferenceProblem(text: string): boolean {
  return text.startsWith('参考图「') || text.toLowerCase().includes('reference image too large')
}

/** The wait before the next try of a re-download whose try number `attempt` (0 = the first)
 *  failed, or null when the series is over: 5, 10 and 15 s, then give up. */
export function redownloadDelay(attempt: number): number | null {
  return attempt < 3 ? (attempt + 1) * REDOWNLOAD_STEP_MS : null
}

/** Simulated progress of a generation call that has run for t ms. */
export function simulatedProgress(t: number, kind: Kind): number {
  const span = kind === 'video' ? VIDEO_CURVE_MS : IMAGE_CURVE_MS
  return Math.min(0.9, 1 - Math.exp((-2.2 * t) / span))
}

function clampConcurrency(x: unknown): number {
  const n = Math.trunc(Number(x))
  if (!Number.isFinite(n) || n <= 0) return 10
  return Math.min(50, n)
}

interface Run {
  startedAt: number
  epoch: number
}

export interface Queue {
  /** All tasks, newest first. */
  readonly tasks: Task[]
  readonly batches: Record<string, Batch>
  enqueueBatch(specs: TaskSpec[]): { batchId: string; tasks: Task[] }
  pumpQueue(): void
  batchStats(batchId: string): BatchStats
  pauseBatch(batchId: string, reason: string, kind?: PauseKind): void
  resumeBatch(batchId: string): void
  requeueTask(task: Task): void
  forceRetry(task: Task): void
  redownloadTask(task: Task, attempt?: number): Promise<void>
  retryFailed(): void
  clearFinished(): void
  removeTask(task: Task): void
  saveQueue(): void
  forgetQueue(): void
  /** Brings the stored snapshot back, once in the page's life; yields the tasks left to run. */
  restoreQueue(): number
  /** Sign-out: empties the list, drops the batches, the timers and the snapshot. */
  reset(): void
  /** Running and queued tasks of both kinds. */
  activeCount(): number
}

export function createQueue(deps: QueueDeps): Queue {
  const wrap = deps.wrap ?? (<T extends object>(v: T) => v)
  const unwrap = deps.unwrap ?? (<T extends object>(v: T) => v)
  const clock = deps.clock
  const list = deps.store ?? wrap({ tasks: [] as Task[] })
  const state = {
    get tasks(): Task[] {
      return list.tasks
    },
    batches: wrap({} as Record<string, Batch>),
  }
  let counter = 0 // shared by task and batch ids
  let batchNo = 0
  let epoch = 0 // bumped by reset(): answers of calls made before it are dropped
  let restored = false // the snapshot is read once; nothing is written before that
  let saveTimer: unknown = null
  let ticker: unknown = null
  const runs = new Map<Task, Run>()
  const retryTimers = new Map<Task, unknown>() // the next re-download attempt of a task
  const texts = new WeakMap<Task, TaskText>() // the tasks' JSON as last written

  const nextId = (prefix: string) => `${prefix}${clock.now()}_${++counter}`
  const inList = (t: Task) => state.tasks.includes(t)
  const tasksOf = (batchId: string) => state.tasks.filter((t) => t.batchId === batchId)

  // ---- persistence ----

  function touched(): void {
    if (!restored || saveTimer !== null) return
    saveTimer = clock.setTimeout(() => {
      saveTimer = null
      saveQueue()
    }, SAVE_DELAY_MS)
  }

  function setStatus(t: Task, status: TaskStatus): void {
    if (t.status === status) return
    t.status = status
    touched()
  }

  function saveQueue(): void {
    if (!restored || !deps.storage) return
    // the plain records: serialising through observable proxies costs several times as much
    const tasks = unwrap(state.tasks)
    const live = new Set(tasks.map((t) => t.batchId))
    const batches = Object.values(unwrap(state.batches)).filter((b) => live.has(b.id))
    const text = snapshotText(texts, clock.now(), tasks, batches)
    if (text.length > SNAPSHOT_LIMIT) return
    try {
      deps.storage.setItem(SNAPSHOT_KEY, text)
    } catch {
      // a full or refused storage keeps the previous snapshot
    }
  }

  function forgetQueue(): void {
    if (saveTimer !== null) {
      clock.clearTimeout(saveTimer)
      saveTimer = null
    }
    try {
      deps.storage?.removeItem(SNAPSHOT_KEY)
    } catch {
      // nothing to do
    }
  }

  // ---- progress ticker: one interval for all running tasks ----

  function tick(): void {
    const now = clock.now()
    for (const [t, run] of runs) t.progress = simulatedProgress(now - run.startedAt, t.kind)
  }

  function startRun(t: Task): Run {
    const run = { startedAt: clock.now(), epoch }
    runs.set(t, run)
    if (ticker === null) ticker = clock.setInterval(tick, TICK_MS)
    return run
  }

  function endRun(t: Task, run: Run): void {
    if (runs.get(t) === run) runs.delete(t)
    if (runs.size === 0 && ticker !== null) {
      clock.clearInterval(ticker)
      ticker = null
    }
  }

  // ---- scheduling ----

  function startable(t: Task): boolean {
    if (t.status !== 'queued') return false
    if (t.forced) return true
    const b = state.batches[t.batchId]
    return !b || !b.paused
  }

  function pumpQueue(): void {
    // read through the plain list: every settled task pumps, and going through the observable
    // one costs a proxy per task of a long list
    const plain = unwrap(state.tasks)
    let running = 0
    for (const t of plain) if (t.status === 'running') running++
    const free = clampConcurrency(deps.settings.concurrency) - running
    if (free <= 0) return
    // oldest first (the list is newest first), so the gateway sees the tasks in the order they
    // were asked for
    const ready: number[] = []
    for (let i = plain.length - 1; i >= 0 && ready.length < free; i--) if (startable(plain[i]!)) ready.push(i)
    const tasks = state.tasks
    const picked = ready.map((i) => tasks[i]!) // the observable records, before any of them starts
    for (const t of picked) void runTask(t)
  }

  function requestOf(t: Task) {
    return {
      kind: t.kind,
      model: t.model,
      prompt: t.prompt,
      ratio: t.ratio,
      resolution: t.resolution,
      transparent: !!t.transparent,
      duration: t.duration ?? '',
      refs: t.refs ?? [],
      saveDir: t.saveDir ?? '',
      group: t.group ?? '',
      label: t.label ?? '',
    }
  }

  function refresh(): void {
    try {
      void Promise.resolve(deps.refreshBalance()).catch(() => {})
    } catch {
      // the balance stays as shown
    }
  }

  async function runTask(t: Task): Promise<void> {
    setStatus(t, 'running')
    t.progress = 0
    let precharge: number | null = null
    if (typeof t.cost === 'number' && Number.isFinite(t.cost)) {
      precharge = t.cost
      deps.account.credits -= t.cost
    }
    const refund = () => {
      if (precharge !== null) {
        deps.account.credits += precharge
        precharge = null
      }
    }
    const run = startRun(t)
    let result: Record<string, unknown> | null = null
    let failure: string | null = null
    try {
      const r = await deps.call('Generate', requestOf(t))
      result = r && typeof r === 'object' ? (r as Record<string, unknown>) : {}
    } catch (e) {
      failure = (e instanceof Error ? e.message : String(e ?? '')) || '生成失败'
    }
    endRun(t, run)
    if (run.epoch !== epoch) return // signed out meanwhile

    const batch = state.batches[t.batchId]
    const str = (v: unknown) => (typeof v === 'string' ? v : '')
    // The balance is read again once the freed slot has its next task: that task's request
    // goes out first.
    let refreshAfter = false
    const succeeded = (status: TaskStatus) => {
      setStatus(t, status)
      t.progress = 1
      t.error = null
      if (batch && batch.modelFails[t.model] !== Infinity) batch.modelFails[t.model] = 0
      if (batch && precharge !== null) batch.spent += precharge
      refreshAfter = true
    }

    if (result) {
      if (result.undownloaded) {
        t.resultUrl = str(result.resultUrl)
        succeeded('undownloaded')
        void redownloadTask(t)
      } else {
        t.savedPath = str(result.savedPath)
        t.thumb = str(result.thumb)
        t.full = str(result.full)
        succeeded('done')
        if (deps.settings.notifyOnDone && batch && batch.total === 1) deps.toast('生成完成', 'ok')
      }
    } else {
      const text = failure ?? '生成失败'
      const listed = inList(t)
      const refProblem = isReferenceProblem(text)
      if (OUT_OF_CREDITS.test(text) && batch && listed) {
        refund()
        setStatus(t, 'queued')
        t.progress = 0
        t.forced = false
        pauseBatch(t.batchId, CREDIT_PAUSE_REASON, 'credits')
      } else if (deps.settings.autoRetry && !t.retried && !refProblem && listed) {
        refund()
        t.retried = true
        t.progress = 0
        void runTask(t)
      } else {
        if (batch && !refProblem) {
          const fails = batch.modelFails[t.model] ?? 0
          if (fails !== Infinity) {
            batch.modelFails[t.model] = fails + 1
            if (fails + 1 >= 3) switchModel(t, batch)
          }
        }
        refund()
        setStatus(t, 'failed')
        t.error = text
        refreshAfter = true
      }
    }
    if (batch) checkBatchDone(t.batchId)
    pumpQueue()
    if (refreshAfter) refresh()
  }

  function switchModel(t: Task, batch: Batch): void {
    const from = t.model
    const moving = tasksOf(batch.id).filter((x) => x.status === 'queued' && x.model === from)
    if (moving.length === 0) return
    const choice = chooseFallback(t.alternates ?? [], from, batch.modelFails, moving, (key) => deps.modelCaps(key, t.kind))
    if (!choice) return
    const { to, caps } = choice
    for (const x of moving) {
      x.model = to
      if (x.ratio && caps.ratios.length > 0) x.ratio = fitRatio(caps, x.ratio)
    }
    batch.modelFails[from] = Infinity
    deps.toast(
      `${deps.displayName(from)} 连续失败，这一批剩下的 ${moving.length} 张改用 ${deps.displayName(to)}`,
      'warn',
    )
  }

  // ---- batches ----

  function batchStats(batchId: string): BatchStats {
    const s: BatchStats = { total: 0, done: 0, failed: 0, undownloaded: 0, interrupted: 0, active: 0 }
    for (const t of state.tasks) {
      if (t.batchId !== batchId) continue
      s.total++
      if (t.status === 'done') s.done++
      else if (t.status === 'failed') s.failed++
      else if (t.status === 'undownloaded') s.undownloaded++
      else if (t.status === 'interrupted') s.interrupted++
      else s.active++
    }
    return s
  }

  function checkBatchDone(batchId: string): void {
    const b = state.batches[batchId]
    if (!b || b.notified || b.paused) return
    const s = batchStats(batchId)
    if (s.total === 0 || s.active > 0) return
    b.notified = true
    if (b.total <= 1 || !deps.settings.notifyOnDone) return
    if (s.failed === 0 && s.undownloaded === 0 && s.interrupted === 0) {
      deps.toast(`这一批 ${s.done} 张全部完成`, 'ok')
      return
    }
    const parts = [`完成 ${s.done} 张`]
    if (s.failed > 0) parts.push(`失败 ${s.failed} 张（失败已自动退回积分）`)
    if (s.undownloaded > 0) parts.push(`${s.undownloaded} 张已生成、正在自动下载到本机`)
    if (s.interrupted > 0) parts.push(`${s.interrupted} 张上次关闭时中断，要不要重做请自己定`)
    deps.toast(`这一批${parts.join('，')}`, 'warn')
  }

  function pauseBatch(batchId: string, reason: string, kind: PauseKind = 'credits'): void {
    const b = state.batches[batchId]
    if (!b || b.paused) return
    b.paused = true
    b.pauseReason = reason
    b.pauseKind = kind
    deps.toast(reason, 'warn')
  }

  function resumeBatch(batchId: string): void {
    const b = state.batches[batchId]
    if (b) {
      b.paused = false
      b.pauseReason = ''
      b.pauseKind = ''
    }
    pumpQueue()
  }

  function enqueueBatch(specs: TaskSpec[]): { batchId: string; tasks: Task[] } {
    if (specs.length === 0) throw new Error('没有要生成的内容')
    const now = clock.now()
    const batch = wrap<Batch>({
      id: nextId('b'),
      no: ++batchNo,
      total: specs.length,
      createdAt: now,
      startedAt: now,
      kind: specs[0]?.kind ?? 'image',
      paused: false,
      pauseReason: '',
      pauseKind: '',
      modelFails: {},
      spent: 0,
      notified: false,
    })
    state.batches[batch.id] = batch
    const fresh = specs.map((s, i) =>
      wrap<Task>({
        id: nextId('t'),
        batchId: batch.id,
        no: specs.length > 1 ? i + 1 : null,
        kind: s.kind,
        model: s.model,
        prompt: s.prompt,
        ratio: s.ratio,
        resolution: s.resolution,
        transparent: !!s.transparent,
        duration: s.duration ?? null,
        refs: [...(s.refs ?? [])],
        saveDir: s.saveDir ?? null,
        group: s.group ?? null,
        label: s.label ?? null,
        status: 'queued',
        progress: 0,
        createdAt: now,
        cost: typeof s.cost === 'number' ? s.cost : null,
        alternates: [...(s.alternates ?? [])],
        error: null,
        savedPath: '',
        thumb: '',
        full: '',
        resultUrl: '',
        retried: false,
        forced: false,
        redownloading: false,
      }),
    )
    // one insertion for the whole batch (newest first, so its first task ends up last): adding
    // them one at a time moves the whole list, and notifies its watchers, once per task
    state.tasks.unshift(...fresh.reverse())
    const made = state.tasks.slice(0, fresh.length).reverse()
    touched()
    if (deps.startSoon) deps.startSoon(pumpQueue)
    else pumpQueue()
    return { batchId: batch.id, tasks: made }
  }

  // ---- single tasks ----

  function requeueTask(t: Task): void {
    setStatus(t, 'queued')
    t.progress = 0
    t.error = null
    pumpQueue()
  }

  function forceRetry(t: Task): void {
    if (t.status !== 'interrupted') return
    t.forced = true
    requeueTask(t)
  }

  async function redownloadTask(t: Task, attempt = 0): Promise<void> {
    if (!t.resultUrl || t.status === 'done' || t.redownloading || !inList(t)) return
    // a fresh series (the card's "重下") replaces the waiting attempt of an older one
    const waiting = retryTimers.get(t)
    if (waiting !== undefined) {
      clock.clearTimeout(waiting)
      retryTimers.delete(t)
    }
    const at = epoch
    t.redownloading = true
    const { transparent: _omit, ...request } = requestOf(t)
    void _omit
    try {
      const r = (await deps.call('RedownloadResult', t.resultUrl, request)) as Record<string, unknown> | null
      if (at !== epoch) return
      const str = (v: unknown) => (typeof v === 'string' ? v : '')
      t.savedPath = str(r?.savedPath)
      t.thumb = str(r?.thumb)
      t.full = str(r?.full)
      t.redownloading = false
      setStatus(t, 'done')
      checkBatchDone(t.batchId)
    } catch {
      if (at !== epoch) return
      t.redownloading = false
      const delay = redownloadDelay(attempt)
      if (delay !== null) {
        const h = clock.setTimeout(() => {
          retryTimers.delete(t)
          void redownloadTask(t, attempt + 1)
        }, delay)
        retryTimers.set(t, h)
      }
    }
  }

  function retryFailed(): void {
    for (const t of state.tasks) {
      if (t.status !== 'failed') continue
      setStatus(t, 'queued')
      t.progress = 0
      t.error = null
    }
    pumpQueue()
  }

  function clearFinished(): void {
    const keep = state.tasks.filter((t) => t.status !== 'done')
    if (keep.length === state.tasks.length) return
    state.tasks.splice(0, state.tasks.length, ...keep)
    touched()
  }

  function removeTask(t: Task): void {
    const i = state.tasks.indexOf(t)
    if (i < 0) return
    state.tasks.splice(i, 1)
    touched()
  }

  // ---- restore ----

  function restoreQueue(): number {
    if (restored) return 0
    restored = true
    const n = readSnapshot()
    if (state.tasks.length > 0) touched()
    return n
  }

  function readSnapshot(): number {
    const storage = deps.storage
    if (!storage) return 0
    let raw: string | null = null
    try {
      raw = storage.getItem(SNAPSHOT_KEY)
    } catch {
      return 0
    }
    const snap = parseSnapshot(raw)
    if (snap === 'unreadable') {
      forgetQueue()
      return 0
    }
    if (!snap) return 0

    let maxNo = batchNo
    for (const b of snap.batches) {
      if (typeof b.no === 'number' && b.no > maxNo) maxNo = b.no
      state.batches[b.id] = wrap(b)
    }
    const existing = [...state.tasks]
    state.tasks.splice(0, state.tasks.length, ...existing, ...snap.tasks.map((t) => wrap(t)))

    for (const [batchId, first] of snap.waiting) {
      let b = state.batches[batchId]
      if (!b) {
        b = wrap(restoredBatch(batchId, first.kind ?? 'image'))
        state.batches[batchId] = b
      }
      markRestored(b)
    }
    batchNo = maxNo
    // ids made from now on must not meet a stored one, even with the same time stamp
    counter = Math.max(counter, maxIdCounter([...snap.tasks.map((t) => t.id), ...Object.keys(state.batches)]))
    return snap.tasks.filter((t) => t.status === 'queued' || t.status === 'interrupted').length
  }

  function reset(): void {
    epoch++
    for (const h of retryTimers.values()) clock.clearTimeout(h)
    retryTimers.clear()
    runs.clear()
    if (ticker !== null) {
      clock.clearInterval(ticker)
      ticker = null
    }
    state.tasks.splice(0, state.tasks.length)
    for (const id of Object.keys(state.batches)) delete state.batches[id]
    forgetQueue()
  }

  return {
    get tasks() {
      return state.tasks
    },
    get batches() {
      return state.batches
    },
    enqueueBatch,
    pumpQueue,
    batchStats,
    pauseBatch,
    resumeBatch,
    requeueTask,
    forceRetry,
    redownloadTask,
    retryFailed,
    clearFinished,
    removeTask,
    saveQueue,
    forgetQueue,
    restoreQueue,
    reset,
    activeCount: () => state.tasks.reduce((n, t) => n + (t.status === 'running' || t.status === 'queued' ? 1 : 0), 0),
  }
}
