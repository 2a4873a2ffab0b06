// The storyboard studio's records and the pure rules over them: the draft's shape and its
// repair, ids, shot list edits, what a shot sends, and the labels the view shows. No I/O.

export type ItemStatus = 'idle' | 'running' | 'done' | 'failed'
export type ShotMode = 'image' | 'video'

export interface AssetRecord {
  id: string
  kind: string
  name: string
  desc: string
  prompt: string
  model?: string
  enabled: boolean
  status: ItemStatus
  progress: number
  savedPath: string
  thumb: string
  error: string
  /** The gateway's address of a result that is made but not yet downloaded. */
  resultUrl?: string
}

export interface Dialogue {
  speaker: string
  line: string
}

export interface ShotRecord {
  id: string
  index: number
  prompt: string
  videoPrompt?: string
  mode: ShotMode
  scene?: string
  characters: string[]
  props: string[]
  dialogues: Dialogue[]
  seconds: number
  status: ItemStatus
  progress: number
  savedPath: string
  thumb: string
  error: string
  resultUrl?: string
}

export type MaxShots = 'auto' | number

export interface DramaSettings {
  script: string
  style: string
  maxShots: MaxShots
  shotDuration: number
  ratio: string
  resolution: string
  bgm: string
  title: string
  styleAnchor: string
  narration: string
}

export interface DramaDraft extends DramaSettings {
  assets: AssetRecord[]
  shots: ShotRecord[]
}

export const STYLES = ['电影感写实', '日系动画', '国风水墨', '赛博朋克', '厚涂插画', '纪录片'] as const
export const RATIOS = ['9:16', '16:9', '1:1'] as const
export const RESOLUTIONS = ['480p', '720p', '1080p'] as const
export const MAX_SHOT_CHOICES: readonly MaxShots[] = ['auto', 8, 12, 20, 30]
export const SHOT_SECONDS_MIN = 3
export const SHOT_SECONDS_MAX = 12

export const DEFAULT_SETTINGS: Readonly<DramaSettings> = {
  script: '',
  style: '电影感写实',
  maxShots: 'auto',
  shotDuration: 5,
  ratio: '9:16',
  resolution: '720p',
  bgm: '',
  title: '',
  styleAnchor: '',
  narration: '',
}

export const ASSET_MODEL = 'gpt-image-2'
export const DIALOGUE_HEADER = '台词（角色开口说出）：'

// ---- ids ----

export interface IdMaker {
  asset(): string
  shot(taken: ReadonlySet<string>): string
}

/** Asset ids are "a" + ms + "_" + a counter of this studio; shot ids "s" + ms, made unique. */
export function makeIds(now: () => number): IdMaker {
  let counter = 0
  return {
    asset: () => `a${now()}_${counter++}`,
    shot(taken) {
      const base = `s${now()}`
      if (!taken.has(base)) return base
      let n = 1
      while (taken.has(`${base}_x${n}`)) n++
      return `${base}_x${n}`
    },
  }
}

// ---- the draft: written and read through the same repair ----

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const text = (v: unknown, fallback: string): string => (typeof v === 'string' && v !== '' ? v : fallback)
const oneOf = <T extends string>(v: unknown, list: readonly T[], fallback: T): T =>
  typeof v === 'string' && (list as readonly string[]).includes(v) ? (v as T) : fallback
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

function maxShotsOf(v: unknown): MaxShots {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 'auto'
}

const settled = (r: Record<string, unknown>) => settledOf(r.status === 'done' ? 'done' : 'idle', str(r.savedPath))

/** Only a generation of this run can be running or failed; the draft keeps done or idle. */
function settledOf(status: ItemStatus, savedPath: string): { status: ItemStatus; progress: number } {
  return status === 'done' && savedPath !== '' ? { status: 'done', progress: 1 } : { status: 'idle', progress: 0 }
}

function uniqueId(raw: unknown, taken: Set<string>, fresh: () => string): string {
  let id = typeof raw === 'string' && raw !== '' && !taken.has(raw) ? raw : ''
  while (!id || taken.has(id)) id = fresh()
  taken.add(id)
  return id
}

function assetFrom(r: Record<string, unknown>, taken: Set<string>, ids: IdMaker): AssetRecord {
  const a: AssetRecord = {
    id: uniqueId(r.id, taken, ids.asset),
    kind: str(r.kind),
    name: str(r.name),
    desc: str(r.desc),
    prompt: str(r.prompt),
    enabled: typeof r.enabled === 'boolean' ? r.enabled : true,
    ...settled(r),
    savedPath: str(r.savedPath),
    thumb: str(r.thumb),
    error: '',
  }
  if (typeof r.model === 'string' && r.model !== '') a.model = r.model
  if (typeof r.resultUrl === 'string' && r.resultUrl !== '') a.resultUrl = r.resultUrl
  return a
}

function dialoguesOf(v: unknown): Dialogue[] {
  if (!Array.isArray(v)) return []
  return v.filter(isObject).map((d) => ({ speaker: str(d.speaker), line: str(d.line) }))
}

function shotFrom(r: Record<string, unknown>, taken: Set<string>, ids: IdMaker, shotDuration: number): ShotRecord {
  const seconds = typeof r.seconds === 'number' && Number.isFinite(r.seconds) && r.seconds >= 0 ? r.seconds : shotDuration
  const s: ShotRecord = {
    id: uniqueId(r.id, taken, () => ids.shot(taken)),
    index: 0,
    prompt: str(r.prompt),
    mode: r.mode === 'video' ? 'video' : 'image',
    characters: strings(r.characters),
    props: strings(r.props),
    dialogues: dialoguesOf(r.dialogues),
    seconds,
    ...settled(r),
    savedPath: str(r.savedPath),
    thumb: str(r.thumb),
    error: '',
  }
  if (typeof r.videoPrompt === 'string') s.videoPrompt = r.videoPrompt
  if (typeof r.scene === 'string') s.scene = r.scene
  if (typeof r.resultUrl === 'string' && r.resultUrl !== '') s.resultUrl = r.resultUrl
  return s
}

/** A stored draft (anything) as records the cards can draw: every field of the right type. */
export function normaliseDraft(raw: unknown, ids: IdMaker): DramaDraft {
  const d = isObject(raw) ? raw : {}
  const shotDuration =
    typeof d.shotDuration === 'number' && Number.isFinite(d.shotDuration) ? d.shotDuration : DEFAULT_SETTINGS.shotDuration
  const assetIds = new Set<string>()
  const shotIds = new Set<string>()
  const shots = (Array.isArray(d.shots) ? d.shots : []).filter(isObject).map((s) => shotFrom(s, shotIds, ids, shotDuration))
  renumber(shots)
  return {
    script: text(d.script, DEFAULT_SETTINGS.script),
    style: oneOf(d.style, STYLES, '电影感写实'),
    maxShots: maxShotsOf(d.maxShots),
    shotDuration,
    ratio: oneOf(d.ratio, RATIOS, '9:16'),
    resolution: oneOf(d.resolution, RESOLUTIONS, '720p'),
    bgm: text(d.bgm, ''),
    title: text(d.title, ''),
    styleAnchor: text(d.styleAnchor, ''),
    narration: text(d.narration, ''),
    assets: (Array.isArray(d.assets) ? d.assets : []).filter(isObject).map((a) => assetFrom(a, assetIds, ids)),
    shots,
  }
}

/** What the draft stores: the settings and the records with their generation state settled.
 *  It never reads `progress`, so a tick leaves it (and its JSON text) as it was. */
export function toDraft(s: DramaDraft): DramaDraft {
  return {
    script: s.script,
    style: s.style,
    maxShots: s.maxShots,
    shotDuration: s.shotDuration,
    ratio: s.ratio,
    resolution: s.resolution,
    bgm: s.bgm,
    title: s.title,
    styleAnchor: s.styleAnchor,
    narration: s.narration,
    assets: s.assets.map(assetDraft),
    shots: s.shots.map(shotDraft),
  }
}

// Field by field: copying with a spread would read `progress` too.
function assetDraft(a: AssetRecord): AssetRecord {
  const out: AssetRecord = {
    id: a.id,
    kind: a.kind,
    name: a.name,
    desc: a.desc,
    prompt: a.prompt,
    enabled: a.enabled,
    ...settledOf(a.status, a.savedPath),
    savedPath: a.savedPath,
    thumb: a.thumb,
    error: '',
  }
  if (a.model) out.model = a.model
  if (a.resultUrl) out.resultUrl = a.resultUrl
  return out
}

function shotDraft(x: ShotRecord): ShotRecord {
  const out: ShotRecord = {
    id: x.id,
    index: x.index,
    prompt: x.prompt,
    mode: x.mode,
    characters: [...x.characters],
    props: [...x.props],
    dialogues: x.dialogues.map((d) => ({ speaker: d.speaker, line: d.line })),
    seconds: x.seconds,
    ...settledOf(x.status, x.savedPath),
    savedPath: x.savedPath,
    thumb: x.thumb,
    error: '',
  }
  if (x.videoPrompt !== undefined) out.videoPrompt = x.videoPrompt
  if (x.scene !== undefined) out.scene = x.scene
  if (x.resultUrl) out.resultUrl = x.resultUrl
  return out
}

// ---- shot list edits (in place, so an observable list notifies its watchers) ----

export function renumber(shots: ShotRecord[]): void {
  shots.forEach((s, i) => {
    if (s.index !== i + 1) s.index = i + 1
  })
}

export function newShot(id: string, shotDuration: number): ShotRecord {
  return {
    id,
    index: 0,
    prompt: '',
    mode: 'image',
    characters: [],
    props: [],
    dialogues: [],
    seconds: shotDuration,
    status: 'idle',
    progress: 0,
    savedPath: '',
    thumb: '',
    error: '',
  }
}

/** Inserts after position `after` (0-based; -1 or past the end: after the last). */
export function insertShot(shots: ShotRecord[], after: number, shot: ShotRecord): void {
  const at = after < 0 || after >= shots.length ? shots.length : after + 1
  shots.splice(at, 0, shot)
  renumber(shots)
}

export function deleteShot(shots: ShotRecord[], at: number): void {
  if (at < 0 || at >= shots.length) return
  shots.splice(at, 1)
  renumber(shots)
}

/** Drop of the shot at `from` on the shot at `to`: out of its place, in at `to` of the shortened list. */
export function moveShot(shots: ShotRecord[], from: number, to: number): void {
  if (from < 0 || from >= shots.length || to < 0 || to >= shots.length || from === to) return
  const [moved] = shots.splice(from, 1)
  shots.splice(to, 0, moved!)
  renumber(shots)
}

// ---- what a shot sends ----

/** Names in reference order: the scene, the characters, the props; blanks skipped. */
export function shotNames(shot: Pick<ShotRecord, 'scene' | 'characters' | 'props'>): string[] {
  return [shot.scene ?? '', ...shot.characters, ...shot.props].filter((n) => n.trim() !== '')
}

export function shotRefs(shot: ShotRecord, assets: readonly AssetRecord[]): string[] {
  const refs: string[] = []
  for (const name of shotNames(shot)) {
    const a = assets.find((x) => x.name === name)
    if (a && a.enabled && a.status === 'done' && a.savedPath) refs.push(a.savedPath)
  }
  return refs
}

export function shotPrompt(shot: ShotRecord, styleAnchor: string): string {
  const video = shot.mode === 'video'
  const base = video && shot.videoPrompt ? shot.videoPrompt : shot.prompt
  let out = `${styleAnchor}\n${base}`
  if (video) {
    const lines = shot.dialogues.filter((d) => d.line.trim() !== '')
    if (lines.length > 0) out += `\n${DIALOGUE_HEADER}\n` + lines.map((d) => `${d.speaker}：「${d.line.trim()}」`).join('\n')
  }
  return out
}

export const isVideoPath = (path: string): boolean => /\.mp4$/i.test(path)

// ---- stages, the main button and the lines the view shows ----

export type StageState = 'done' | 'active' | 'ready' | 'idle'

export interface StageView {
  key: 'write' | 'assets' | 'shots' | 'film'
  label: string
  icon: string
  state: StageState
}

export interface StudioLook {
  assets: readonly AssetRecord[]
  shots: readonly ShotRecord[]
  active: number
  running: boolean
  message: string
  filmPath: string
}

const enabledOf = (assets: readonly AssetRecord[]) => assets.filter((a) => a.enabled)
export const assetsComplete = (assets: readonly AssetRecord[]): boolean => {
  const on = enabledOf(assets)
  return on.length > 0 && on.every((a) => a.status === 'done')
}
export const shotsComplete = (shots: readonly ShotRecord[]): boolean =>
  shots.length > 0 && shots.every((s) => s.status === 'done')

export function stageStates(s: StudioLook): StageView[] {
  const pick = (done: boolean, i: number, ready: boolean): StageState =>
    done ? 'done' : s.active === i ? 'active' : ready ? 'ready' : 'idle'
  return [
    { key: 'write', label: '编剧', icon: 'wand', state: pick(s.shots.length > 0, 0, false) },
    { key: 'assets', label: '资产', icon: 'user', state: pick(assetsComplete(s.assets), 1, s.assets.length > 0) },
    { key: 'shots', label: '分镜', icon: 'image', state: pick(shotsComplete(s.shots), 2, s.shots.length > 0) },
    { key: 'film', label: '成片', icon: 'film', state: pick(s.filmPath !== '', 3, shotsComplete(s.shots)) },
  ]
}

export function mainLabel(s: StudioLook): string {
  if (s.running) return '停止'
  if (s.shots.length === 0) return '一键成片'
  if (!assetsComplete(s.assets)) return '继续：出资产图'
  if (!s.shots.every((x) => x.status === 'done')) return '继续：出分镜'
  return s.filmPath ? '重新合成' : '合成成片'
}

export const totalSeconds = (shots: readonly ShotRecord[]): number => shots.reduce((n, s) => n + s.seconds, 0)

export function mainLine(s: StudioLook): string {
  if (s.running && s.message) return s.message
  if (s.shots.length > 0) return `${s.shots.length} 镜 · 约 ${totalSeconds(s.shots)} 秒`
  return '编剧 → 资产 → 分镜 → 成片，一路跑完'
}

export function settingsSummary(s: Pick<DramaSettings, 'style' | 'maxShots' | 'ratio' | 'resolution' | 'bgm'>): string {
  const parts = [s.style, s.maxShots === 'auto' ? '镜头数自动' : `${s.maxShots} 镜`, s.ratio, s.resolution]
  if (s.bgm) parts.push('BGM')
  return parts.join(' · ')
}

/** The file name of a music path (either separator), or "未选择". */
export function musicName(path: string): string {
  if (!path) return '未选择'
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1)
}

// ---- the film ----

export const TITLE_CHARS = 12

/** The title, else the script's first non-blank line cut to 12 code points, else "短剧成片". */
export function composeTitle(title: string, script: string): string {
  if (title.trim()) return title
  const first = script.split(/\r?\n/).find((l) => l.trim() !== '')
  if (first) return Array.from(first.trim()).slice(0, TITLE_CHARS).join('')
  return '短剧成片'
}

export interface ComposeRequest {
  title: string
  ratio: string
  bgm: string
  shots: { path: string; kind: 'video' | 'image'; seconds: number }[]
}

export function composeRequest(s: DramaDraft): ComposeRequest {
  return {
    title: composeTitle(s.title, s.script),
    ratio: s.ratio,
    bgm: s.bgm,
    shots: s.shots.map((x) => ({ path: x.savedPath, kind: isVideoPath(x.savedPath) ? 'video' : 'image', seconds: x.seconds })),
  }
}

// ---- the shot card's chips and length ----

export type ChipState = 'ready' | 'pending' | 'missing'

export interface Chip {
  name: string
  state: ChipState
  tip: string
}

const CHIP_TIPS: Record<ChipState, string> = {
  ready: '已有参考图，长相会保持一致',
  pending: '这个资产还没出图，本镜会缺参考',
  missing: '剧本里没有这个资产',
}

export function shotChips(shot: ShotRecord, assetMap: Readonly<Record<string, AssetRecord>>): Chip[] {
  return shotNames(shot).map((name) => {
    const a = Object.prototype.hasOwnProperty.call(assetMap, name) ? assetMap[name] : undefined
    const state: ChipState = !a ? 'missing' : a.status === 'done' ? 'ready' : 'pending'
    return { name, state, tip: CHIP_TIPS[state] }
  })
}

/** Characters of all dialogue lines without white space. */
export function dialogueCount(shot: Pick<ShotRecord, 'dialogues'>): number {
  return shot.dialogues.reduce((n, d) => n + Array.from(d.line.replace(/\s/gu, '')).length, 0)
}

export const ASSET_KIND_LABEL: Record<string, string> = { character: '人物', scene: '场景', prop: '道具' }
export const assetKindLabel = (kind: string): string => ASSET_KIND_LABEL[kind] ?? '资产'
export const assetIcon = (kind: string): string => (kind === 'character' ? 'user' : kind === 'scene' ? 'image' : 'grid')
