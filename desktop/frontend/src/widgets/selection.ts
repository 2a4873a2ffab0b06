// The selection of a gallery in export or delete mode. It holds ids with the file and kind each
// stands for, never the rows themselves, so a selection can reach across pages the view does not
// hold.
import { reactive } from 'vue'

export interface Picked {
  path: string
  kind: string
}

export interface SelectableItem {
  id: string
  kind: string
  status: string
  savedPath?: string
}

/** A result the user can select: finished, with a file on disk. */
export const hasFile = (i: { status: string; savedPath?: string }) => i.status === 'done' && !!i.savedPath

export type Selection = Map<string, Picked>

export function makeSelection(): Selection {
  return reactive(new Map<string, Picked>()) as Selection
}

export function toggleItem(sel: Selection, item: SelectableItem): void {
  if (!hasFile(item)) return
  if (sel.has(item.id)) sel.delete(item.id)
  else sel.set(item.id, { path: item.savedPath!, kind: item.kind })
}

/** Selects every selectable item of a run, or deselects them when all are selected already. */
export function toggleRun(sel: Selection, items: readonly SelectableItem[]): void {
  const run = items.filter(hasFile)
  if (run.length && run.every((i) => sel.has(i.id))) for (const i of run) sel.delete(i.id)
  else for (const i of run) sel.set(i.id, { path: i.savedPath!, kind: i.kind })
}

/** Everything the view lists with a file, as parallel lists (what LibraryIds answers). */
export interface Listed {
  ids: string[]
  paths: string[]
  kinds: string[]
}

export function listedFrom(items: readonly SelectableItem[]): Listed {
  const withFile = items.filter(hasFile)
  return { ids: withFile.map((i) => i.id), paths: withFile.map((i) => i.savedPath!), kinds: withFile.map((i) => i.kind) }
}

export function selectListed(sel: Selection, listed: Listed): void {
  listed.ids.forEach((id, k) => sel.set(id, { path: listed.paths[k] ?? '', kind: listed.kinds[k] ?? 'image' }))
}

/** After a reload: keep only ids still listed with a file, so the counts stay true. */
export function keepListed(sel: Selection, listed: Listed): void {
  const still = new Set(listed.ids)
  for (const id of [...sel.keys()]) if (!still.has(id)) sel.delete(id)
}

/** The distinct files selected, in selection order, each with its kind. */
export function selectedFiles(sel: Selection): Picked[] {
  return distinctFiles(sel.values())
}

function distinctFiles(picks: Iterable<Picked>): Picked[] {
  const seen = new Set<string>()
  const out: Picked[] = []
  for (const p of picks) {
    if (!p.path || seen.has(p.path)) continue
    seen.add(p.path)
    out.push(p)
  }
  return out
}

/**
 * A selection that can also stand for "everything listed with a file, but these few": 全选 over a
 * library of tens of thousands then holds no ids at all, and the files are asked for only when an
 * action needs them. Picked one by one, it is a plain Selection.
 */
export interface WideSelection {
  /** whether it stands for everything listed (but the ones taken out) */
  readonly all: boolean
  /** ids held one by one, or taken out of everything: 0 means nothing to prune after a reload */
  readonly held: number
  has(id: string): boolean
  /** how many are selected, given how many rows are listed with a file */
  count(listedWithFile: number): number
  toggle(item: SelectableItem): void
  /** a run (a set) in or out, as toggleRun does */
  toggleRun(items: readonly SelectableItem[]): void
  selectAll(): void
  clear(): void
  /** After a reload: keep only ids still listed with a file (picked, or taken out). */
  keepListed(listed: Listed): void
  /** The distinct files selected; everything-listed needs the listing to resolve. */
  files(listed?: Listed): Picked[]
  /** The ids selected, in the same way. */
  ids(listed?: Listed): string[]
  /** Everything-listed becomes the ids of `listed` (but the ones taken out), picked one by one. */
  pin(listed: Listed): void
}

export function makeWideSelection(): WideSelection {
  const state = reactive({ all: false })
  const picked = makeSelection()
  const out = reactive(new Set<string>())
  const clear = () => {
    picked.clear()
    out.clear()
    state.all = false
  }
  const allOf = (listed: Listed): Picked[] =>
    listed.ids.flatMap((id, k) => (out.has(id) ? [] : [{ path: listed.paths[k] ?? '', kind: listed.kinds[k] ?? 'image' }]))
  return {
    get all() {
      return state.all
    },
    get held() {
      return state.all ? out.size : picked.size
    },
    has: (id) => (state.all ? !out.has(id) : picked.has(id)),
    count: (listedWithFile) => (state.all ? Math.max(0, listedWithFile - out.size) : picked.size),
    toggle(item) {
      if (!state.all) return toggleItem(picked, item)
      if (!hasFile(item)) return
      if (out.has(item.id)) out.delete(item.id)
      else out.add(item.id)
    },
    toggleRun(items) {
      if (!state.all) return toggleRun(picked, items)
      const run = items.filter(hasFile)
      if (run.length && run.every((i) => !out.has(i.id))) for (const i of run) out.add(i.id)
      else for (const i of run) out.delete(i.id)
    },
    selectAll() {
      picked.clear()
      out.clear()
      state.all = true
    },
    clear,
    keepListed(listed) {
      if (!state.all) return keepListed(picked, listed)
      const still = new Set(listed.ids)
      for (const id of [...out]) if (!still.has(id)) out.delete(id)
    },
    files: (listed) => (state.all ? distinctFiles(listed ? allOf(listed) : []) : selectedFiles(picked)),
    ids: (listed) => (state.all ? (listed?.ids ?? []).filter((id) => !out.has(id)) : [...picked.keys()]),
    pin(listed) {
      if (!state.all) return
      const kept = { ids: [] as string[], paths: [] as string[], kinds: [] as string[] }
      listed.ids.forEach((id, k) => {
        if (out.has(id)) return
        kept.ids.push(id)
        kept.paths.push(listed.paths[k] ?? '')
        kept.kinds.push(listed.kinds[k] ?? 'image')
      })
      clear()
      selectListed(picked, kept)
    },
  }
}
