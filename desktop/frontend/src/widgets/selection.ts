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
  const seen = new Set<string>()
  const out: Picked[] = []
  for (const p of sel.values()) {
    if (!p.path || seen.has(p.path)) continue
    seen.add(p.path)
    out.push(p)
  }
  return out
}
