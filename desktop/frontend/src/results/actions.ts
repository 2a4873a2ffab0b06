// What the result views do with finished results: exports, hiding, deleting, restoring, showing
// again and revealing. Each view passes in its own reload and the state it keeps; the calls,
// their texts and the order of the steps live here once.
import { bridge, errorText } from '../bridge'
import { showToast, ui } from '../stores/ui'
import type { PlatformSize } from '../widgets/gallery'
import type { Picked } from '../widgets/selection'

/** A sized export works on pictures only; videos are counted for the message. */
export function splitForSizedExport(files: readonly Picked[]): { images: string[]; videos: number } {
  const images = files.filter((f) => f.kind !== 'video').map((f) => f.path)
  return { images, videos: files.length - images.length }
}

export const videoSuffix = (videos: number) => (videos > 0 ? `（${videos} 条视频没处理，本地改尺寸只支持图片）` : '')

// ---- bulk actions: an id to cancel them by, and their counts as they go ----

let bulkSeq = 0
/** A fresh id for one bulk action (the native side keeps a cancel for an id until its action begins). */
export function newBulkJob(): string {
  return `bulk-${Date.now().toString(36)}-${++bulkSeq}`
}

/** Hears the counts of one bulk action; returns the way to stop listening. */
export function onBulkProgress(job: string, cb: (done: number, total: number) => void): () => void {
  return bridge.listen('bulkProgress', (v) => {
    const p = (v && typeof v === 'object' ? v : {}) as { job?: unknown; done?: unknown; total?: unknown }
    if (p.job === job) cb(Number(p.done) || 0, Number(p.total) || 0)
  })
}

/** Asks the bulk action to stop before its next file; what it did stays done. */
export async function cancelBulk(job: string): Promise<void> {
  try {
    await bridge.call('CancelBulk', job)
  } catch (e) {
    showToast(errorText(e, '取消没能送到，请稍候'), 'warn')
  }
}

/** ★ on or off for results by id; the number changed, or null after a failure (shown). */
export async function favouriteResults(ids: readonly string[], on: boolean): Promise<number | null> {
  try {
    return Number(await bridge.call('FavouriteResults', [...ids], on)) || 0
  } catch (e) {
    showToast(errorText(e, '收藏没能保存'), 'warn')
    return null
  }
}

/** Copies the files to a folder the user picks; true when it was done (the view leaves its mode). */
export async function exportToFolder(files: readonly Picked[], job?: string): Promise<boolean> {
  const paths = files.map((f) => f.path)
  if (!paths.length) {
    showToast('先点选要导出的素材', 'warn')
    return false
  }
  try {
    const r = (await (job ? bridge.call('ExportFiles', paths, job) : bridge.call('ExportFiles', paths))) as {
      dir?: string
      copied?: number
      cancelled?: boolean
    } | null
    if (!r?.dir) return false
    if (r.cancelled) showToast(`已导出 ${r.copied ?? 0} 个文件；已取消，其余的没有导出`, 'warn')
    else showToast(`已导出 ${r.copied ?? 0} 个文件`, 'ok')
    return true
  } catch (e) {
    showToast(errorText(e, '导出失败'), 'warn')
    return false
  }
}

/** Exports the pictures at a platform's size; true when it was done. */
export async function exportAtSize(files: readonly Picked[], preset: PlatformSize): Promise<boolean> {
  const { images, videos } = splitForSizedExport(files)
  if (!images.length) {
    showToast(videos > 0 ? '按平台尺寸只处理图片，视频请用「导出到文件夹」' : '先点选要导出的素材', 'warn')
    return false
  }
  try {
    const r = (await bridge.call('ExportSized', images, preset)) as { dir?: string; written?: number; upscaled?: number } | null
    if (!r?.dir) return false
    const written = r.written ?? 0
    const suffix = videoSuffix(videos)
    if ((r.upscaled ?? 0) > 0) {
      showToast(`已导出 ${written} 张，其中 ${r.upscaled} 张原图不够大被放大了，会有点糊——下次出图选高一档${suffix}`, 'warn')
    } else showToast(`已按${preset.label}导出 ${written} 张${suffix}`, 'ok')
    return true
  } catch (e) {
    showToast(errorText(e, '导出失败'), 'warn')
    return false
  }
}

/** The view's side of hiding and deleting. */
export interface ChangeHooks {
  /** The delete dialog's busy state; cleared in every outcome. */
  busy(state: '' | 'hide' | 'delete'): void
  /** Loads the list again. Runs in every outcome: after a failure some files may have changed. */
  reload(): Promise<void>
  /** After a success, before the reload: close the lightbox on one of them, drop their tasks. */
  applied?(paths: string[]): void
  /** After a success and the reload: close the dialog, leave the mode. */
  finish(): void
}

export async function hideResults(paths: string[], hooks: ChangeHooks): Promise<void> {
  hooks.busy('hide')
  let n: number
  try {
    n = Number(await bridge.call('HideResults', paths)) || 0
  } catch (e) {
    showToast(errorText(e, '操作失败'), 'warn')
    await settle(hooks)
    return
  }
  hooks.applied?.(paths)
  await settle(hooks)
  hooks.finish()
  ui.showHidden = false
  showToast(`已从列表移走 ${n} 个，文件都还在；点「显示全部」能找回来`, 'ok')
}

/** Deletes the files; with a job id the deletion can be cancelled (cancelBulk) and reports its counts. */
export async function deleteResults(paths: string[], hooks: ChangeHooks, job?: string): Promise<void> {
  hooks.busy('delete')
  let r: { recycled?: number; permanent?: number; cancelled?: boolean; done?: unknown }
  try {
    r = ((await (job ? bridge.call('DeleteFiles', paths, job) : bridge.call('DeleteFiles', paths))) ?? {}) as typeof r
  } catch (e) {
    showToast(errorText(e, '删除失败'), 'warn')
    await settle(hooks)
    return
  }
  const went = r.cancelled ? (Array.isArray(r.done) ? r.done.filter((p): p is string => typeof p === 'string') : []) : paths
  hooks.applied?.(went)
  await settle(hooks)
  hooks.finish()
  const permanent = Number(r.permanent) || 0
  const n = (Number(r.recycled) || 0) + permanent
  if (r.cancelled) showToast(`已取消：删除了 ${n} 个文件（在回收站里），其余 ${Math.max(0, paths.length - went.length)} 个没动`, 'warn')
  else if (permanent > 0) showToast(`已删除 ${n} 个文件，其中 ${permanent} 个所在位置没有回收站，已彻底删除`, 'warn')
  else showToast(`已删除 ${n} 个文件，放在回收站里`, 'ok')
}

async function settle(hooks: ChangeHooks) {
  try {
    await hooks.reload()
  } finally {
    hooks.busy('')
  }
}

/** Shows the file in the file manager; `noFile` is the view's text for a record without one. */
export async function revealResult(item: { savedPath?: string }, noFile: string): Promise<void> {
  if (!item.savedPath) return showToast(noFile, 'warn')
  try {
    await bridge.call('RevealFile', item.savedPath)
    showToast('已在文件夹中定位', 'ok')
  } catch (e) {
    showToast(errorText(e, '打不开文件夹'), 'warn')
  }
}

/**
 * Downloads a deleted result back from the gateway. `mark` sets the card's restoring state;
 * a second click while it runs does nothing.
 */
export async function restoreResult(
  item: { id: string },
  restoring: { has(id: string): boolean; add(id: string): unknown; delete(id: string): unknown },
  reload: () => Promise<void>,
): Promise<void> {
  if (restoring.has(item.id)) return
  restoring.add(item.id)
  try {
    await bridge.call('RestoreResult', String(item.id))
  } catch (e) {
    restoring.delete(item.id)
    showToast(errorText(e, '下载失败'), 'warn')
    return
  }
  await reload()
  restoring.delete(item.id)
  showToast('已下载回本机', 'ok')
}

/** Lists a hidden result again. */
export async function showResult(item: { id: string }, reload: () => Promise<void>): Promise<void> {
  try {
    await bridge.call('ShowResult', String(item.id))
  } catch (e) {
    showToast(errorText(e, '操作失败'), 'warn')
    return
  }
  await reload()
  showToast('已恢复显示', 'ok')
}
