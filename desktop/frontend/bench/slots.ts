// How fast a freed slot is used again, read from the simulator's request log (stamped with the
// simulator's own clock). The first `slots` creations start at once; each later creation is
// paired with the download of a finished result before it (a settle frees a slot): the gap is
// how long that slot stood idle while tasks waited.
import type { SimRequest } from '../e2e/gen'

const CREATION = /^\/(api\/image-tasks|v1\/images)\/(generations|edits)$/

export interface SlotGaps {
  creates: SimRequest[]
  downloads: SimRequest[]
  /** Sorted, in ms. */
  gaps: number[]
  /** The five longest gaps with when their download was answered, in ms after the first creation. */
  worst: Array<[gap: number, at: number]>
  p(q: number): number
}

export function slotGaps(seen: SimRequest[], slots: number): SlotGaps {
  const creates = seen.filter((r) => r.method === 'POST' && CREATION.test(r.path) && r.status < 300)
  const downloads = seen.filter((r) => r.side === 'storage' && r.method === 'GET' && r.status < 300)
  const pairs: Array<[number, number]> = []
  let next = slots
  for (const d of downloads) {
    if (next >= creates.length) break
    pairs.push([Math.max(0, creates[next]!.ms - d.ms), d.ms - creates[0]!.ms])
    next++
  }
  const gaps = pairs.map(([g]) => g).sort((a, b) => a - b)
  const worst = pairs.sort((a, b) => b[0] - a[0]).slice(0, 5)
  return { creates, downloads, gaps, worst, p: (q) => gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))] ?? 0 }
}

export function describeGaps(g: SlotGaps): string {
  return (
    `settle→next creation median ${g.p(0.5).toFixed(0)} ms, p95 ${g.p(0.95).toFixed(0)} ms, max ${(g.gaps.at(-1) ?? 0).toFixed(0)} ms ` +
    `(the longest, at ms after the first creation: ${g.worst.map(([gap, at]) => `${at.toFixed(0)}: ${gap.toFixed(0)}`).join(', ')})`
  )
}
