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

// ---- the library view's page: days and sets ----

/** A row's day in the page's time zone: "2025年7月31日". */
export function dayLabel(tsSeconds: number): string {
  const d = new Date(tsSeconds * 1000)
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`
}

/** A heading placed before a card: the day with its count on this page, or a set's header. */
export type PageMark =
  | { type: 'day'; key: string; label: string; count: number }
  | { type: 'set'; key: string; group: string; items: LibItem[] }

export interface GroupedPage {
  /** The page's rows day after day, each day's rows in page order. */
  items: LibItem[]
  /** Headings keyed by the id of the card they stand before. */
  marks: Map<string, PageMark[]>
}

/**
 * Groups one page: rows by their day (days in the order of their first row), and within a day
 * runs of rows with the same `group` into sections; a section with a group gets a header.
 */
export function groupPage(rows: readonly LibItem[]): GroupedPage {
  const days = new Map<string, LibItem[]>()
  for (const r of rows) {
    const day = dayLabel(r.ts)
    const list = days.get(day)
    if (list) list.push(r)
    else days.set(day, [r])
  }
  const items: LibItem[] = []
  const marks = new Map<string, PageMark[]>()
  const markBefore = (id: string, m: PageMark) => {
    const list = marks.get(id)
    if (list) list.push(m)
    else marks.set(id, [m])
  }
  for (const [day, list] of days) {
    markBefore(list[0]!.id, { type: 'day', key: 'day:' + day, label: day, count: list.length })
    let run: LibItem[] = []
    const closeRun = () => {
      if (run.length && run[0]!.group) markBefore(run[0]!.id, { type: 'set', key: `set:${day}:${run[0]!.id}`, group: run[0]!.group, items: run })
      run = []
    }
    for (const r of list) {
      if (run.length && run[0]!.group !== r.group) closeRun()
      run.push(r)
      items.push(r)
    }
    closeRun()
  }
  return { items, marks }
}

/** One page of the library as LibraryQuery answers it. */
export interface LibraryPage {
  rows: LibItem[]
  total: number
  withFile: number
}

export function normalisePage(answer: unknown): LibraryPage {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0)
  return { rows: normaliseRows(a.rows), total: count(a.total), withFile: count(a.withFile) }
}

/** LibraryIds' answer: every listed row with a file, as three parallel lists. */
export function normaliseIds(answer: unknown): { ids: string[]; paths: string[]; kinds: string[] } {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  const list = (v: unknown) => (Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : '')) : [])
  const ids = list(a.ids)
  const paths = list(a.paths)
  const kinds = list(a.kinds)
  const n = Math.min(ids.length, paths.length)
  return { ids: ids.slice(0, n), paths: paths.slice(0, n), kinds: Array.from({ length: n }, (_, i) => kinds[i] || 'image') }
}
