import { describe, expect, it } from 'vitest'
import { reactive, toRaw } from 'vue'
import { createQueue, type Task } from './queue'
import { parseSnapshot, RESTORED_PAUSE_REASON, SNAPSHOT_KEY } from './snapshot'
import { FakeBridge, FakeClock, MemoryStorage, caps, oneTask, prompts, setup, specs } from './testing'

describe('snapshot', () => {
  it('writes nothing before the restore, then at most once per 400 ms and never for progress', async () => {
    const storage = new MemoryStorage()
    storage.setItem(SNAPSHOT_KEY, 'old')
    storage.writes = 0
    const { q, clock, bridge } = setup({ storage, restore: false })
    q.enqueueBatch(specs(3))
    await clock.advance(2000)
    expect(storage.getItem(SNAPSHOT_KEY)).toBe('old')
    expect(storage.writes).toBe(0)

    q.restoreQueue() // 'old' does not parse: removed
    await clock.advance(399)
    expect(storage.writes).toBe(0)
    await clock.advance(1)
    expect(storage.writes).toBe(1)
    await clock.advance(5000) // progress ticks only
    expect(storage.writes).toBe(1)
    bridge.settle('Generate', { value: {} })
    await clock.advance(100)
    bridge.settle('Generate', { value: {} })
    await clock.advance(300)
    expect(storage.writes).toBe(2)
    const snap = JSON.parse(storage.getItem(SNAPSHOT_KEY)!)
    expect(snap.v).toBe(1)
    expect(snap.tasks.map((t: Task) => t.status).sort()).toEqual(['done', 'done', 'running'])
    expect(snap.batches).toHaveLength(1)
  })

  it('each write is the whole list as it is then, with fields changed in place or from outside', async () => {
    // the page's setup: observable records, written from the plain ones behind them
    const clock = new FakeClock()
    const bridge = new FakeBridge()
    const storage = new MemoryStorage()
    const q = createQueue({
      call: bridge.call,
      clock,
      storage,
      settings: { concurrency: 2, autoRetry: false, notifyOnDone: false },
      account: { credits: 100 },
      refreshBalance: () => {},
      toast: () => {},
      displayName: (k) => k,
      modelCaps: () => caps(),
      wrap: <T extends object>(v: T) => reactive(v) as T,
      unwrap: (v) => toRaw(v),
    })
    const written: string[] = []
    const expected: string[] = []
    const write = storage.setItem.bind(storage)
    storage.setItem = (k, v) => {
      const tasks = toRaw(q.tasks)
      const live = new Set(tasks.map((t) => t.batchId))
      const batches = Object.values(toRaw(q.batches)).filter((b) => live.has(b.id))
      expected.push(JSON.stringify({ v: 1, at: clock.now(), tasks, batches }))
      written.push(v)
      write(k, v)
    }
    q.restoreQueue()
    q.enqueueBatch(specs(4, { refs: ['/a.png'] }))
    q.enqueueBatch(specs(1, { prompt: 'other' }))
    await clock.advance(1000)
    const [other, p4, p3] = q.tasks
    p4!.refs.push('/b.png') // a waiting task's list, changed in place
    p3!.label = '改' // a field the queue itself never sets after creation
    bridge.settle('Generate', { value: { savedPath: '/out/1.png' } })
    await clock.advance(1000)
    q.removeTask(other!)
    await clock.advance(1000)
    expect(written).toHaveLength(3)
    expect(written).toEqual(expected)
    expect(JSON.parse(written[2]!).tasks[0]).toMatchObject({ refs: ['/a.png', '/b.png'] })
    expect(JSON.parse(written[2]!).tasks[1]).toMatchObject({ label: '改' })
  })

  it('brings unfinished tasks back as interrupted in a paused batch', async () => {
    const storage = new MemoryStorage()
    const first = setup({ storage, settings: { concurrency: 2 } })
    first.q.enqueueBatch(specs(7, { cost: 4 }))
    first.q.enqueueBatch(specs(1, { prompt: 'single' }))
    first.bridge.settle('Generate', { value: {} }) // the single one is still queued behind
    await first.clock.advance(1000)

    const next = setup({ storage, settings: { concurrency: 2 } })
    // p1 is done, p2 and p3 were running, p4..p7 and "single" wait
    expect(next.q.restoreQueue()).toBe(0) // only once per page life
    const statuses = next.q.tasks.map((t) => t.status)
    expect(statuses.filter((s) => s === 'interrupted')).toHaveLength(2)
    expect(statuses.filter((s) => s === 'queued')).toHaveLength(5)
    expect(next.q.tasks.find((t) => t.status === 'interrupted')!.progress).toBe(0)
    for (const b of Object.values(next.q.batches)) {
      expect(b).toMatchObject({ paused: true, pauseKind: 'restored', pauseReason: RESTORED_PAUSE_REASON })
    }
    expect(next.toasts).toEqual([])
    expect(next.bridge.count('Generate')).toBe(0)

    const big = next.q.tasks.find((t) => t.prompt === 'p3')!.batchId
    next.q.resumeBatch(big)
    expect(prompts(next.bridge)).toEqual(['p4', 'p5'])
    // the next batch gets a number after the stored ones
    expect(next.q.batches[next.q.enqueueBatch([oneTask()]).batchId]!.no).toBe(3)
  })

  it('counts what is left to run and creates missing batch records', () => {
    const storage = new MemoryStorage()
    const task = (id: string, status: string) => ({ id, batchId: 'gone', kind: 'video', model: 'A', prompt: id, status })
    storage.setItem(
      SNAPSHOT_KEY,
      JSON.stringify({
        v: 1,
        tasks: [task('a', 'running'), task('b', 'queued'), task('c', 'done'), task('d', 'undownloaded'), { status: 'queued' }],
        batches: [],
      }),
    )
    const { q } = setup({ storage, restore: false })
    expect(q.restoreQueue()).toBe(2)
    expect(q.tasks).toHaveLength(4)
    expect(q.batches.gone).toMatchObject({ no: 0, total: 0, kind: 'video', paused: true, pauseKind: 'restored' })
  })

  it.each([
    { stored: '{not json', left: null, n: 0 },
    { stored: JSON.stringify({ v: 2, tasks: [{ id: 'a', status: 'queued' }] }), left: 'same', n: 0 },
    { stored: JSON.stringify({ v: 1, tasks: [] }), left: 'same', n: 0 },
  ])('restore of $stored yields $n', ({ stored, left, n }) => {
    const storage = new MemoryStorage()
    storage.setItem(SNAPSHOT_KEY, stored)
    const { q } = setup({ storage, restore: false })
    expect(q.restoreQueue()).toBe(n)
    expect(storage.getItem(SNAPSHOT_KEY)).toBe(left === 'same' ? stored : null)
  })

  it('skips a snapshot over 4 MiB and ignores storage errors', async () => {
    const storage = new MemoryStorage()
    const { q, clock } = setup({ storage })
    q.enqueueBatch([oneTask({ prompt: 'small' })])
    await clock.advance(400)
    const before = storage.getItem(SNAPSHOT_KEY)
    q.enqueueBatch([oneTask({ prompt: 'x'.repeat(4 * 1024 * 1024) })])
    await clock.advance(400)
    expect(storage.getItem(SNAPSHOT_KEY)).toBe(before)
    storage.failWrites = true
    q.enqueueBatch([oneTask()])
    await expect(clock.advance(400)).resolves.toBeUndefined()
  })

  it('forgets everything at sign-out and ignores answers that arrive later', async () => {
    const storage = new MemoryStorage()
    const { q, bridge, clock, account, toasts } = setup({ storage, credits: 100 })
    q.enqueueBatch([oneTask({ cost: 10 }), oneTask({ cost: 10 })])
    bridge.settle('Generate', { value: { undownloaded: true, resultUrl: 'u' } })
    await clock.advance(400)
    q.reset()
    account.credits = 0
    expect(q.tasks).toEqual([])
    expect(storage.getItem(SNAPSHOT_KEY)).toBeNull()
    bridge.open.forEach((c) => c.reject(new Error('积分不足')))
    bridge.open = []
    await clock.advance(60_000)
    expect(account.credits).toBe(0)
    expect(toasts).toEqual([])
    expect(bridge.count('Generate')).toBe(2)
    expect(clock.pending()).toBe(0)
    expect(storage.getItem(SNAPSHOT_KEY)).toBeNull()
  })
})

describe('reading a stored snapshot', () => {
  it.each([
    ['not JSON', '{"v":1,', 'unreadable'],
    ['another version', '{"v":2,"tasks":[{"id":"t_1","status":"queued"}]}', null],
    ['tasks not a list', '{"v":1,"tasks":{"id":"t_1"}}', null],
    ['no task with an id and a status', '{"v":1,"tasks":[null,7,{"status":"queued"},{"id":"t_1"}]}', null],
    ['a bare value', '42', null],
  ])('%s brings nothing back', (_name, raw, want) => {
    expect(parseSnapshot(raw)).toBe(want)
  })

  it('keeps the well-formed tasks and batches of a partly damaged snapshot', () => {
    const raw = JSON.stringify({
      v: 1,
      tasks: [{ id: 't_3', status: 'running', batchId: 'b_1', refs: 'x' }, 'junk', { id: 't_4', status: 'done', batchId: 'b_1' }],
      batches: [{ id: 'b_1', no: 2, modelFails: { A: null, B: '2' } }, { no: 3 }, null],
    })
    const snap = parseSnapshot(raw)
    if (!snap || snap === 'unreadable') throw new Error('expected a snapshot')
    expect(snap.tasks.map((t) => [t.id, t.status, t.refs])).toEqual([
      ['t_3', 'interrupted', []],
      ['t_4', 'done', []],
    ])
    expect(snap.batches.map((b) => [b.id, b.modelFails])).toEqual([['b_1', { A: Infinity, B: 2 }]])
    expect([...snap.waiting.keys()]).toEqual(['b_1'])
  })
})
