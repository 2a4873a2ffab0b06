// A clock whose time only moves when told, and a bridge whose calls the caller settles by hand.
// Used by the queue's tests and its benchmark.
import { createQueue, type Clock, type KeyValueStorage, type ModelCaps, type QueueSettings, type Task, type TaskSpec } from './queue'

interface Timer {
  id: number
  at: number
  every: number // 0 for a one-shot timer
  fn: () => void
}

/** Lets every pending promise callback run. */
export function flush(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve))
}

/** Lets chains of already settled promises run on; cheaper than a trip through the event loop. */
async function drain(): Promise<void> {
  for (let i = 0; i < 32; i++) await Promise.resolve()
}

export class FakeClock implements Clock {
  private time: number
  private seq = 0
  private timers = new Map<number, Timer>()

  constructor(start = 1_700_000_000_000) {
    this.time = start
  }

  now(): number {
    return this.time
  }

  setTimeout(fn: () => void, ms: number): unknown {
    const id = ++this.seq
    this.timers.set(id, { id, at: this.time + Math.max(0, ms), every: 0, fn })
    return id
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number)
  }

  setInterval(fn: () => void, ms: number): unknown {
    const id = ++this.seq
    const every = Math.max(1, ms)
    this.timers.set(id, { id, at: this.time + every, every, fn })
    return id
  }

  clearInterval(handle: unknown): void {
    this.timers.delete(handle as number)
  }

  /** Number of timers still set (intervals included). */
  pending(): number {
    return this.timers.size
  }

  /** Moves time forward by ms, firing due timers in order and letting promises settle after each. */
  async advance(ms: number): Promise<void> {
    const end = this.time + ms
    await flush()
    for (;;) {
      let next: Timer | undefined
      for (const t of this.timers.values()) {
        if (t.at <= end && (!next || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t
      }
      if (!next) break
      this.time = Math.max(this.time, next.at)
      if (next.every > 0) next.at += next.every
      else this.timers.delete(next.id)
      next.fn()
      await drain()
    }
    this.time = end
    await flush()
  }
}

export class MemoryStorage implements KeyValueStorage {
  map = new Map<string, string>()
  writes = 0
  failWrites = false

  getItem(key: string): string | null {
    return this.map.get(key) ?? null
  }

  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('QuotaExceededError')
    this.writes++
    this.map.set(key, value)
  }

  removeItem(key: string): void {
    this.map.delete(key)
  }
}

export interface PendingCall {
  method: string
  args: unknown[]
  resolve(value: unknown): void
  reject(reason: unknown): void
}

/** A bridge that records calls; each call waits until the test settles it (or `answer` does). */
export class FakeBridge {
  calls: PendingCall[] = []
  open: PendingCall[] = []
  /** When set, decides each call at once: return a value, or throw to fail it. */
  answer: ((method: string, args: unknown[]) => unknown) | null = null

  call = (method: string, ...args: unknown[]): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const entry: PendingCall = { method, args, resolve, reject }
      this.calls.push(entry)
      if (this.answer) {
        try {
          resolve(this.answer(method, args))
        } catch (e) {
          reject(e)
        }
        return
      }
      this.open.push(entry)
    })

  count(method: string): number {
    return this.calls.filter((c) => c.method === method).length
  }

  /** Settles the oldest open call of the method. */
  settle(method: string, outcome: { value?: unknown; error?: string }): PendingCall {
    const i = this.open.findIndex((c) => c.method === method)
    if (i < 0) throw new Error(`no open ${method} call`)
    const [c] = this.open.splice(i, 1)
    if (outcome.error !== undefined) c!.reject(new Error(outcome.error))
    else c!.resolve(outcome.value ?? {})
    return c!
  }

  /** Settles the open Generate call whose request prompt is the given text. */
  settleFor(prompt: string, outcome: { value?: unknown; error?: string }): PendingCall {
    const i = this.open.findIndex((c) => (c.args[0] as { prompt?: string } | undefined)?.prompt === prompt)
    if (i < 0) throw new Error(`no open call for ${prompt}`)
    const [c] = this.open.splice(i, 1)
    if (outcome.error !== undefined) c!.reject(new Error(outcome.error))
    else c!.resolve(outcome.value ?? {})
    return c!
  }
}

// ---- the queue's test set-up: a queue on the fake clock, bridge and storage ----

export const caps = (over: Partial<ModelCaps> = {}): ModelCaps => ({
  ratios: ['1:1', '16:9', '9:16'],
  resolutions: ['1K', '2K'],
  durations: [],
  max_reference_images: 4,
  requires_reference: false,
  supports_transparent: false,
  ...over,
})

export interface Setup {
  settings?: Partial<QueueSettings>
  credits?: number
  storage?: MemoryStorage
  models?: Record<string, ModelCaps>
  restore?: boolean
}

export function setup(opts: Setup = {}) {
  const clock = new FakeClock()
  const bridge = new FakeBridge()
  const storage = opts.storage ?? new MemoryStorage()
  const settings: QueueSettings = { concurrency: 10, autoRetry: false, notifyOnDone: true, ...opts.settings }
  const account = { credits: opts.credits ?? 1000 }
  const toasts: Array<[string, string]> = []
  let refreshes = 0
  const models = opts.models ?? { A: caps(), B: caps(), C: caps() }
  const q = createQueue({
    call: bridge.call,
    clock,
    storage,
    settings,
    account,
    refreshBalance: () => {
      refreshes++
    },
    toast: (m, k) => toasts.push([m, k]),
    displayName: (k) => `名${k}`,
    modelCaps: (k) => models[k],
  })
  if (opts.restore !== false) q.restoreQueue()
  return { q, clock, bridge, storage, settings, account, toasts, refreshes: () => refreshes }
}

export const oneTask = (over: Partial<TaskSpec> = {}): TaskSpec => ({
  kind: 'image',
  model: 'A',
  prompt: 'p',
  ratio: '1:1',
  resolution: '1K',
  ...over,
})

export const specs = (n: number, over: Partial<TaskSpec> = {}) =>
  Array.from({ length: n }, (_, i) => oneTask({ prompt: `p${i + 1}`, ...over }))

export const prompts = (b: FakeBridge) =>
  b.calls.filter((c) => c.method === 'Generate').map((c) => (c.args[0] as { prompt: string }).prompt)

export const byPrompt = (tasks: Task[], p: string) => tasks.find((t) => t.prompt === p)!
