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
  /** ★: the user's favourite */
  fav?: boolean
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
    fav: r.fav === true,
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
  | { type: 'day'; key: string; label: string; count: number; ts: number }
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
 * Without `byDay` (an order that is not by time) the page is one run of sections, no day headings.
 */
export function groupPage(rows: readonly LibItem[], byDay = true): GroupedPage {
  const days = new Map<string, LibItem[]>()
  for (const r of rows) {
    const day = byDay ? dayLabel(r.ts) : ''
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
    if (byDay) markBefore(list[0]!.id, { type: 'day', key: 'day:' + day, label: day, count: list.length, ts: list[0]!.ts })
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

// ---- the library view's filters and sort ----

export type DatePreset = 'today' | 'week' | 'month' | 'range' | 'day'
/** A time filter: the presets follow the clock (today stays today after a restart); a range or a day holds its own bounds. */
export interface DateFilter {
  preset: DatePreset
  /** seconds, inclusive; for 'range' and 'day' only */
  from?: number
  /** seconds, exclusive; for 'range' and 'day' only */
  to?: number
}
export type Shown = 'shown' | 'hidden' | 'all'
export interface LibFilters {
  date: DateFilter | null
  model: string | null
  group: string | null
  fav: boolean
  /** 'shown' unless the user asked for the removed ones only; "显示全部" (ui.showHidden) makes it 'all' */
  shown: 'shown' | 'hidden'
}
export type LibSort = 'newest' | 'oldest' | 'prompt'
export const SORTS: Array<{ value: LibSort; label: string }> = [
  { value: 'newest', label: '最新在前' },
  { value: 'oldest', label: '最早在前' },
  { value: 'prompt', label: '提示词 A→Z' },
]

export function emptyFilters(): LibFilters {
  return { date: null, model: null, group: null, fav: false, shown: 'shown' }
}

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate())
const secs = (d: Date) => Math.floor(d.getTime() / 1000)

/** The bounds of a time filter in seconds [from, to), local days; weeks start on Monday. */
export function dateBounds(f: DateFilter, now: Date): { from: number; to: number } {
  if (f.preset === 'range' || f.preset === 'day') return { from: f.from ?? 0, to: f.to ?? 0 }
  const today = startOfDay(now)
  let from = today
  if (f.preset === 'week') from = new Date(today.getFullYear(), today.getMonth(), today.getDate() - ((today.getDay() + 6) % 7))
  if (f.preset === 'month') from = new Date(today.getFullYear(), today.getMonth(), 1)
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1)
  return { from: secs(from), to: secs(tomorrow) }
}

/** The local day of `ts` (seconds) as a 'day' filter. */
export function dayFilter(ts: number): DateFilter {
  const d = startOfDay(new Date(ts * 1000))
  return { preset: 'day', from: secs(d), to: secs(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)) }
}

/** Two picked dates ("2025-07-01", both days included, in either order) as a 'range' filter; null when one is not a date. */
export function rangeFilter(a: string, b: string): DateFilter | null {
  const parse = (s: string) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s)
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null
  }
  let x = parse(a)
  let y = parse(b)
  if (!x || !y) return null
  if (x > y) [x, y] = [y, x]
  return { preset: 'range', from: secs(x), to: secs(new Date(y.getFullYear(), y.getMonth(), y.getDate() + 1)) }
}

/** The query members of the filters and the sort (what LibraryQuery and LibraryIds read). */
export function filterQuery(f: LibFilters, showHidden: boolean, sort: LibSort, now: Date): Record<string, unknown> {
  const q: Record<string, unknown> = { shown: f.shown === 'hidden' ? 'hidden' : showHidden ? 'all' : 'shown', sort }
  if (f.date) Object.assign(q, dateBounds(f.date, now))
  if (f.model !== null) q.model = f.model
  if (f.group !== null) q.group = f.group
  if (f.fav) q.fav = true
  return q
}

const monthDay = (ts: number) => {
  const d = new Date(ts * 1000)
  return `${d.getMonth() + 1}月${d.getDate()}日`
}

/** The chips beside the search: one per filter in force, each removable by its key. */
export function filterChips(
  f: LibFilters,
  showHidden: boolean,
  modelName: (key: string) => string = (k) => k,
): Array<{ key: 'date' | 'model' | 'group' | 'fav' | 'shown'; label: string }> {
  const chips: Array<{ key: 'date' | 'model' | 'group' | 'fav' | 'shown'; label: string }> = []
  if (f.date) {
    const d = f.date
    const label =
      d.preset === 'today' ? '今天'
      : d.preset === 'week' ? '本周'
      : d.preset === 'month' ? '本月'
      : d.preset === 'day' ? dayLabel(d.from ?? 0)
      : `${monthDay(d.from ?? 0)} – ${monthDay((d.to ?? 0) - 1)}`
    chips.push({ key: 'date', label })
  }
  if (f.model !== null) chips.push({ key: 'model', label: `模型：${f.model ? modelName(f.model) : '未记录'}` })
  if (f.group !== null) chips.push({ key: 'group', label: `套图：${f.group || '不在套图里'}` })
  if (f.fav) chips.push({ key: 'fav', label: '★ 收藏' })
  if (f.shown === 'hidden') chips.push({ key: 'shown', label: '只看移走的' })
  else if (showHidden) chips.push({ key: 'shown', label: '含移走的' })
  return chips
}

/** The filters and sort read back from the view's draft; anything malformed reads as its default. */
export function filtersFromDraft(d: Record<string, unknown> | null): { filters: LibFilters; sort: LibSort } {
  const f = emptyFilters()
  const raw = (d?.filters && typeof d.filters === 'object' ? d.filters : {}) as Record<string, unknown>
  const date = raw.date as Record<string, unknown> | null | undefined
  const presets: DatePreset[] = ['today', 'week', 'month', 'range', 'day']
  if (date && typeof date === 'object' && presets.includes(date.preset as DatePreset)) {
    const p = date.preset as DatePreset
    const fixed = p === 'range' || p === 'day'
    if (!fixed) f.date = { preset: p }
    else if (Number.isFinite(date.from) && Number.isFinite(date.to) && (date.from as number) < (date.to as number))
      f.date = { preset: p, from: date.from as number, to: date.to as number }
  }
  if (typeof raw.model === 'string') f.model = raw.model
  if (typeof raw.group === 'string') f.group = raw.group
  f.fav = raw.fav === true
  if (raw.shown === 'hidden') f.shown = 'hidden'
  const sort = SORTS.some((s) => s.value === d?.sort) ? (d!.sort as LibSort) : 'newest'
  return { filters: f, sort }
}

export interface Facet {
  value: string
  count: number
}

/** The model and set counts of a LibraryQuery answer asked with facets. */
export function normaliseFacets(answer: unknown): { models: Facet[]; groups: Facet[] } {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  const f = (a.facets && typeof a.facets === 'object' ? a.facets : {}) as Record<string, unknown>
  const list = (v: unknown): Facet[] =>
    Array.isArray(v)
      ? v
          .filter((x) => x && typeof x === 'object' && typeof x.value === 'string')
          .map((x) => ({ value: x.value as string, count: Number.isFinite(x.count) ? Math.max(0, Math.floor(x.count)) : 0 }))
      : []
  return { models: list(f.models), groups: list(f.groups) }
}
