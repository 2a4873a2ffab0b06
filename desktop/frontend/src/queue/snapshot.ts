// The queue's snapshot in local storage ("lmr.queue.v1"): the text written after changes, and
// the reading that brings unfinished tasks back after a restart as interrupted, in paused batches.
import type { Batch, Kind, Task } from './types'

export const SNAPSHOT_KEY = 'lmr.queue.v1'
export const SNAPSHOT_LIMIT = 4 * 1024 * 1024
export const RESTORED_PAUSE_REASON = '上次关闭时中断了，点「继续」接着跑'

/** A task's JSON text and the field values it was made from. */
export interface TaskText {
  keys: string[]
  values: unknown[]
  text: string
}

// A field value as it was serialised: arrays (refs, alternates) are copied, since they could
// change in place.
const kept = (v: unknown) => (Array.isArray(v) ? [...v] : v)

function unchanged(was: unknown, now: unknown): boolean {
  if (was === now) return typeof now !== 'object' || now === null
  if (!Array.isArray(was) || !Array.isArray(now) || was.length !== now.length) return false
  for (let i = 0; i < now.length; i++) {
    const x = now[i]
    if (x !== was[i] || (typeof x === 'object' && x !== null)) return false
  }
  return true
}

/**
 * The JSON text of a task, made again only when one of its fields differs from the last time:
 * while a batch runs most tasks are waiting or finished and do not change between snapshots.
 */
function taskText(cache: WeakMap<Task, TaskText>, t: Task): string {
  const last = cache.get(t)
  if (last) {
    let i = 0
    let same = true
    for (const k in t) {
      if (i >= last.keys.length || last.keys[i] !== k || !unchanged(last.values[i], t[k as keyof Task])) {
        same = false
        break
      }
      i++
    }
    if (same && i === last.keys.length) return last.text
  }
  const keys: string[] = []
  const values: unknown[] = []
  for (const k in t) {
    keys.push(k)
    values.push(kept(t[k as keyof Task]))
  }
  const text = JSON.stringify(t)
  cache.set(t, { keys, values, text })
  return text
}

/** The text of JSON.stringify({ v: 1, at, tasks, batches }), with the unchanged tasks' parts reused. */
export function snapshotText(cache: WeakMap<Task, TaskText>, at: number, tasks: Task[], batches: Batch[]): string {
  const list = tasks.map((t) => taskText(cache, t)).join(',')
  return `{"v":1,"at":${JSON.stringify(at)},"tasks":[${list}],"batches":${JSON.stringify(batches)}}`
}

export interface StoredQueue {
  /** The stored tasks, the running ones now interrupted, their per-run marks cleared. */
  tasks: Task[]
  /** The stored batch records, retired models still retired. */
  batches: Batch[]
  /** Each batch that has a task left to run, with its first such task. */
  waiting: Map<string, Task>
}

/** A snapshot's text read back: null when there is nothing to bring back, 'unreadable' when it is not JSON. */
export function parseSnapshot(raw: string | null): StoredQueue | 'unreadable' | null {
  if (raw == null) return null
  let snap: unknown
  try {
    snap = JSON.parse(raw)
  } catch {
    return 'unreadable'
  }
  if (!snap || typeof snap !== 'object') return null
  const s = snap as { v?: unknown; tasks?: unknown; batches?: unknown }
  if (s.v !== 1 || !Array.isArray(s.tasks) || s.tasks.length === 0) return null
  const tasks = (s.tasks as unknown[]).filter(
    (x): x is Task => !!x && typeof x === 'object' && !!(x as Task).id && !!(x as Task).status,
  )
  if (tasks.length === 0) return null

  for (const t of tasks) {
    if (t.status === 'running') {
      t.status = 'interrupted'
      t.progress = 0
    }
    t.retried = false
    t.redownloading = false
    t.forced = false
    t.refs = Array.isArray(t.refs) ? t.refs : []
    t.alternates = Array.isArray(t.alternates) ? t.alternates : []
  }
  const batches: Batch[] = []
  if (Array.isArray(s.batches)) {
    for (const raw of s.batches as unknown[]) {
      if (!raw || typeof raw !== 'object' || typeof (raw as Batch).id !== 'string') continue
      const b = raw as Batch
      const fails: Record<string, number> = {}
      for (const [k, v] of Object.entries(b.modelFails ?? {})) {
        // a retired model was written as null: it stays retired
        fails[k] = v === null ? Infinity : Number(v) || 0
      }
      b.modelFails = fails
      batches.push(b)
    }
  }
  const waiting = new Map<string, Task>()
  for (const t of tasks) {
    if ((t.status === 'queued' || t.status === 'interrupted') && !waiting.has(t.batchId)) waiting.set(t.batchId, t)
  }
  return { tasks, batches, waiting }
}

/** A stand-in record for a waiting task's batch that the snapshot did not hold. */
export function restoredBatch(id: string, kind: Kind): Batch {
  return {
    id,
    no: 0,
    total: 0,
    createdAt: 0,
    startedAt: 0,
    kind,
    paused: false,
    pauseReason: '',
    pauseKind: '',
    modelFails: {},
    spent: 0,
    notified: false,
  }
}

/** A batch with tasks left after a restart waits for the user's 继续. */
export function markRestored(b: Batch): void {
  b.paused = true
  b.pauseReason = RESTORED_PAUSE_REASON
  b.pauseKind = 'restored'
  b.notified = false
}

/** The highest counter in ids ending in "_<n>", so new ids never meet a stored one. */
export function maxIdCounter(ids: string[]): number {
  let max = 0
  for (const id of ids) {
    const m = /_(\d+)$/.exec(String(id))
    if (m) max = Math.max(max, Number(m[1]))
  }
  return max
}
