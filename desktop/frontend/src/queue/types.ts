// The queue's shared record types: the queue, its fallback and its snapshot all read them, so
// they live here, importing none of those files.

export type Kind = 'image' | 'video'
export type TaskStatus = 'queued' | 'running' | 'done' | 'failed' | 'undownloaded' | 'interrupted'
export type PauseKind = '' | 'credits' | 'restored'

export interface Task {
  id: string
  batchId: string
  no: number | null
  kind: Kind
  model: string
  prompt: string
  ratio: string
  resolution: string
  transparent: boolean
  duration: string | null
  refs: string[]
  saveDir: string | null
  group: string | null
  label: string | null
  status: TaskStatus
  progress: number
  createdAt: number
  cost: number | null
  alternates: string[]
  error: string | null
  savedPath: string
  thumb: string
  full: string
  resultUrl: string
  retried: boolean
  forced: boolean
  redownloading: boolean
}

export interface Batch {
  id: string
  no: number
  total: number
  createdAt: number
  startedAt: number
  kind: Kind
  paused: boolean
  pauseReason: string
  pauseKind: PauseKind
  /** Consecutive failures per model; Infinity marks a model this batch has retired. */
  modelFails: Record<string, number>
  spent: number
  notified: boolean
}

/** What the fallback needs to know about a model (the fields of a catalog entry). */
export interface ModelCaps {
  ratios: string[]
  resolutions: string[]
  durations: string[]
  max_reference_images: number
  requires_reference: boolean
  supports_transparent: boolean
}
