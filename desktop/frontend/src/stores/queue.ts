// The task list that the frame watches (the running-task dot and count). The queue runner
// adds and settles tasks; the frame and sign-out only read and empty it.
import { computed, reactive } from 'vue'

export type TaskStatus = 'queued' | 'running' | 'done' | 'failed' | 'undownloaded' | 'interrupted'

export interface TaskRecord {
  id: string
  kind: 'image' | 'video'
  status: TaskStatus
  [k: string]: unknown
}

export const QUEUE_SNAPSHOT_KEY = 'lmr.queue.v1'

export const queue = reactive({ tasks: [] as TaskRecord[] })

/** Tasks of either kind that are running or waiting to run. */
export const activeTaskCount = computed(
  () => queue.tasks.filter((t) => t.status === 'running' || t.status === 'queued').length,
)

export function clearTasks(): void {
  queue.tasks.splice(0)
}
