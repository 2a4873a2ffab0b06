// Rules behind the gallery widgets: page arithmetic, ratio names, card aspect, progress tips,
// the point-edit text, and the product and platform presets.
import { clampPageSize } from '../clamps'

export const PAGE_SIZES = [30, 60, 120, 200] as const
export const PAGE_SIZE_MIN = 10
export const PAGE_SIZE_MAX = 500

export function pageCount(total: number, size: number): number {
  return Math.max(1, Math.ceil(Math.max(0, total) / clampPageSize(size)))
}

export function clampPage(page: number, total: number, size: number): number {
  const p = Math.trunc(Number(page))
  if (!Number.isFinite(p) || p < 1) return 1
  return Math.min(p, pageCount(total, size))
}

export function pageSlice<T>(items: readonly T[], page: number, size: number): T[] {
  const s = clampPageSize(size)
  const p = clampPage(page, items.length, s)
  return items.slice((p - 1) * s, p * s)
}

/** The previous list when the next holds the same items in the same order, else the next one. */
export function sameOrNext<T>(prev: readonly T[] | undefined, next: T[]): T[] {
  if (!prev || prev.length !== next.length) return next
  for (let i = 0; i < next.length; i++) if (prev[i] !== next[i]) return next
  return prev as T[]
}

export function pageRange(page: number, total: number, size: number): { from: number; to: number; total: number } {
  if (total <= 0) return { from: 0, to: 0, total: 0 }
  const s = clampPageSize(size)
  const p = clampPage(page, total, s)
  return { from: (p - 1) * s + 1, to: Math.min(total, p * s), total }
}

/** Page buttons: 1, last, and the neighbours of the page, with '…' for every gap. */
export function pageList(page: number, total: number, size: number): Array<number | '…'> {
  const last = pageCount(total, size)
  const p = clampPage(page, total, size)
  const nums = [...new Set([1, last, p - 1, p, p + 1])].filter((n) => n >= 1 && n <= last).sort((a, b) => a - b)
  const out: Array<number | '…'> = []
  nums.forEach((n, i) => {
    if (i > 0 && n - nums[i - 1]! > 1) out.push('…')
    out.push(n)
  })
  return out
}

export const NAMED_RATIOS: ReadonlyArray<readonly [number, number]> = [
  [1, 1], [5, 4], [4, 3], [3, 2], [16, 9], [2, 1], [21, 9], [3, 1], [4, 1], [8, 1],
  [4, 5], [3, 4], [2, 3], [9, 16], [1, 3], [1, 4], [1, 8],
]

function gcd(a: number, b: number): number {
  a = Math.abs(Math.round(a))
  b = Math.abs(Math.round(b))
  while (b) [a, b] = [b, a % b]
  return a || 1
}

export function ratioName(width: number, height: number, fallback = ''): string {
  if (!(width > 0) || !(height > 0)) return fallback
  const r = width / height
  let best: readonly [number, number] = NAMED_RATIOS[0]!
  let bestDiff = Infinity
  for (const pair of NAMED_RATIOS) {
    const v = pair[0] / pair[1]
    const diff = Math.abs(r - v) / v
    if (diff < bestDiff) {
      best = pair
      bestDiff = diff
    }
  }
  let name: string
  if (bestDiff <= 0.02) name = `${best[0]}:${best[1]}`
  else {
    const g = gcd(width, height)
    name = `${Math.round(width / g)}:${Math.round(height / g)}`
  }
  return `${name} · ${width}×${height}`
}

/** The picture box of a card before its picture is measured: the ratio scaled into 100. */
export function ratioBox(ratio: string): { w: number; h: number } {
  const parts = String(ratio ?? '').split(/[:x]/)
  const num = (s: string | undefined) => {
    const n = Number(s)
    return Number.isFinite(n) && n > 0 ? n : 1
  }
  const a = num(parts[0])
  const b = num(parts[1])
  return a >= b ? { w: 100, h: (100 * b) / a } : { w: (100 * a) / b, h: 100 }
}

const aspectOf = (ratio: string) => {
  const b = ratioBox(ratio)
  return String(b.w / b.h)
}
const SHAPE_CLASS = new Map(
  ['1:1', '4:3', '3:4', '16:9', '9:16', '3:2', '2:3', '21:9', '5:4', '4:5'].map((r) => [aspectOf(r), 'wr-' + r.replace(':', '-')]),
)

/** The shape of a picture box of this ratio, to bind on the element. The usual ratios take it from
 *  a class (style.css): an inline style on every box has the browser work out each box's style
 *  anew, about 8 ms more for the click that adds a batch of 100 waiting cards. */
export function ratioShape(ratio: string): { class: string; style?: { aspectRatio: string } } {
  const aspect = aspectOf(ratio)
  const shape = SHAPE_CLASS.get(aspect)
  return shape ? { class: shape } : { class: '', style: { aspectRatio: aspect } }
}

/** Puts the element's running animations in step with every other one aligned here: each runs
 *  as if it had started at the document timeline's origin. A browser without the animations
 *  API keeps them as they are. */
export function alignToTimeline(el: Element): void {
  if (typeof el.getAnimations !== 'function') return
  for (const a of el.getAnimations()) a.startTime = 0
}

// A page of 200 cards must not open 200 video files: a video card makes its element when it
// first comes within a screen of the viewport. One observer serves every card of the page.
const NEAR_MARGIN = '100% 0px'
let nearObserver: IntersectionObserver | null = null
const nearWaiting = new Map<Element, () => void>()

/** Calls `cb` once, when `el` first comes near the viewport; the result stops waiting. */
export function whenNear(el: Element, cb: () => void): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    cb()
    return () => {}
  }
  nearObserver ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        const f = e.isIntersecting ? nearWaiting.get(e.target) : undefined
        if (!f) continue
        nearWaiting.delete(e.target)
        nearObserver?.unobserve(e.target)
        f()
      }
    },
    { rootMargin: NEAR_MARGIN },
  )
  nearWaiting.set(el, cb)
  nearObserver.observe(el)
  return () => {
    if (nearWaiting.delete(el)) nearObserver?.unobserve(el)
  }
}

export const PROGRESS_TIPS = [
  '画笔正在蘸颜料 🎨',
  '像素们正在列队进场…',
  '构图中，别眨眼',
  '正在给光影打灯 💡',
  '上色上到一半…',
  '机房那边全力赶工中 🔥',
  '快好了，最后润色 ✨',
  '马上就好，深呼吸 🧘',
] as const
export const TIP_MS = 3500

export function tipIndex(id: string, ticks: number): number {
  let s = 0
  for (let i = 0; i < id.length; i++) s += id.charCodeAt(i)
  return (s + ticks) % PROGRESS_TIPS.length
}

/** Progress ring geometry: radius 18 in a 42 box, dash 113. */
export const RING_DASH = 113
export function ringOffset(progress: number): number {
  const p = Math.min(1, Math.max(0, Number(progress) || 0))
  return RING_DASH - RING_DASH * p
}

export interface EditMark {
  x: number
  y: number
  text: string
}

/** The edit request of the point-edit mode; "" when nothing was written. */
export function buildEditText(marks: readonly EditMark[], note: string): string {
  const parts: string[] = []
  let i = 0
  for (const m of marks) {
    const text = m.text.trim()
    if (!text) continue
    parts.push(`${++i}. (x: ${m.x.toFixed(1)}%, y: ${m.y.toFixed(1)}%) ${text}`)
  }
  if (note.trim()) parts.push(note.trim())
  return parts.join('\n\n')
}

export const clampPercent = (v: number) => Math.min(100, Math.max(0, v))

export interface ProductPreset {
  key: string
  label: string
  hint: string
  prompt: string
}

export const PRODUCT_PRESETS: readonly ProductPreset[] = [
  {
    key: 'white-bg',
    label: '抠成白底图',
    hint: '纯白背景、商品居中，用于主图审核',
    prompt: [
      '把这张图的背景替换成纯白色（#FFFFFF），只保留画面中的主体商品。',
      '商品本身必须和原图一模一样：外形、颜色、材质、包装上的文字和 logo 全部逐字保留，不要重新绘制、不要美化、不要改变角度。',
      '商品完整居中，四周留少量均匀空白，不要投影、不要倒影、不要添加任何文字或装饰。',
    ].join('\n'),
  },
  {
    key: 'studio-light',
    label: '影棚补光',
    hint: '打匀光线、去杂色投影',
    prompt: [
      '把这张商品图的光线重新打成专业影棚效果：主体受光均匀、暗部提亮、去掉杂乱的阴影和反光。',
      '商品本身保持和原图一模一样：外形、颜色、材质、包装上的文字和 logo 不要改动，背景和构图也保持不变。',
      '只调整光线和明暗，不要重新绘制商品。',
    ].join('\n'),
  },
]

export interface PlatformSize {
  key: string
  label: string
  width: number
  height: number
  fit: 'pad' | 'crop'
  format: 'jpeg'
  note: string
}

export const PLATFORM_SIZES: readonly PlatformSize[] = [
  { key: 'amazon-main', label: '亚马逊 主图', width: 2000, height: 2000, fit: 'pad', format: 'jpeg', note: '最长边 ≥1600 才有缩放查看，建议 2000；纯白底' },
  { key: 'taobao-main', label: '淘宝/天猫 主图', width: 1000, height: 1000, fit: 'pad', format: 'jpeg', note: '800×800 起才有放大镜，主流用 1000' },
  { key: 'pdd-main', label: '拼多多 主图', width: 800, height: 800, fit: 'pad', format: 'jpeg', note: '750×750 起；报活动的白底图另有审核' },
  { key: 'xhs-feed', label: '小红书 竖版', width: 1080, height: 1440, fit: 'crop', format: 'jpeg', note: '3:4 竖图；1K 出的 3:4 只有 768×1024，喂不饱' },
  { key: 'douyin-feed', label: '抖音小店 竖版', width: 1080, height: 1440, fit: 'crop', format: 'jpeg', note: '3:4 竖图' },
  { key: 'shopee-main', label: 'Shopee 主图', width: 1024, height: 1024, fit: 'pad', format: 'jpeg', note: '1:1 方图' },
]

/** Lightbox zoom rules. */
export const ZOOM_MIN = 0.2
export const ZOOM_MAX = 8
export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z))

/**
 * The text alternative of a result picture: its prompt cut to the first sentence (at most 60
 * characters), or a plain word for the kind when there is no prompt.
 */
export function altText(prompt: string | null | undefined, kind = 'image'): string {
  const text = (prompt ?? '').trim()
  const first = (/^[^。！？!?\n]*[。！？!?]?/.exec(text)?.[0] ?? '').trim()
  const chars = Array.from(first || text)
  const cut = chars.length > 60 ? `${chars.slice(0, 59).join('')}…` : chars.join('')
  return cut || (kind === 'video' ? '生成的视频' : '生成的图片')
}
