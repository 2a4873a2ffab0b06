// The page's own keys in the web view's local storage. Storage that is full or refused is
// ignored everywhere: the page keeps working with what it has in memory.

type KeyValue = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

function defaultBackend(): KeyValue | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null
  } catch {
    return null // a refused storage can throw on access
  }
}

let backend: KeyValue | null = defaultBackend()

/** Tests use an in-memory map (or one that throws). */
export function useStorage(next: KeyValue | null): void {
  backend = next
}

export function readKey(key: string): string | null {
  try {
    return backend ? backend.getItem(key) : null
  } catch {
    return null
  }
}

export function writeKey(key: string, value: string): void {
  try {
    backend?.setItem(key, value)
  } catch {
    /* full or refused: ignored */
  }
}

/** Writes a key and says whether it was stored (for writes the user is told about). */
export function storeKey(key: string, value: string): boolean {
  try {
    if (!backend) return false
    backend.setItem(key, value)
    return true
  } catch {
    return false
  }
}

export function removeKey(key: string): void {
  try {
    backend?.removeItem(key)
  } catch {
    /* ignored */
  }
}

// Drafts: the fields a view keeps between visits. Only names on this list are ever written,
// so a password or a transient flag can never end up in storage through a draft.
export const DRAFT_FIELDS = [
  'prompt', 'chosen', 'ratios', 'resolution', 'background', 'duration', 'copies', 'refs',
  'subjectDesc', 'model', 'currentKey', 'picksByTemplate', 'script', 'style', 'maxShots',
  'shotDuration', 'ratio', 'bgm', 'title', 'styleAnchor', 'narration', 'assets', 'shots',
  'filters', 'sort',
] as const

const draftAllowed = new Set<string>(DRAFT_FIELDS)

export function saveDraft(view: string, fields: Record<string, unknown>): void {
  const kept: Record<string, unknown> = {}
  for (const [name, value] of Object.entries(fields)) {
    if (value !== undefined && draftAllowed.has(name)) kept[name] = value
  }
  let text: string
  try {
    text = JSON.stringify(kept)
  } catch {
    return
  }
  writeKey('draft:' + view, text)
}

export function loadDraft(view: string): Record<string, unknown> | null {
  const raw = readKey('draft:' + view)
  if (raw == null) return null
  try {
    const value: unknown = JSON.parse(raw)
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null
  } catch {
    return null
  }
}

// Prompt history: up to 20 prompts, newest first, no repeats.
export const PROMPT_HISTORY_KEY = 'promptHistory'
export const PROMPT_HISTORY_MAX = 20

export function readPromptHistory(): string[] {
  const raw = readKey(PROMPT_HISTORY_KEY)
  if (raw == null) return []
  try {
    const list: unknown = JSON.parse(raw)
    if (!Array.isArray(list)) return []
    return list.filter((x): x is string => typeof x === 'string' && x.trim() !== '')
  } catch {
    return []
  }
}

export function addPromptHistory(text: string): string[] {
  const prompt = String(text ?? '').trim()
  const current = readPromptHistory()
  if (!prompt) return current
  const next = [prompt, ...current.filter((p) => p !== prompt)].slice(0, PROMPT_HISTORY_MAX)
  writeKey(PROMPT_HISTORY_KEY, JSON.stringify(next))
  return next
}

/** An in-memory storage for tests and for a web view whose storage is refused. */
export function memoryStorage(initial: Record<string, string> = {}): KeyValue & { dump(): Record<string, string> } {
  const m = new Map(Object.entries(initial))
  return {
    getItem: (k) => (m.has(k) ? m.get(k)! : null),
    setItem: (k, v) => void m.set(k, String(v)),
    removeItem: (k) => void m.delete(k),
    dump: () => Object.fromEntries(m),
  }
}
