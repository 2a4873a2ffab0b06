// Model fallback: when a model keeps failing, the queued rest of its batch moves to the first
// alternate that can do every one of those tasks, with ratios written as that model writes them.
import type { ModelCaps, Task } from './types'

export function normRatio(r: string): string {
  return r.replace('x', ':')
}

/** Whether a model with these capabilities can run the task as it stands. */
export function capable(caps: ModelCaps, t: Task): boolean {
  const refs = t.refs.length
  if (refs > (caps.max_reference_images || 0)) return false
  if (caps.requires_reference && refs === 0) return false
  if (t.ratio && caps.ratios.length > 0 && !caps.ratios.some((r) => normRatio(r) === normRatio(t.ratio))) return false
  if (t.resolution && caps.resolutions.length > 0 && !caps.resolutions.includes(t.resolution)) return false
  if (t.kind === 'video' && t.duration && caps.durations.length > 0 && !caps.durations.includes(t.duration)) return false
  if (t.transparent && !caps.supports_transparent) return false
  return true
}

/** The ratio in the model's own notation ("16x9" or "16:9"); unchanged when it lists none equal. */
export function fitRatio(caps: ModelCaps, ratio: string): string {
  const want = normRatio(ratio)
  return caps.ratios.find((r) => normRatio(r) === want) ?? ratio
}

/**
 * The first alternate, in the task's order, that is not the failing model, has not failed in this
 * batch (a retired model counts as failed for good) and can run every task that would move.
 */
export function chooseFallback(
  alternates: readonly string[],
  from: string,
  modelFails: Record<string, number>,
  moving: readonly Task[],
  capsOf: (key: string) => ModelCaps | undefined,
): { to: string; caps: ModelCaps } | undefined {
  for (const key of alternates) {
    if (key === from || (modelFails[key] ?? 0) !== 0) continue
    const caps = capsOf(key)
    if (caps && moving.every((x) => capable(caps, x))) return { to: key, caps }
  }
  return undefined
}
