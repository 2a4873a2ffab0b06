// Set templates: checklists of pictures for one trade, expanded into the task specs of one batch.
// Pure: no storage, no bridge.

export const TEMPLATE_RATIOS = ['1:1', '16:9', '9:16', '4:3', '3:4', '3:2', '2:3', '21:9'] as const
export const PICK_MAX = 20

export interface TemplateItem {
  key: string
  label: string
  why: string
  count: number
  prompt: string
  needsRef: boolean
  ratio: string
}

export interface TemplateGroup {
  label: string
  items: TemplateItem[]
}

export interface Template {
  key: string
  label: string
  desc: string
  custom?: boolean
  subject: { label: string; hint: string; descPlaceholder: string }
  painPoints?: string[]
  groups: TemplateGroup[]
}

export type Picks = Record<string, number>

// ---- prompts ----

const OPEN = '\u0000('
const CLOSE = '\u0000)'

/** Every combination of the {A|B} groups, the first group varying slowest, at most `limit`. */
export function expandVariants(text: string, limit = 200): string[] {
  const guarded = text.split('\\{').join(OPEN).split('\\}').join(CLOSE)
  let partial = ['']
  const re = /\{([^{}]*)\}/g
  let last = 0
  const append = (options: string[]) => {
    const next: string[] = []
    for (const p of partial) {
      for (const o of options) next.push(p + o)
      if (next.length > limit) break
    }
    partial = next.length > limit ? next.slice(0, limit) : next
  }
  for (let m = re.exec(guarded); m; m = re.exec(guarded)) {
    append([guarded.slice(last, m.index)])
    append(m[1]!.split('|'))
    last = m.index + m[0].length
  }
  append([guarded.slice(last)])
  return partial.map((p) => p.split(OPEN).join('{').split(CLOSE).join('}').trim()).filter((p) => p !== '')
}

/** Puts the description in for {主体}; its braces and bars become spaces so they never form a group. */
export function fillSubject(prompt: string, desc: string): string {
  const subject = String(desc ?? '').replace(/[{}|]/g, ' ').trim()
  return String(prompt ?? '').split('{主体}').join(subject)
}

/** n prompts for an item, cycling through its variants. */
export function promptsFor(item: Pick<TemplateItem, 'prompt'>, desc: string, n: number): string[] {
  const count = Math.max(0, Math.floor(Number(n) || 0))
  if (!count) return []
  const variants = expandVariants(fillSubject(item.prompt, desc))
  if (!variants.length) return []
  return Array.from({ length: count }, (_, i) => variants[i % variants.length]!)
}

export interface PlanEntry {
  item: TemplateItem
  prompt: string
  ratio: string
  needsRef: boolean
  label: string
}

export function planSet(t: Template, picks: Picks, desc: string): PlanEntry[] {
  const out: PlanEntry[] = []
  for (const g of t.groups)
    for (const item of g.items)
      for (const prompt of promptsFor(item, desc, picks[item.key] ?? 0))
        out.push({ item, prompt, ratio: item.ratio || '1:1', needsRef: item.needsRef, label: item.label })
  return out
}

// ---- ratios ----

function ratioValue(r: string): number | null {
  const m = /^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/.exec(r)
  if (!m) return null
  const v = Number(m[1]) / Number(m[2])
  return Number.isFinite(v) && v > 0 ? v : null
}

// Distances closer than this are a tie: 3:4 is as far from 1:1 as from 9:16, but floating point
// puts 9:16 nearer by 1e-16.
const TIE = 1e-9

/**
 * The model's ratio nearest to the item's on a logarithmic scale (the ratio itself when the model
 * lists it or lists none); a tie goes to the ratio listed first. Answers in "w:h" form.
 */
export function fitRatio(ratio: string, modelRatios: readonly string[]): string {
  const listed = modelRatios.map((r) => r.replace('x', ':'))
  if (!listed.length || listed.includes(ratio)) return ratio
  const want = ratioValue(ratio)
  if (want === null) return listed[0]!
  let best = ratio
  let bestDist = Infinity
  for (const r of listed) {
    const v = ratioValue(r)
    if (v === null) continue
    const d = Math.abs(Math.log(want / v))
    if (d < bestDist - TIE) {
      best = r
      bestDist = d
    }
  }
  return best
}

// ---- checks ----

const RATIO_SET = new Set<string>(TEMPLATE_RATIOS)

/** The first problem of a template, in the order the editor reports them; '' when none. */
export function validateTemplate(t: Template): string {
  if (!String(t.label ?? '').trim()) return '模板名不能为空'
  const items = t.groups.flatMap((g) => g.items)
  if (!items.length) return '至少要有一个项目'
  const seen = new Set<string>()
  for (const it of items) {
    const name = it.label || it.key || '(未命名)'
    if (!it.key) return `「${name}」缺少 key`
    if (seen.has(it.key)) return `「${name}」的 key 重复`
    seen.add(it.key)
    if (!String(it.label ?? '').trim()) return `「${it.key}」缺少名称`
    if (!String(it.prompt ?? '').includes('{主体}')) return `「${name}」的提示词里没有 {主体}，生成时带不上你的主体`
    if (!RATIO_SET.has(it.ratio)) return `「${name}」的画幅 ${it.ratio} 不支持`
    if (!Number.isInteger(it.count) || it.count < 1 || it.count > PICK_MAX) return `「${name}」的默认张数要在 1–20 之间`
  }
  return ''
}

// ---- picks ----

export function defaultPicks(t: Template): Picks {
  const out: Picks = {}
  for (const g of t.groups) for (const it of g.items) out[it.key] = it.count || 1
  return out
}

/** The defaults, overridden by the stored picks that are finite numbers (rounded, 0..20). */
export function picksFor(t: Template, stored: unknown): Picks {
  const out = defaultPicks(t)
  if (!stored || typeof stored !== 'object') return out
  const s = stored as Record<string, unknown>
  for (const key of Object.keys(out)) {
    const v = s[key]
    if (typeof v === 'number' && Number.isFinite(v)) out[key] = Math.min(PICK_MAX, Math.max(0, Math.round(v)))
  }
  return out
}

/** Stored picks of templates that still exist. */
export function prunePicks(byTemplate: Record<string, Picks>, keys: readonly string[]): Record<string, Picks> {
  const live = new Set(keys)
  return Object.fromEntries(Object.entries(byTemplate).filter(([k]) => live.has(k)))
}

export interface BlockState {
  editing: boolean
  hasModel: boolean
  /** tasks the plan yields */
  count: number
  needsPicture: boolean
  hasPicture: boolean
}

export function blockingReason(s: BlockState): string {
  if (s.editing) return '先保存或取消编辑'
  if (!s.hasModel) return '没有可用的模型'
  if (s.count === 0) return '至少勾选一项'
  if (s.needsPicture && !s.hasPicture) return '先上传原图（或去掉需要原图的项目）'
  return ''
}

// ---- sets ----

const two = (n: number) => String(n).padStart(2, '0')

/** The set's name: the template's label and the local time, "淘宝/天猫-0930". */
export function setName(label: string, at: Date): string {
  return `${label}-${two(at.getHours())}${two(at.getMinutes())}`
}

/** Whether a group is a set of this template: its label, "-" and four digits. */
export function isSetOf(group: string | null | undefined, label: string): boolean {
  const g = String(group ?? '')
  return g.length === label.length + 5 && g.startsWith(label + '-') && /^\d{4}$/.test(g.slice(label.length + 1))
}

// The white space the native side trims (not quite String.prototype.trim's: U+0085 is in, U+FEFF out).
const SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000'
const TRIM = new RegExp(`^[${SPACE}]+|[${SPACE}]+$`, 'g')

/** The same folder name the native side gives a set (a table of cases keeps the two equal). */
export function safeName(text: string): string {
  const kept = Array.from(String(text ?? '').replace(TRIM, ''))
    .filter((c) => c.codePointAt(0)! >= 0x20 && !'<>:/\\|?*"'.includes(c))
    .join('')
    .replace(TRIM, '')
  const cut = Array.from(kept).slice(0, 40).join('')
  return /^\.*$/.test(cut) ? '' : cut
}

export interface SetTask {
  group?: string | null
  no?: number | null
  status: string
  thumb?: string
  savedPath?: string
}

export interface LastSet<T> {
  name: string
  items: T[]
  done: number
  total: number
}

/**
 * The newest set of a template: from the queue when it holds one (its first such task's group,
 * ordered by number), else from the library's rows (newest first as listed; shown oldest first).
 */
export function lastSet<T extends SetTask, R extends { group: string }>(
  tasks: readonly T[],
  rows: readonly R[],
  label: string,
): LastSet<T | R> | null {
  const task = tasks.find((t) => isSetOf(t.group, label))
  if (task) {
    const items = tasks.filter((t) => t.group === task.group).sort((a, b) => (a.no ?? 0) - (b.no ?? 0))
    return { name: String(task.group), items, done: items.filter((t) => !!t.thumb).length, total: items.length }
  }
  const row = rows.find((r) => isSetOf(r.group, label))
  if (!row) return null
  const items = rows.filter((r) => r.group === row.group).reverse()
  return { name: row.group, items, done: items.length, total: items.length }
}

// ---- user templates ----

const str = (v: unknown) => (typeof v === 'string' ? v : '')
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : [])
const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null

function readItem(v: unknown): TemplateItem | null {
  const o = obj(v)
  if (!o) return null
  const count = typeof o.count === 'number' && Number.isInteger(o.count) && o.count >= 1 && o.count <= PICK_MAX ? o.count : 1
  const ratio = RATIO_SET.has(str(o.ratio)) ? str(o.ratio) : '1:1'
  return { key: str(o.key), label: str(o.label), why: str(o.why), count, prompt: str(o.prompt), needsRef: o.needsRef === true, ratio }
}

/** The stored user templates, whatever the stored text holds: what cannot be read is dropped. */
export function readUserTemplates(raw: string | null): Template[] {
  let list: unknown
  try {
    list = raw == null ? [] : JSON.parse(raw)
  } catch {
    return []
  }
  const out: Template[] = []
  const keys = new Set<string>()
  for (const v of arr(list)) {
    const o = obj(v)
    if (!o || typeof o.key !== 'string' || !o.key || keys.has(o.key)) continue
    keys.add(o.key)
    const subject = obj(o.subject) ?? {}
    out.push({
      key: o.key,
      label: str(o.label),
      desc: str(o.desc),
      custom: true,
      subject: { label: str(subject.label), hint: str(subject.hint), descPlaceholder: str(subject.descPlaceholder) },
      groups: arr(o.groups)
        .map(obj)
        .filter((g): g is Record<string, unknown> => !!g)
        .map((g) => ({ label: str(g.label), items: arr(g.items).map(readItem).filter((i): i is TemplateItem => !!i) })),
    })
  }
  return out
}

export function newItem(now: number, position: number): TemplateItem {
  return { key: `i_${now}_${position}`, label: '新项目', why: '', count: 2, prompt: '{主体}，', needsRef: true, ratio: '1:1' }
}

export function newTemplate(now: number): Template {
  return {
    key: `u_${now}`,
    label: '我的模板',
    desc: '',
    custom: true,
    subject: { label: '参考图', hint: '', descPlaceholder: '' },
    groups: [{ label: '项目', items: [newItem(now, 0)] }],
  }
}

export function copyTemplate(t: Template, now: number): Template {
  const copy = JSON.parse(JSON.stringify(t)) as Template
  delete copy.painPoints
  return { ...copy, key: `u_${now}`, label: t.label + '（我的）', custom: true }
}
