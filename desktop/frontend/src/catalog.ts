// Which models exist, what each can do and what it costs: the gateway's managed models merged
// with its image catalogue or video presets into one ordered list per kind.
import { bridge } from './bridge'

export type Kind = 'image' | 'video'
export type PriceTable = Record<string, number>

export interface ModelEntry {
  key: string
  id: string
  label: string
  aliased: boolean
  type: string
  ratios: string[]
  resolutions: string[]
  durations: string[]
  image_to_image: boolean
  max_reference_images: number
  supports_transparent: boolean
  requires_reference: boolean
  prices: PriceTable
  duration_prices: PriceTable
  weight: number
  /** Built from managed models: the only entries the views offer. */
  added: boolean
}

export interface PriceEntry {
  prices: PriceTable
  duration_prices: PriceTable
}
export type PriceMap = Record<string, PriceEntry>

type Obj = Record<string, unknown>

// The gateway's answers are read defensively: a wrong-typed field counts as absent.
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v)
const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined)
const strList = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : undefined
const nonEmpty = (v: string[] | undefined): string[] | undefined => (v && v.length ? v : undefined)

/** The `data` list of a gateway answer; anything else counts as empty. */
export function dataList(answer: unknown): Obj[] {
  const list = isObj(answer) ? answer.data : undefined
  return Array.isArray(list) ? list.filter(isObj) : []
}

function catalogueKey(e: Obj): string {
  return str(e.id) || str(e.key)
}

/** Ratio text with the first "x" read as ":" ("16x9" reads as "16:9"). */
export function normRatio(r: string): string {
  return r.replace('x', ':')
}

const VIDEO_RATIOS = new Set(['16:9', '9:16', '4:3', '3:4', '1:1'])

function mergePrices(members: Obj[], field: 'prices' | 'duration_prices'): PriceTable {
  const out: PriceTable = {}
  for (const m of members) {
    const table = m[field]
    if (!isObj(table)) continue
    for (const [k, v] of Object.entries(table)) {
      const p = finite(v)
      if (p !== undefined && !(k in out)) out[k] = p
    }
  }
  return out
}

function unionInOrder(lists: (string[] | undefined)[]): string[] {
  const out: string[] = []
  for (const list of lists) for (const x of list ?? []) if (!out.includes(x)) out.push(x)
  return out
}

export function buildModelList(managedAnswer: unknown, catalogueAnswer: unknown, kind: Kind): ModelEntry[] {
  const catalogue = new Map<string, Obj>()
  for (const e of dataList(catalogueAnswer)) {
    const key = catalogueKey(e)
    if (key && !catalogue.has(key)) catalogue.set(key, e)
  }

  // Enabled records of this kind, grouped by public key. A record without an alias is its own
  // group under its id, so a record whose id is another record's alias lands in that group.
  const groups = new Map<string, Obj[]>()
  for (const m of dataList(managedAnswer)) {
    const id = str(m.id)
    if (!id || str(m.type) !== kind || m.enabled === false) continue
    const name = str(m.alias).trim() || id
    const members = groups.get(name)
    if (members) members.push(m)
    else groups.set(name, [m])
  }

  const entries: ModelEntry[] = []
  const taken = new Set<string>()
  for (const [name, unsorted] of groups) {
    const members = unsorted
      .map((m, i) => ({ m, i }))
      .sort((a, b) => (finite(b.m.weight) ?? 0) - (finite(a.m.weight) ?? 0) || a.i - b.i)
      .map((x) => x.m)
    const primary = members[0]!
    const cat = catalogue.get(str(primary.id)) ?? catalogue.get(name) ?? {}
    taken.add(name)
    for (const m of members) taken.add(str(m.id))

    const prices = mergePrices(members, 'prices')
    const durationPrices = mergePrices(members, 'duration_prices')

    let union = unionInOrder(members.map((m) => strList(m.resolutions)))
    if (!union.length) union = strList(cat.resolutions) ?? []
    const priced = Object.keys(prices)
    let resolutions = priced.length
      ? [...union.filter((r) => r in prices), ...priced.filter((r) => !union.includes(r))]
      : union
    if (kind === 'video') {
      const hd = resolutions.filter((r) => r === '720p' || r === '1080p')
      if (hd.length) resolutions = hd
    }

    let ratios = nonEmpty(strList(primary.ratios)) ?? strList(cat.ratios) ?? []
    if (kind === 'video') {
      const common = ratios.filter((r) => VIDEO_RATIOS.has(normRatio(r)))
      if (common.length) ratios = common
    }

    const alias = str(primary.alias).trim() || members.map((m) => str(m.alias).trim()).find(Boolean) || ''
    entries.push({
      key: name,
      id: name,
      label: alias || str(cat.label).trim() || str(primary.name).trim() || name,
      aliased: alias !== '',
      type: kind,
      ratios,
      resolutions,
      durations: nonEmpty(strList(primary.durations)) ?? strList(cat.durations) ?? [],
      image_to_image:
        typeof primary.image_to_image === 'boolean' ? primary.image_to_image : cat.image_to_image === true,
      max_reference_images: Math.max(0, finite(primary.max_reference_images) ?? finite(cat.max_reference_images) ?? 0),
      supports_transparent: members.some((m) => m.supports_transparent === true),
      requires_reference: cat.requires_reference === true,
      prices,
      duration_prices: durationPrices,
      weight: finite(primary.weight) ?? 0,
      added: true,
    })
  }

  for (const [key, cat] of catalogue) {
    const type = str(cat.type)
    if (taken.has(key) || (type && type !== kind)) continue
    entries.push({
      key,
      id: key,
      label: str(cat.label).trim() || key,
      aliased: false,
      type: kind,
      ratios: strList(cat.ratios) ?? [],
      resolutions: strList(cat.resolutions) ?? [],
      durations: strList(cat.durations) ?? [],
      image_to_image: cat.image_to_image === true,
      max_reference_images: Math.max(0, finite(cat.max_reference_images) ?? 0),
      supports_transparent: cat.supports_transparent === true,
      requires_reference: cat.requires_reference === true,
      prices: {},
      duration_prices: {},
      weight: finite(cat.weight) ?? 0,
      added: false,
    })
  }

  return entries
    .map((e, i) => ({ e, i, p: minPrice(e.prices) }))
    .sort((a, b) => {
      if (a.e.added !== b.e.added) return a.e.added ? -1 : 1
      if (a.e.weight !== b.e.weight) return b.e.weight - a.e.weight
      if (a.p !== b.p) {
        if (a.p === undefined) return 1
        if (b.p === undefined) return -1
        return a.p - b.p
      }
      return a.i - b.i
    })
    .map((x) => x.e)
}

// ---- names and badges ----

const NOISE_WORDS = ['兜底', '备用', '线路', 'adobe', 'runway', 'firefly', 'grok', 'chatgpt', 'openai']
const PROVIDER_PREFIX = /^(adobe|firefly|runway|grok|chatgpt|openai)[-_]/i
const GENERIC = new Set(['video', 'image', 'img', 'photo', 'pic', 'audio', 'voice', 'text', 'ray', 'pro', 'max', 'mini', 'fast', 'turbo'])

/** Steps 1-2: drop bracketed route notes, collapse blanks. */
function cleanNotes(text: string): string {
  return text
    .replace(/[（(][^（）()]*[）)]/g, (part) => {
      const lower = part.toLowerCase()
      return NOISE_WORDS.some((w) => lower.includes(w)) ? '' : part
    })
    .replace(/\s{2,}/g, ' ')
    .trim()
}

/** Steps 3-4: drop a provider prefix unless that leaves nothing or only a generic word. */
function dropProvider(cleaned: string): string {
  const rest = cleaned.replace(PROVIDER_PREFIX, '').trim()
  return !rest || GENERIC.has(rest.toLowerCase()) ? cleaned : rest
}

export function modelDisplayName(key: string): string {
  return dropProvider(cleanNotes(String(key ?? '')))
}

export function modelLabels(entries: Pick<ModelEntry, 'label' | 'key' | 'aliased'>[]): string[] {
  const cleaned = entries.map((e) => cleanNotes(e.label || e.key))
  const labels = entries.map((e, i) => (e.aliased ? cleaned[i]! : dropProvider(cleaned[i]!)))
  const counts = new Map<string, number>()
  for (const l of labels) counts.set(l, (counts.get(l) ?? 0) + 1)
  // Two menu items that would read the same keep their provider prefix to stay apart.
  return labels.map((l, i) => ((counts.get(l) ?? 0) > 1 ? cleaned[i]! : l))
}

export function modelBadges(entry: Pick<ModelEntry, 'resolutions' | 'max_reference_images' | 'image_to_image'>): string {
  const parts: string[] = []
  const res = entry.resolutions
  const top = res.includes('4K') ? '4K' : res.includes('2K') ? '2K' : res[0]
  if (top) parts.push(`最高 ${top}`)
  if (entry.max_reference_images > 0) parts.push(`参考图 ×${entry.max_reference_images}`)
  else if (entry.image_to_image) parts.push('图生图')
  return parts.join(' · ')
}

// ---- prices ----

export function minPrice(prices: Record<string, unknown> | null | undefined): number | undefined {
  let best: number | undefined
  for (const v of Object.values(prices ?? {})) {
    const p = finite(v)
    if (p !== undefined && (best === undefined || p < best)) best = p
  }
  return best
}

export function buildPriceMap(image: ModelEntry[], video: ModelEntry[]): PriceMap {
  const map: PriceMap = {}
  // Where an image and a video model share a key, the image model's prices win.
  for (const e of [...video, ...image]) map[e.key] = { prices: e.prices, duration_prices: e.duration_prices }
  return map
}

/** The price of one result, or undefined when the model or resolution is unpriced. */
export function unitPrice(map: PriceMap, key: string, resolution: string, duration?: string): number | undefined {
  const entry = map[key]
  if (!entry) return undefined
  const p = finite(entry.prices?.[resolution])
  if (p === undefined) return undefined
  if (duration && entry.duration_prices) return p + (finite(entry.duration_prices[duration]) ?? 0)
  return p
}

/** Total of a submission: unit price × count, 0 (and unpriced) without a unit price. */
export function submissionCost(unit: number | undefined, count: number): { total: number; priced: boolean } {
  return unit === undefined ? { total: 0, priced: false } : { total: unit * count, priced: true }
}

// ---- fitting choices to models ----

export interface SharedCaps {
  ratios: string[]
  resolutions: string[]
  durations: string[]
  maxRefs: number
  needsRef: boolean
  transparent: boolean
}

export function sharedCaps(entries: ModelEntry[]): SharedCaps {
  if (!entries.length) {
    return { ratios: [], resolutions: [], durations: [], maxRefs: 0, needsRef: false, transparent: false }
  }
  const [first, ...rest] = entries as [ModelEntry, ...ModelEntry[]]
  const inAll = (pick: (e: ModelEntry) => string[], norm: (s: string) => string = (s) => s) =>
    unionInOrder([pick(first).map(norm)]).filter((x) => rest.every((e) => pick(e).map(norm).includes(x)))
  return {
    ratios: inAll((e) => e.ratios, normRatio),
    resolutions: inAll((e) => e.resolutions),
    durations: inAll((e) => e.durations),
    maxRefs: Math.min(...entries.map((e) => e.max_reference_images)),
    needsRef: entries.some((e) => e.requires_reference),
    transparent: entries.every((e) => e.supports_transparent),
  }
}

/** The model's own notation of a ratio: "16:9" is sent as "16x9" to a model that lists "16x9". */
export function ratioForModel(entry: Pick<ModelEntry, 'ratios'> | null | undefined, ratio: string): string {
  const want = normRatio(ratio)
  return entry?.ratios.find((r) => normRatio(r) === want) ?? ratio
}

// ---- loading, cached per kind ----

const cache = new Map<Kind, Promise<ModelEntry[]>>()

export function loadModels(kind: Kind): Promise<ModelEntry[]> {
  const held = cache.get(kind)
  if (held) return held
  const pending = Promise.all([
    bridge.call('ManagedModels'),
    bridge.call(kind === 'image' ? 'Catalog' : 'VideoPresets'),
  ]).then(([managed, catalogue]) => buildModelList(managed, catalogue, kind))
  cache.set(kind, pending)
  pending.catch(() => {
    if (cache.get(kind) === pending) cache.delete(kind)
  })
  return pending
}

export function dropModelCache(): void {
  cache.clear()
}

/** Prices of both kinds; a kind whose lists failed contributes nothing rather than blocking the other. */
export async function loadPriceMap(): Promise<PriceMap> {
  const [image, video] = await Promise.allSettled([loadModels('image'), loadModels('video')])
  return buildPriceMap(
    image.status === 'fulfilled' ? image.value : [],
    video.status === 'fulfilled' ? video.value : [],
  )
}
