// Accents in the order the settings page lists them. The colours for each theme live in the
// style sheet under [data-accent=...]; the dot colour is the swatch.
export interface Accent {
  key: string
  label: string
  dot: string
}

export const ACCENTS: readonly Accent[] = [
  { key: 'teal', label: '信号青', dot: '#35d0c4' },
  { key: 'amber', label: '琥珀', dot: '#e8a13c' },
  { key: 'blue', label: '钢蓝', dot: '#5aa9ff' },
  { key: 'violet', label: '紫', dot: '#a78bfa' },
  { key: 'rose', label: '玫红', dot: '#fb7195' },
  { key: 'lime', label: '青柠', dot: '#a3e635' },
  { key: 'slate', label: '灰蓝（近无彩）', dot: '#9db4c8' },
]

export function isAccent(key: unknown): key is string {
  return typeof key === 'string' && ACCENTS.some((a) => a.key === key)
}

export function normaliseAccent(key: unknown): string {
  return isAccent(key) ? key : 'teal'
}

export function normaliseTheme(theme: unknown): 'dark' | 'light' {
  return theme === 'light' ? 'light' : 'dark'
}
