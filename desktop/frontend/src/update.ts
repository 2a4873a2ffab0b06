// What the update dialog and the settings view show of an update: the release notes as list
// items, the first note for the status line, and the download progress as text.

// A leading bullet ("-", "•", "*") or number ("1.", "2、", "3)") and the spaces after it.
const LEAD = /^(?:[-•*]|\d+[.、)])\s*/

function stripLead(line: string): string {
  return line.replace(LEAD, '').trim()
}

function lines(notes: string): string[] {
  return notes
    .trim()
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

// Several lines are the items; one line is split at "；" or ";".
export function noteItems(notes: string | null | undefined): string[] {
  const all = lines(notes ?? '')
  const raw = all.length > 1 ? all : (all[0] ?? '').split(/[；;]/).map((p) => p.trim())
  return raw.map(stripLead).filter((i) => i !== '')
}

// The first non-blank line, stripped; "…" when more lines follow. "" for empty notes.
export function firstNote(notes: string | null | undefined): string {
  const all = lines(notes ?? '')
  if (all.length === 0) return ''
  return stripLead(all[0]) + (all.length > 1 ? '…' : '')
}

// p < 0: the size is not known yet.
export function progressText(p: number): string {
  if (p < 0) return '正在下载…'
  if (p >= 1) return '下载完成，正在安装…'
  return `正在下载 ${Math.round(p * 100)}%`
}

// The bar's fill in percent; null for the moving bar of an unknown size.
export function progressPercent(p: number): number | null {
  if (p < 0) return null
  return Math.round(Math.min(p, 1) * 100)
}

// The settings view's status line for an available update.
export function foundText(latest: string, notes: string): string {
  const first = firstNote(notes)
  return ` 发现新版本 ${latest}` + (first ? `：${first}` : '')
}
