import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { memoryStorage, useStorage } from '../storage'
import { auth, resetAuth } from '../stores/auth'
import { activeTaskCount, queue } from '../stores/queue'
import { ui } from '../stores/ui'
import { installFakeBridge } from '../testing/fakeBridge'
import { SNAPSHOT_KEY } from './queue'
import { taskQueue } from './store'

const snapshot = JSON.stringify({
  v: 1,
  at: 1,
  tasks: [
    { id: 't1_2', batchId: 'b1_1', kind: 'image', model: 'm', prompt: 'a', status: 'running', refs: [], alternates: [] },
    { id: 't1_3', batchId: 'b1_1', kind: 'image', model: 'm', prompt: 'b', status: 'queued', refs: [], alternates: [] },
  ],
  batches: [{ id: 'b1_1', no: 4, total: 2, modelFails: {} }],
})

let mem: ReturnType<typeof memoryStorage>
beforeEach(() => {
  mem = memoryStorage({ [SNAPSHOT_KEY]: snapshot })
  useStorage(mem)
  resetAuth(false)
  ui.toast = null
})

describe('the page queue', () => {
  it('restores after a sign-in by hand, keeps the frame counter in step, and forgets at sign-out', async () => {
    installFakeBridge({ Generate: () => new Promise(() => {}) })
    // start-up found no session: nothing is restored or overwritten yet
    auth.ready = true
    await nextTick()
    taskQueue.saveQueue()
    expect(mem.dump()[SNAPSHOT_KEY]).toBe(snapshot)
    expect(queue.tasks).toHaveLength(0)

    auth.authed = true // signed in on the login view
    await nextTick()
    expect(ui.toast).toMatchObject({ message: '上次关闭时还有 2 张没完成，已经保留在生图页，点「继续」接着跑', kind: 'warn' })
    expect(queue.tasks.map((t) => t.status)).toEqual(['interrupted', 'queued'])
    expect(activeTaskCount.value).toBe(1)
    expect(taskQueue.batches.b1_1).toMatchObject({ paused: true, pauseKind: 'restored' })

    // a second sign-in in the same page life restores nothing more
    auth.authed = false
    expect(queue.tasks).toHaveLength(0)
    expect(mem.dump()[SNAPSHOT_KEY]).toBeUndefined()
    mem.setItem(SNAPSHOT_KEY, snapshot)
    ui.toast = null
    auth.authed = true
    await nextTick()
    expect(queue.tasks).toHaveLength(0)
    expect(ui.toast).toBeNull()

    // the shown balance drops when a task starts; the list is the frame's list
    auth.credits = 100
    taskQueue.enqueueBatch([{ kind: 'image', model: 'm', prompt: 'c', ratio: '1:1', resolution: '1K', cost: 8 }])
    expect(auth.credits).toBe(100) // the batch's tasks start in a task of their own, after the click's
    await new Promise((r) => setTimeout(r, 0))
    expect(auth.credits).toBe(92)
    expect(activeTaskCount.value).toBe(1)
    auth.authed = false // stops the ticker of the task left running
  })
})
