// The storyboard studio as plain TypeScript: the view's settings, the asset and shot records,
// the run state, the four stages, single generations and the draft. The bridge, clock, draft
// storage, settings and notices are handed in (store.ts binds the page's), so it outlives the
// view and runs under tests without a DOM.
//
// Studio generations do not go through the task queue: they are the studio's own, shown on
// their cards, and do not count among the queue's tasks.
import { errorText } from '../bridge'
import { clampConcurrency } from '../clamps'
import { redownloadDelay, simulatedProgress, SAVE_DELAY_MS, TICK_MS, type Clock, type ToastKind } from '../queue/queue'
import { breakdownScript } from './breakdown'
import type { Storyboard } from './example'
import {
  ASSET_MODEL,
  composeRequest,
  deleteShot,
  insertShot,
  makeIds,
  moveShot,
  newShot,
  normaliseDraft,
  shotPrompt,
  shotRefs,
  toDraft,
  type AssetRecord,
  type ComposeRequest,
  type DramaDraft,
  type ShotRecord,
} from './records'

export interface DraftStore {
  load(): unknown
  save(fields: DramaDraft): void
}

export interface StudioDeps {
  call(method: string, ...args: unknown[]): Promise<unknown>
  /** Subscribes to a native event; yields the unsubscribe (the page's event hub). */
  listen(name: string, cb: (value: unknown) => void): () => void
  clock: Clock
  draft: DraftStore
  settings: { concurrency: number }
  toast(message: string, kind: ToastKind): void
  refreshBalance(): unknown
  /** Makes the state observable (Vue's reactive in the page). */
  wrap?<T extends object>(value: T): T
  /** The plain record behind an observable one (Vue's toRaw). */
  unwrap?<T extends object>(value: T): T
  /** Calls `changed` whenever the getter's value changes (Vue's watch in the page). */
  watch?(getter: () => string, changed: () => void): void
}

export interface StudioState extends DramaDraft {
  active: number
  running: boolean
  auto: boolean
  message: string
  chars: number
  abort: boolean
  filmPath: string
}

export const DRAMA_VIEW_KEY = 'drama'
const GENERATE_FAILED = '生成失败'

type Item = AssetRecord | ShotRecord

export interface Studio {
  readonly state: StudioState
  generateAsset(a: AssetRecord): Promise<boolean>
  generateShot(s: ShotRecord): Promise<boolean>
  writeStoryboard(): Promise<boolean>
  renderAssets(): Promise<boolean>
  renderShots(): Promise<boolean>
  composeCut(): Promise<boolean>
  runAllStages(): Promise<void>
  runLimited<T>(items: readonly T[], op: (item: T) => Promise<unknown>, wanted?: (item: T) => boolean): Promise<void>
  requestCompose(req: ComposeRequest, onProgress: (p: number) => void): Promise<Record<string, unknown>>
  /** Stop request: running generations finish, no new one starts (also at sign-out). */
  stop(): void
  insertShotAfter(shot: ShotRecord | null): void
  removeShot(shot: ShotRecord): void
  toggleAsset(a: AssetRecord): void
  dragStart(shot: ShotRecord): void
  dropOn(shot: ShotRecord): void
  dragEnd(): void
  useStoryboard(board: Storyboard): void
  /** The draft as its JSON text (what is compared to decide a save). */
  draftText(): string
  /** A change may have happened: schedules a save 400 ms after the last one that changed the text. */
  noteChange(): void
  /** Writes a pending save now (leaving the view, page hide). */
  flushSave(): void
  saveNow(): void
}

export function createStudio(deps: StudioDeps): Studio {
  const wrap = deps.wrap ?? (<T extends object>(v: T) => v)
  const unwrap = deps.unwrap ?? (<T extends object>(v: T) => v)
  const clock = deps.clock
  const ids = makeIds(() => clock.now())
  const loaded = normaliseDraft(deps.draft.load(), ids)
  const state: StudioState = wrap({
    ...loaded,
    active: -1,
    running: false,
    auto: false,
    message: '',
    chars: 0,
    abort: false,
    filmPath: '',
  })

  // ---- the draft ----

  const draftText = () => JSON.stringify(toDraft(state))
  let savedText = draftText() // the text in storage (or as loaded)
  let seenText = savedText
  let saveTimer: unknown = null

  function writeDraft(): void {
    if (saveTimer !== null) {
      clock.clearTimeout(saveTimer)
      saveTimer = null
    }
    const fields = toDraft(state)
    const text = JSON.stringify(fields)
    seenText = text
    if (text === savedText) return
    savedText = text
    deps.draft.save(fields)
  }

  function noteChange(): void {
    const text = draftText()
    if (text === seenText) return
    seenText = text
    if (saveTimer !== null) clock.clearTimeout(saveTimer)
    saveTimer = clock.setTimeout(() => {
      saveTimer = null
      writeDraft()
    }, SAVE_DELAY_MS)
  }

  function flushSave(): void {
    if (saveTimer !== null) writeDraft()
  }

  deps.watch?.(draftText, noteChange)

  // ---- the progress ticker: one interval for every running item ----

  const runs = new Map<Item, { item: Item; startedAt: number; kind: 'image' | 'video' }>()
  let ticker: unknown = null

  function tick(): void {
    const now = clock.now()
    for (const r of runs.values()) r.item.progress = simulatedProgress(now - r.startedAt, r.kind)
  }

  function startRun(item: Item, kind: 'image' | 'video'): void {
    runs.set(unwrap(item), { item, startedAt: clock.now(), kind })
    if (ticker === null) ticker = clock.setInterval(tick, TICK_MS)
  }

  function endRun(item: Item): void {
    runs.delete(unwrap(item))
    if (runs.size === 0 && ticker !== null) {
      clock.clearInterval(ticker)
      ticker = null
    }
  }

  // ---- one generation ----

  const inflight = new Map<Item, Promise<boolean>>()

  function refresh(): void {
    try {
      void Promise.resolve(deps.refreshBalance()).catch(() => {})
    } catch {
      // the balance stays as shown
    }
  }

  const sleep = (ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms))
  const record = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {})
  const pathOf = (r: Record<string, unknown>) => (typeof r.savedPath === 'string' ? r.savedPath : '')

  /** Fetches a made but undownloaded result on the queue's schedule; fails with the last text. */
  async function fetchResult(url: string, request: Record<string, unknown>): Promise<Record<string, unknown>> {
    for (let attempt = 0; ; attempt++) {
      let failure: unknown
      try {
        const r = record(await deps.call('RedownloadResult', url, request))
        if (pathOf(r)) return r
        failure = new Error('')
      } catch (e) {
        failure = e
      }
      const delay = redownloadDelay(attempt)
      if (delay === null) throw failure
      await sleep(delay)
    }
  }

  async function runGeneration(item: Item, request: Record<string, unknown>): Promise<boolean> {
    item.status = 'running'
    item.progress = 0
    item.error = ''
    startRun(item, request.kind === 'video' ? 'video' : 'image')
    const { transparent: _t, ...redownloadRequest } = request
    void _t
    try {
      let result: Record<string, unknown> | null = null
      if (item.resultUrl) {
        // made earlier but never downloaded: try the download before paying again
        try {
          result = await fetchResultOnce(item.resultUrl, redownloadRequest)
        } catch {
          item.resultUrl = undefined
        }
      }
      if (!result) result = record(await deps.call('Generate', request))
      if (!pathOf(result) && result.undownloaded && typeof result.resultUrl === 'string' && result.resultUrl) {
        item.resultUrl = result.resultUrl
        result = await fetchResult(result.resultUrl, redownloadRequest)
      }
      if (!pathOf(result)) throw new Error('')
      item.savedPath = pathOf(result)
      item.thumb = typeof result.thumb === 'string' ? result.thumb : ''
      item.resultUrl = undefined
      item.status = 'done'
      item.progress = 1
      writeDraft()
      return true
    } catch (e) {
      item.status = 'failed'
      item.progress = 0
      item.error = errorText(e, GENERATE_FAILED)
      return false
    } finally {
      endRun(item)
      refresh()
    }
  }

  async function fetchResultOnce(url: string, request: Record<string, unknown>): Promise<Record<string, unknown>> {
    const r = record(await deps.call('RedownloadResult', url, request))
    if (!pathOf(r)) throw new Error('')
    return r
  }

  /** One generation per record: a second run while one is going joins it. */
  function joinOrStart(item: Item, start: () => Promise<boolean>): Promise<boolean> {
    const key = unwrap(item)
    const going = inflight.get(key)
    if (going) return going
    const p = start().finally(() => inflight.delete(key))
    inflight.set(key, p)
    return p
  }

  function generateAsset(a: AssetRecord): Promise<boolean> {
    return joinOrStart(a, () =>
      runGeneration(a, {
        kind: 'image',
        model: a.model || ASSET_MODEL,
        prompt: a.prompt,
        ratio: '16:9',
        resolution: '1K',
        transparent: false,
        duration: '',
        refs: [],
        saveDir: '',
        group: '',
        label: '',
      }),
    )
  }

  function generateShot(s: ShotRecord): Promise<boolean> {
    const going = inflight.get(unwrap(s))
    if (going) return going
    if (!s.prompt.trim()) return Promise.resolve(false)
    return joinOrStart(s, () =>
      runGeneration(s, {
        kind: s.mode,
        model: '',
        prompt: shotPrompt(s, state.styleAnchor),
        ratio: state.ratio,
        resolution: '',
        transparent: false,
        duration: '',
        refs: shotRefs(s, state.assets),
        saveDir: '',
        group: '',
        label: '',
      }),
    )
  }

  // ---- the worker pool ----

  async function runLimited<T>(items: readonly T[], op: (item: T) => Promise<unknown>, wanted: (item: T) => boolean = () => true) {
    let cursor = 0
    const worker = async () => {
      while (!state.abort && cursor < items.length) {
        const item = items[cursor++]!
        if (!wanted(item)) continue
        await op(item)
      }
    }
    const n = Math.min(clampConcurrency(deps.settings.concurrency), items.length)
    await Promise.all(Array.from({ length: Math.max(1, n) }, worker))
  }

  const inList = <T>(list: readonly T[], item: T) => list.includes(item)
  const assetWanted = (a: AssetRecord) => inList(state.assets, a) && a.enabled && a.status !== 'done'
  const shotWanted = (s: ShotRecord) => inList(state.shots, s) && s.status !== 'done' && s.prompt.trim() !== ''

  async function runStage<T extends Item>(index: number, todo: T[], op: (t: T) => Promise<boolean>, wanted: (t: T) => boolean): Promise<boolean> {
    if (!state.auto) state.abort = false
    if (todo.length === 0) return true
    state.active = index
    state.running = true
    try {
      await runLimited(todo, op, wanted)
    } finally {
      state.running = false
      if (!state.auto) state.active = -1
    }
    // only the items still wanted count: one deleted or disabled meanwhile does not
    return todo.every((t) => !wanted(t))
  }

  const renderAssets = () =>
    runStage(1, state.assets.filter((a) => a.enabled && a.status !== 'done'), generateAsset, assetWanted)
  const renderShots = () =>
    runStage(2, state.shots.filter((s) => s.status !== 'done' && s.prompt.trim() !== ''), generateShot, shotWanted)

  // ---- the writing stage ----

  function useStoryboard(board: Storyboard): void {
    state.title = board.title ?? ''
    state.styleAnchor = board.styleAnchor ?? ''
    state.narration = board.narration ?? ''
    const asset = (kind: string) => (x: { name: string; desc: string; prompt: string }): AssetRecord => ({
      id: ids.asset(),
      kind,
      name: x.name,
      desc: x.desc,
      prompt: x.prompt,
      enabled: true,
      status: 'idle',
      progress: 0,
      savedPath: '',
      thumb: '',
      error: '',
    })
    state.assets = [
      ...(board.characters ?? []).map(asset('character')),
      ...(board.scenes ?? []).map(asset('scene')),
      ...(board.props ?? []).map(asset('prop')),
    ]
    const base = `s${clock.now()}`
    state.shots = (board.shots ?? []).map((x, i) => ({
      id: `${base}_${i}`,
      index: i + 1,
      prompt: x.imagePrompt,
      videoPrompt: x.videoPrompt,
      mode: 'image',
      scene: x.scene,
      characters: [...(x.characters ?? [])],
      props: [...(x.props ?? [])],
      dialogues: (x.dialogues ?? []).map((d) => ({ speaker: d.speaker, line: d.line })),
      seconds: x.duration,
      status: 'idle',
      progress: 0,
      savedPath: '',
      thumb: '',
      error: '',
    }))
    state.filmPath = ''
  }

  async function writeStoryboard(): Promise<boolean> {
    const script = state.script.trim()
    if (!script) {
      deps.toast('先写一句主题，或直接粘贴一段小说 / 剧本', 'warn')
      return false
    }
    state.active = 0
    state.running = true
    state.chars = 0
    try {
      const board = await breakdownScript(
        { script, maxShots: state.maxShots, shotDuration: state.shotDuration, aspectRatio: state.ratio, styleAnchor: state.style },
        (e) => {
          if ('message' in e) state.message = e.message
          if ('chars' in e) state.chars = e.chars
        },
        clock,
      )
      useStoryboard(board)
      writeDraft()
      deps.toast(`已拆出 ${state.assets.length} 个资产、${state.shots.length} 个分镜`, 'ok')
      return true
    } catch (e) {
      deps.toast(errorText(e, '编剧失败'), 'warn')
      return false
    } finally {
      state.running = false
      state.message = ''
      if (!state.auto) state.active = -1
    }
  }

  // ---- the film ----

  async function requestCompose(req: ComposeRequest, onProgress: (p: number) => void): Promise<Record<string, unknown>> {
    const stop = deps.listen('composeProgress', (v) => {
      const p = Number(v)
      if (Number.isFinite(p)) onProgress(p)
    })
    try {
      const r = record(await deps.call('ComposeFilm', req))
      onProgress(1)
      return r
    } finally {
      stop()
    }
  }

  async function composeCut(): Promise<boolean> {
    if (state.shots.length === 0 || !state.shots.every((s) => s.status === 'done')) {
      deps.toast('还有分镜没出片', 'warn')
      return false
    }
    state.active = 3
    state.running = true
    state.message = '正在合成成片…'
    try {
      const r = await requestCompose(composeRequest(state), (p) => {
        state.message = `正在合成成片… ${Math.round(p * 100)}%`
      })
      state.filmPath = pathOf(r)
      deps.toast('成片已生成', 'ok')
      return true
    } catch (e) {
      deps.toast(errorText(e, '合成失败'), 'warn')
      return false
    } finally {
      state.running = false
      state.message = ''
      if (!state.auto) state.active = -1
      refresh()
    }
  }

  // ---- the main button ----

  async function runAllStages(): Promise<void> {
    if (state.running) {
      state.abort = true
      return
    }
    state.auto = true
    state.abort = false
    try {
      if (state.shots.length === 0 && !(await writeStoryboard())) return
      if (state.abort) return
      if (!(await renderAssets())) {
        deps.toast('有资产没出图，先处理再继续', 'warn')
        return
      }
      if (state.abort) return
      if (!(await renderShots())) {
        deps.toast('有分镜没出片，先处理再继续', 'warn')
        return
      }
      if (state.abort) return
      await composeCut()
    } finally {
      state.auto = false
      state.active = -1
    }
  }

  // ---- edits ----

  let dragFrom = -1

  function insertShotAfter(shot: ShotRecord | null): void {
    const at = shot ? state.shots.indexOf(shot) : -1
    const taken = new Set(state.shots.map((s) => s.id))
    insertShot(state.shots, at, newShot(ids.shot(taken), state.shotDuration))
  }

  function removeShot(shot: ShotRecord): void {
    deleteShot(state.shots, state.shots.indexOf(shot))
  }

  function dropOn(shot: ShotRecord): void {
    const to = state.shots.indexOf(shot)
    if (dragFrom >= 0 && to >= 0) moveShot(state.shots, dragFrom, to)
    dragFrom = -1
  }

  return {
    state,
    generateAsset,
    generateShot,
    writeStoryboard,
    renderAssets,
    renderShots,
    composeCut,
    runAllStages,
    runLimited,
    requestCompose,
    stop: () => {
      state.abort = true
    },
    insertShotAfter,
    removeShot,
    toggleAsset: (a) => {
      a.enabled = !a.enabled
    },
    dragStart: (shot) => {
      dragFrom = state.shots.indexOf(shot)
    },
    dropOn,
    dragEnd: () => {
      dragFrom = -1
    },
    useStoryboard,
    draftText,
    noteChange,
    flushSave,
    saveNow: writeDraft,
  }
}
