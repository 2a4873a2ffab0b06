// Library rows as the page holds them.

export interface LibItem {
  id: string
  kind: string // "image" or "video"
  model: string
  prompt: string
  ratio: string
  resolution: string
  duration: string
  group: string
  label: string
  hidden: boolean
  /** "done" for a file on disk (what every card and view reads), "deleted" for a removed one. */
  status: 'done' | 'deleted'
  ts: number
  savedPath?: string
  thumb?: string
  full?: string
}

function text(v: unknown): string {
  if (typeof v === 'string') return v
  if (typeof v === 'number' && Number.isFinite(v)) return String(v)
  return ''
}

export function normaliseRow(row: unknown): LibItem {
  const r = (row && typeof row === 'object' ? row : {}) as Record<string, unknown>
  const ts = typeof r.ts === 'number' && Number.isFinite(r.ts) ? r.ts : 0
  const item: LibItem = {
    id: text(r.id),
    kind: text(r.kind) || 'image',
    model: text(r.model),
    prompt: text(r.prompt),
    ratio: text(r.ratio),
    resolution: text(r.resolution),
    duration: text(r.duration),
    group: text(r.group),
    label: text(r.label),
    hidden: r.hidden === true,
    status: r.deleted === true ? 'deleted' : 'done',
    ts,
  }
  for (const k of ['savedPath', 'thumb', 'full'] as const) {
    if (typeof r[k] === 'string') item[k] = r[k] as string
  }
  return item
}

export function normaliseRows(rows: unknown): LibItem[] {
  return Array.isArray(rows) ? rows.map(normaliseRow) : []
}
