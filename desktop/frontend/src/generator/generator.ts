// The generator view's rules, free of rendering: drafts, fitting the choices to a model, the
// estimate and blocking reasons, the task specs of a submission, the gallery's content and the
// batch band's texts.
import {
  normRatio,
  ratioForModel,
  sharedCaps,
  submissionCost,
  unitPrice,
  type Kind,
  type ModelEntry,
  type PriceMap,
  type SharedCaps,
} from '../catalog'
import type { LibItem } from '../library'
import type { Batch, BatchStats, Task, TaskSpec } from '../queue/queue'

export const MAX_COPIES = 100
export const SAMPLE_PROMPT = '一只橘猫坐在窗台上，逆光，胶片颗粒'

export const RATIO_NOTES: Record<string, string> = {
  '1:1': '淘宝主图',
  '3:4': '小红书',
  '9:16': '抖音/海报',
  '16:9': 'B站/横版',
  '4:3': '点评/详情',
  '21:9': '公众号头图',
  '2:3': 'Steam封面',
  '3:2': '民宿房源',
}

export const STARTERS: Record<Kind, ReadonlyArray<{ label: string; prompt: string }>> = {
  image: [
    { label: '人像', prompt: '侧逆光下的年轻女性半身像，窗边柔和的漫射光勾出发丝轮廓，85mm 定焦浅景深，肤质细腻真实，背景虚化成暖灰色块' },
    { label: '产品', prompt: '一只哑光陶瓷咖啡杯置于深色石板上，单侧柔光箱打光，边缘有克制的高光，微距质感，背景干净的深灰渐变' },
    { label: '风景', prompt: '清晨山谷中的薄雾，第一缕阳光穿过针叶林形成光束，远山层层退晕成青灰色，广角构图，自然的冷暖对比' },
    { label: '插画', prompt: '扁平插画风格的城市屋顶花园，饱和的橙绿撞色，几何化的植物剪影，粗颗粒纸质肌理，柔和的长投影' },
  ],
  video: [
    { label: '空镜', prompt: '镜头缓缓横移掠过雨后的城市街道，霓虹在湿滑路面上拉出倒影，浅景深，节奏平稳' },
    { label: '人物', prompt: '一个人转身望向镜头，头发被风轻轻带起，背景是逆光的海岸线，镜头微微推近' },
    { label: '产品', prompt: '一只手表在旋转台上缓慢转动，光带依次扫过表盘和金属边框，纯黑背景，微距特写' },
  ],
}

/** The parameters a view holds and keeps in its draft. */
export interface Params {
  prompt: string
  chosen: string[]
  ratios: string[]
  resolution: string
  background: '' | 'transparent'
  duration: string
  copies: number
  refs: string[]
}

export const emptyParams = (): Params => ({
  prompt: '',
  chosen: [],
  ratios: [],
  resolution: '',
  background: '',
  duration: '',
  copies: 1,
  refs: [],
})

export const unitWord = (kind: string) => (kind === 'video' ? '条' : '张')

/** The added models of a kind that the view offers. */
export function viewModels(entries: readonly ModelEntry[], kind: Kind): ModelEntry[] {
  return entries.filter((e) => e.added && (!e.type || e.type === kind))
}

export function capsOf(models: readonly ModelEntry[], chosen: readonly string[]): SharedCaps {
  return sharedCaps(models.filter((m) => chosen.includes(m.key)).slice(0, 1))
}

/** Takes the valid fields of a stored draft over the current parameters. */
export function applyDraft(p: Params, draft: Record<string, unknown>, models: readonly ModelEntry[]): Params {
  const out = { ...p }
  const strs = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])
  if (typeof draft.prompt === 'string') out.prompt = draft.prompt
  const key = strs(draft.chosen).find((k) => models.some((m) => m.key === k))
  if (key) out.chosen = [key]
  const ratios = strs(draft.ratios)
  if (ratios.length) out.ratios = ratios
  if (typeof draft.resolution === 'string' && draft.resolution) out.resolution = draft.resolution
  if (typeof draft.duration === 'string' && draft.duration) out.duration = draft.duration
  if (draft.background === 'transparent') out.background = 'transparent'
  const copies = draft.copies
  if (typeof copies === 'number' && Number.isFinite(copies) && copies >= 1) out.copies = Math.min(MAX_COPIES, Math.round(copies))
  if (Array.isArray(draft.refs)) out.refs = strs(draft.refs).slice(0, 6)
  return out
}

/** Keeps only the choices the chosen model offers. */
export function fitToModel(p: Params, caps: SharedCaps, kind: Kind): Params {
  const out = { ...p }
  const kept = p.ratios.map(normRatio).filter((r) => caps.ratios.includes(r))
  out.ratios = kept.length ? kept : caps.ratios.slice(0, 1)
  if (!caps.resolutions.includes(p.resolution)) out.resolution = caps.resolutions[0] ?? ''
  if (kind === 'video' && !caps.durations.includes(p.duration)) out.duration = caps.durations[0] ?? ''
  if (!caps.transparent) out.background = ''
  if (p.refs.length > caps.maxRefs) out.refs = p.refs.slice(0, caps.maxRefs)
  return out
}

/** The count field: a typed value that is a finite number ≥ 1 becomes the count (at most 100). */
export function parseCopies(text: string, current: number): number {
  const v = Math.round(Number(String(text ?? '').trim()))
  if (String(text ?? '').trim() === '' || !Number.isFinite(v) || v < 1) return current
  return Math.min(MAX_COPIES, v)
}

export interface Estimate {
  count: number
  unit: number | undefined
  total: number
  priced: boolean
  enough: boolean
}

export function estimate(p: Params, kind: Kind, prices: PriceMap, credits: number): Estimate {
  const count = p.prompt.trim() ? p.copies : 0
  const key = p.chosen[0] ?? ''
  const unit = key ? unitPrice(prices, key, p.resolution, kind === 'video' ? p.duration : undefined) : undefined
  const { total, priced } = submissionCost(unit, count)
  return { count, unit, total, priced, enough: credits >= total }
}

export function blockingReason(p: Params, caps: SharedCaps, est: Estimate): string {
  if (!p.chosen.length) return '请选择模型'
  if (!p.prompt.trim()) return '请输入提示词'
  if (caps.needsRef && p.refs.length === 0) return '该模型必须提供首帧参考图'
  if (!est.enough) return '积分不足'
  return ''
}

// One formatter for every figure: toLocaleString builds a new one on each call, which is slow
// enough to show when the balance re-renders with every finished task.
const creditsFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 })

export function formatCredits(n: number): string {
  return Number.isFinite(n) ? creditsFormat.format(n) : '0'
}

export function buttonLabel(est: Estimate, reason: string): string {
  if (reason) return reason
  const base = est.count > 1 ? `生成 ${est.count} 张` : '生成'
  return est.priced ? `${base} · ${formatCredits(est.total)} 积分` : base
}

/** The other models that offer the resolution (and transparency when asked), in list order. */
export function alternatesFor(models: readonly ModelEntry[], chosen: string, resolution: string, transparent: boolean): string[] {
  return models
    .filter((m) => m.key !== chosen && m.resolutions.includes(resolution) && (!transparent || m.supports_transparent))
    .map((m) => m.key)
}

export function buildSpecs(p: Params, kind: Kind, models: readonly ModelEntry[], unit: number | undefined): TaskSpec[] {
  const model = p.chosen[0]!
  const entry = models.find((m) => m.key === model)
  const transparent = kind === 'image' && p.background === 'transparent'
  const alternates = alternatesFor(models, model, p.resolution, transparent)
  const request: TaskSpec = {
    kind,
    model,
    prompt: p.prompt.trim(),
    ratio: ratioForModel(entry, p.ratios[0] ?? ''),
    resolution: p.resolution,
    transparent,
    duration: kind === 'video' ? p.duration : null,
    refs: [...p.refs],
    cost: unit ?? null,
    alternates,
  }
  return Array.from({ length: p.copies }, () => ({ ...request, refs: [...p.refs], alternates: [...alternates] }))
}

// ---- gallery ----

/** One card: a queue task as it is, or a library row read as a finished result. */
export type GalleryItem =
  | (Task & { source: 'task'; hidden?: boolean; restoring?: boolean })
  | (Omit<LibItem, 'status'> & {
      source: 'library'
      status: 'done' | 'deleted'
      progress: number
      restoring: boolean
      redownloading: boolean
      refs?: string[]
      transparent?: boolean
    })

export type LibGalleryItem = Extract<GalleryItem, { source: 'library' }>

/** How many of the newest library rows the generator's gallery shows under its tasks. */
export const GALLERY_ROWS = 500

export function libraryItems(rows: readonly LibItem[], kind: Kind): LibGalleryItem[] {
  return rows
    .filter((r) => (r.kind || 'image') === kind)
    .map((r) => ({
      ...r,
      source: 'library' as const,
      status: r.status === 'deleted' ? ('deleted' as const) : ('done' as const),
      progress: 1,
      restoring: false,
      redownloading: false,
    }))
}

/**
 * The view's items: this kind's tasks in queue order, then the library's. A library row whose
 * file a task of the list already shows is left out, so one result is one card. Hidden rows
 * only with "显示全部". Reads no progress, so ticks do not recompute it.
 */
export function galleryItems(
  tasks: readonly Task[],
  rows: readonly LibGalleryItem[],
  kind: Kind,
  showHidden: boolean,
): GalleryItem[] {
  const mine = tasks.filter((t) => t.kind === kind) as Array<Extract<GalleryItem, { source: 'task' }>>
  const shown = new Set(mine.map((t) => t.savedPath).filter(Boolean))
  const lib = rows.filter((r) => (showHidden || !r.hidden) && !(r.savedPath && shown.has(r.savedPath)))
  return [...mine, ...lib]
}

export type Filter = 'all' | 'running' | 'done' | 'failed'

export function filterItems(items: readonly GalleryItem[], filter: Filter): GalleryItem[] {
  if (filter === 'all') return [...items]
  return items.filter((i) => i.status === filter)
}

/** Done items with a file: what selection, export and delete work on. */
export const selectable = (i: GalleryItem) => i.status === 'done' && !!i.savedPath

/** The distinct files of a selection (a task and its library row are one file). */
export function uniquePaths(items: readonly GalleryItem[]): string[] {
  return [...new Set(items.map((i) => i.savedPath ?? '').filter(Boolean))]
}

// ---- batch band ----

export function batchNoText(no: number): string {
  return '#' + String(Math.max(0, Math.trunc(no))).padStart(4, '0')
}

/** Batches of this kind with more than one task still in the list, newest first, at most three. */
export function bandBatches(tasks: readonly Task[], batches: Record<string, Batch>, kind: Kind): Batch[] {
  const live = new Set(tasks.map((t) => t.batchId))
  return Object.values(batches)
    .filter((b) => b.kind === kind && b.total > 1 && live.has(b.id))
    .sort((a, b) => b.createdAt - a.createdAt || b.no - a.no)
    .slice(0, 3)
}

export function remainingText(batch: Batch, stats: BatchStats, now: number): string {
  if (batch.paused || stats.done < 2 || stats.active === 0) return ''
  const per = (now - batch.startedAt) / stats.done
  const s = Math.round((per * stats.active) / 1000)
  return s < 60 ? `预计还要 ${s} 秒` : `预计还要 ${Math.floor(s / 60)} 分 ${s % 60} 秒`
}

export function olderBatchText(batch: Batch, s: BatchStats): string {
  if (batch.paused) return `${batchNoText(batch.no)} · ${batch.pauseReason}`
  let t = `${batchNoText(batch.no)} · ${s.done} / ${s.total} 完成`
  if (s.failed > 0) t += `，${s.failed} 失败（已退积分）`
  if (s.undownloaded > 0) t += `，${s.undownloaded} 张下载中`
  if (s.interrupted > 0) t += `，${s.interrupted} 张上次中断`
  return t
}

/** Shares of the band's bar, in percent: done, failed, active. */
export function bandShares(s: BatchStats): { done: number; failed: number; active: number } {
  const n = s.total || 1
  return { done: (100 * s.done) / n, failed: (100 * s.failed) / n, active: (100 * s.active) / n }
}
