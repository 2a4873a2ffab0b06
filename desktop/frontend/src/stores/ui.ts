// Display state: theme, accent, density, hidden items, the one toast and the update prompt.
import { reactive, watch } from 'vue'
import { readKey, writeKey } from '../storage'
import { normaliseAccent, normaliseTheme } from '../theme'

export type ToastKind = 'info' | 'ok' | 'warn'

export interface Toast {
  message: string
  kind: ToastKind
  id: number
}

export interface UpdateInfo {
  available: boolean
  latest: string
  current?: string
  notes?: string
  [k: string]: unknown
}

export const ui = reactive({
  theme: readKey('theme') ?? 'dark',
  accent: readKey('accent') ?? 'teal',
  density: readKey('density') === 'compact' ? 'compact' : 'comfortable',
  showHidden: readKey('showHidden') === '1',
  toast: null as Toast | null,
  updatePrompt: null as UpdateInfo | null,
})

watch(
  () => ui.density,
  (v) => writeKey('density', v),
  { flush: 'sync' },
)
watch(
  () => ui.showHidden,
  (v) => writeKey('showHidden', v ? '1' : '0'),
  { flush: 'sync' },
)

function root(): HTMLElement | null {
  return typeof document !== 'undefined' ? document.documentElement : null
}

export function applyTheme(theme: string): void {
  const t = normaliseTheme(theme)
  ui.theme = t
  writeKey('theme', t)
  root()?.classList.toggle('dark', t === 'dark')
}

export function applyAccent(key: string): void {
  const a = normaliseAccent(key)
  ui.accent = a
  writeKey('accent', a)
  root()?.setAttribute('data-accent', a)
}

/** How long a toast stays: longer texts stay longer, never more than 7 s. */
export function toastDuration(message: string): number {
  return Math.min(7000, 2600 + 110 * Array.from(message).length)
}

let toastTimer: ReturnType<typeof setTimeout> | null = null
let toastSeq = 0

export function showToast(message: string, kind: ToastKind = 'info'): void {
  if (toastTimer) clearTimeout(toastTimer)
  const toast = { message, kind, id: ++toastSeq }
  ui.toast = toast
  toastTimer = setTimeout(() => {
    if (ui.toast?.id === toast.id) ui.toast = null
    toastTimer = null
  }, toastDuration(message))
}
