import { describe, expect, it } from 'vitest'
import { reactive, toRaw } from 'vue'
import {
  createQueue,
  CREDIT_PAUSE_REASON,
  RESTORED_PAUSE_REASON,
  SNAPSHOT_KEY,
  type ModelCaps,
  type QueueSettings,
  type Task,
  type TaskSpec,
} from './queue'
import { FakeBridge, FakeClock, MemoryStorage, flush } from './testing'

const caps = (over: Partial<ModelCaps> = {}): ModelCaps => ({
  ratios: ['1:1', '16:9', '9:16'],
  resolutions: ['1K', '2K'],
  durations: [],
  max_reference_images: 4,
  requires_reference: false,
  supports_transparent: false,
  ...over,
})

interface Setup {
  settings?: Partial<QueueSettings>
  credits?: number
  storage?: MemoryStorage
  models?: Record<string, ModelCaps>
  restore?: boolean
}

function setup(opts: Setup = {}) {
  const clock = new FakeClock()
  const bridge = new FakeBridge()
  const storage = opts.storage ?? new MemoryStorage()
  const settings: QueueSettings = { concurrency: 10, autoRetry: false, notifyOnDone: true, ...opts.settings }
  const account = { credits: opts.credits ?? 1000 }
  const toasts: Array<[string, string]> = []
  let refreshes = 0
  const models = opts.models ?? { A: caps(), B: caps(), C: caps() }
  const q = createQueue({
    call: bridge.call,
    clock,
    storage,
    settings,
    account,
    refreshBalance: () => {
      refreshes++
    },
    toast: (m, k) => toasts.push([m, k]),
    displayName: (k) => `名${k}`,
    modelCaps: (k) => models[k],
  })
  if (opts.restore !== false) q.restoreQueue()
  return { q, clock, bridge, storage, settings, account, toasts, refreshes: () => refreshes }
}

const oneTask = (over: Partial<TaskSpec> = {}): TaskSpec => ({
  kind: 'image',
  model: 'A',
  prompt: 'p',
  ratio: '1:1',
  resolution: '1K',
  ...over,
})

const specs = (n: number, over: Partial<TaskSpec> = {}) =>
  Array.from({ length: n }, (_, i) => oneTask({ prompt: `p${i + 1}`, ...over }))

const prompts = (b: FakeBridge) =>
  b.calls.filter((c) => c.method === 'Generate').map((c) => (c.args[0] as { prompt: string }).prompt)

const byPrompt = (tasks: Task[], p: string) => tasks.find((t) => t.prompt === p)!

describe('scheduling', () => {
  it('starts the oldest tasks up to the limit and the next when one settles', async () => {
    const { q, bridge } = setup({ settings: { concurrency: 3 } })
    const { tasks } = q.enqueueBatch(specs(10))
    expect(prompts(bridge)).toEqual(['p1', 'p2', 'p3'])
    expect(q.tasks[0]!.prompt).toBe('p10') // newest first
    expect(tasks.map((t) => t.no)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    bridge.settleFor('p2', { value: { savedPath: '/d/2.png' } })
    await flush()
    expect(prompts(bridge)).toEqual(['p1', 'p2', 'p3', 'p4'])
    expect(q.tasks.filter((t) => t.status === 'running')).toHaveLength(3)
  })

  it("sends the freed slot's next task before reading the balance again", async () => {
    const order: string[] = []
    const bridge = new FakeBridge()
    const q = createQueue({
      call: (method: string, ...args: unknown[]) => {
        if (method === 'Generate') order.push((args[0] as { prompt: string }).prompt)
        return bridge.call(method, ...args)
      },
      clock: new FakeClock(),
      storage: new MemoryStorage(),
      settings: { concurrency: 1, autoRetry: false, notifyOnDone: false },
      account: { credits: 1000 },
      refreshBalance: () => {
        order.push('balance')
      },
      toast: () => {},
      displayName: (k) => k,
      modelCaps: () => caps(),
    })
    q.restoreQueue()
    q.enqueueBatch(specs(3))
    bridge.settleFor('p1', { value: { savedPath: '/d/1.png' } })
    await flush()
    bridge.settleFor('p2', { error: '服务器错误' })
    await flush()
    expect(order).toEqual(['p1', 'p2', 'balance', 'p3', 'balance'])
  })

  it('shares the limit between batches and kinds, oldest batch first', () => {
    const { q, bridge } = setup({ settings: { concurrency: 4 } })
    q.enqueueBatch(specs(5, { prompt: 'x' }).map((s, i) => ({ ...s, prompt: `a${i + 1}` })))
    q.enqueueBatch(specs(5).map((s, i) => ({ ...s, kind: 'video' as const, prompt: `v${i + 1}` })))
    expect(prompts(bridge)).toEqual(['a1', 'a2', 'a3', 'a4'])

    const wide = setup({ settings: { concurrency: 10 } })
    wide.q.enqueueBatch(specs(5))
    wide.q.enqueueBatch(specs(5, { kind: 'video' }))
    expect(wide.bridge.count('Generate')).toBe(10)
  })

  it('applies a changed limit at the next pump and never stops running tasks', async () => {
    const { q, bridge, settings } = setup({ settings: { concurrency: 4 } })
    q.enqueueBatch(specs(8))
    settings.concurrency = 2
    bridge.settleFor('p1', { value: {} })
    await flush()
    expect(bridge.count('Generate')).toBe(4) // 3 still running, above the new limit
    expect(q.tasks.filter((t) => t.status === 'running')).toHaveLength(3)
    settings.concurrency = 6
    q.pumpQueue()
    expect(bridge.count('Generate')).toBe(7)
  })

  it('sends the request fields with their empty defaults', () => {
    const { q, bridge } = setup()
    q.enqueueBatch([oneTask({ refs: ['/r/a.png'], transparent: true, cost: 8 })])
    expect(bridge.calls[0]!.args[0]).toEqual({
      kind: 'image',
      model: 'A',
      prompt: 'p',
      ratio: '1:1',
      resolution: '1K',
      transparent: true,
      duration: '',
      refs: ['/r/a.png'],
      saveDir: '',
      group: '',
      label: '',
    })
  })
})

describe('balance and progress', () => {
  it('pre-charges at start and refunds a failure until the real balance arrives', async () => {
    const { q, bridge, account, refreshes } = setup({ credits: 100 })
    q.enqueueBatch([oneTask({ cost: 16 })])
    expect(account.credits).toBe(84)
    bridge.settle('Generate', { error: '上游超时' })
    await flush()
    expect(account.credits).toBe(100)
    expect(refreshes()).toBe(1)
    expect(q.tasks[0]).toMatchObject({ status: 'failed', error: '上游超时' })
  })

  it('keeps the charge of a success in the batch spending', async () => {
    const { q, bridge, account } = setup({ credits: 100 })
    const { batchId } = q.enqueueBatch([oneTask({ cost: 16 }), oneTask({ cost: 16 }), oneTask({ cost: null })])
    bridge.settle('Generate', { value: { savedPath: '/a.png', thumb: '/t', full: '/f' } })
    bridge.settle('Generate', { error: '' })
    bridge.settle('Generate', { value: {} })
    await flush()
    expect(account.credits).toBe(84)
    expect(q.batches[batchId]!.spent).toBe(16)
    expect(q.tasks.find((t) => t.status === 'failed')!.error).toBe('生成失败')
  })

  it('follows the simulated curve on one shared ticker that stops with the last task', async () => {
    const { q, bridge, clock } = setup()
    q.enqueueBatch([oneTask(), oneTask({ kind: 'video', prompt: 'v' })])
    await clock.advance(10_000)
    const img = q.tasks.find((t) => t.kind === 'image')!
    const vid = q.tasks.find((t) => t.kind === 'video')!
    expect(img.progress).toBeCloseTo(1 - Math.exp(-1.1), 6)
    expect(vid.progress).toBeCloseTo(1 - Math.exp((-2.2 * 10_000) / 300_000), 6)
    await clock.advance(60_000)
    expect(img.progress).toBe(0.9)
    expect(clock.pending()).toBe(1) // the ticker
    bridge.settle('Generate', { value: {} })
    bridge.settle('Generate', { value: {} })
    await clock.advance(1000)
    expect(clock.pending()).toBe(0)
    expect(img.progress).toBe(1)
  })
})

describe('credit pause', () => {
  it('pauses once, requeues and refunds every out-of-credit failure, and resumes on 继续', async () => {
    const { q, bridge, account, toasts, refreshes } = setup({ credits: 100, settings: { concurrency: 3 } })
    const { batchId } = q.enqueueBatch(specs(4, { cost: 10 }))
    expect(account.credits).toBe(70)
    bridge.settleFor('p1', { error: '余额不足，请充值' })
    await flush()
    expect(q.batches[batchId]).toMatchObject({ paused: true, pauseKind: 'credits', pauseReason: CREDIT_PAUSE_REASON })
    expect(toasts).toEqual([[CREDIT_PAUSE_REASON, 'warn']])
    expect(bridge.count('Generate')).toBe(3) // p4 stays waiting
    // a second failure of the same kind in the already paused batch
    bridge.settleFor('p2', { error: 'Insufficient credits' })
    await flush()
    expect(toasts).toHaveLength(1)
    expect(account.credits).toBe(90)
    expect(byPrompt(q.tasks, 'p2')).toMatchObject({ status: 'queued', progress: 0 })
    expect(refreshes()).toBe(0)
    // a success inside the paused batch gives no batch notice
    bridge.settleFor('p3', { value: { savedPath: '/3.png' } })
    await flush()
    expect(toasts).toHaveLength(1)
    expect(bridge.count('Generate')).toBe(3)

    q.resumeBatch(batchId)
    expect(prompts(bridge).slice(3).sort()).toEqual(['p1', 'p2', 'p4'])
    for (const p of ['p1', 'p2', 'p4']) bridge.settleFor(p, { value: { savedPath: `/${p}.png` } })
    await flush()
    expect(toasts.at(-1)).toEqual(['这一批 4 张全部完成', 'ok'])
  })

  it('clears the forced mark of a task sent back for lack of credits', async () => {
    const storage = new MemoryStorage()
    storage.setItem(
      SNAPSHOT_KEY,
      JSON.stringify({
        v: 1,
        tasks: [{ id: 't1', batchId: 'b1', kind: 'image', model: 'A', prompt: 'x', status: 'running', refs: [] }],
        batches: [{ id: 'b1', no: 3, total: 1, paused: false, modelFails: {} }],
      }),
    )
    const { q, bridge } = setup({ storage })
    const t = q.tasks[0]!
    q.forceRetry(t)
    bridge.settle('Generate', { error: '积分不足' })
    await flush()
    expect(t).toMatchObject({ status: 'queued', forced: false })
    q.pumpQueue()
    expect(bridge.count('Generate')).toBe(1)
  })
})

describe('automatic retry', () => {
  it.each([
    { autoRetry: true, errors: ['网关超时', '网关超时'], calls: 2, status: 'failed' },
    { autoRetry: true, errors: ['网关超时', null], calls: 2, status: 'done' },
    { autoRetry: false, errors: ['网关超时'], calls: 1, status: 'failed' },
    { autoRetry: true, errors: ['参考图「a.png」太大，请换一张'], calls: 1, status: 'failed' },
    { autoRetry: true, errors: ['upstream: Reference image too large'], calls: 1, status: 'failed' },
  ])('autoRetry $autoRetry with $errors makes $calls calls', async ({ autoRetry, errors, calls, status }) => {
    const { q, bridge, account } = setup({ settings: { autoRetry }, credits: 50 })
    const { batchId } = q.enqueueBatch([oneTask({ cost: 5 })])
    for (const e of errors) {
      bridge.settle('Generate', e === null ? { value: { savedPath: '/x.png' } } : { error: e })
      await flush()
    }
    expect(bridge.count('Generate')).toBe(calls)
    expect(q.tasks[0]!.status).toBe(status)
    expect(account.credits).toBe(status === 'done' ? 45 : 50)
    const referenceProblem = /参考图|reference/i.test(errors[0]!)
    expect(q.batches[batchId]!.modelFails.A ?? 0).toBe(status === 'failed' && !referenceProblem ? 1 : 0)
  })
})

describe('model fallback', () => {
  async function failRunning(q: ReturnType<typeof setup>['q'], bridge: FakeBridge, model: string, n: number) {
    for (let i = 0; i < n; i++) {
      const open = bridge.open.find((c) => (c.args[0] as { model: string }).model === model)
      if (!open) throw new Error(`no running task of ${model}`)
      bridge.open.splice(bridge.open.indexOf(open), 1)
      open.reject(new Error('上游繁忙'))
      await flush()
    }
    void q
  }

  it('moves the queued rest after three failures in a row, then on to the next alternate', async () => {
    const { q, bridge, toasts } = setup({ settings: { concurrency: 1 } })
    const { batchId } = q.enqueueBatch(specs(8, { alternates: ['B', 'C'] }))
    await failRunning(q, bridge, 'A', 3)
    expect(toasts).toContainEqual(['名A 连续失败，这一批剩下的 5 张改用 名B', 'warn'])
    expect(q.tasks.filter((t) => t.status === 'queued').every((t) => t.model === 'B')).toBe(true)
    expect(q.batches[batchId]!.modelFails.A).toBe(Infinity)
    await failRunning(q, bridge, 'B', 3)
    expect(toasts).toContainEqual(['名B 连续失败，这一批剩下的 2 张改用 名C', 'warn'])
    expect(q.tasks.filter((t) => t.status !== 'failed').map((t) => t.model)).toEqual(['C', 'C'])
  })

  it('needs three failures in a row: a success in between resets the count', async () => {
    const { q, bridge, toasts } = setup({ settings: { concurrency: 1 } })
    q.enqueueBatch(specs(6, { alternates: ['B'] }))
    await failRunning(q, bridge, 'A', 2)
    bridge.settle('Generate', { value: { savedPath: '/ok.png' } })
    await flush()
    await failRunning(q, bridge, 'A', 2)
    expect(toasts.filter(([m]) => m.includes('连续失败'))).toEqual([])
    expect(q.tasks.filter((t) => t.status === 'queued').every((t) => t.model === 'A')).toBe(true)
  })

  it.each([
    { why: 'ratio', task: { ratio: '21:9' }, B: { ratios: ['16:9'] }, C: { ratios: ['21:9'] } },
    { why: 'reference count', task: { refs: ['/a', '/b'] }, B: { max_reference_images: 1 }, C: {} },
    { why: 'required reference', task: { refs: [] }, B: { requires_reference: true }, C: {} },
    {
      why: 'duration',
      task: { kind: 'video' as const, duration: '10s', ratio: '16:9', resolution: '720p' },
      B: { durations: ['5s'], resolutions: ['720p'] },
      C: { durations: ['5s', '10s'], resolutions: ['720p'] },
    },
    { why: 'resolution', task: { resolution: '4K' }, B: { resolutions: ['1K'] }, C: { resolutions: ['4K'] } },
    { why: 'transparency', task: { transparent: true }, B: {}, C: { supports_transparent: true } },
    { why: 'a model no longer offered', task: {}, B: null, C: {} },
  ])('skips an alternate that cannot take the tasks: $why', async ({ task, B, C }) => {
    const models: Record<string, ModelCaps> = { A: caps(), C: caps(C) }
    if (B) models.B = caps(B)
    const { q, bridge, toasts } = setup({ settings: { concurrency: 1 }, models })
    q.enqueueBatch(specs(5, { ...task, alternates: ['B', 'C'] }))
    await failRunning(q, bridge, 'A', 3)
    expect(toasts).toContainEqual(['名A 连续失败，这一批剩下的 2 张改用 名C', 'warn'])
  })

  it('writes the ratio in the new model’s notation', async () => {
    const models = { A: caps({ ratios: ['16:9'] }), B: caps({ ratios: ['16x9', '9x16'] }) }
    const { q, bridge } = setup({ settings: { concurrency: 1 }, models })
    q.enqueueBatch(specs(4, { ratio: '16:9', alternates: ['B'] }))
    await failRunning(q, bridge, 'A', 3)
    const moved = q.tasks.find((t) => t.status !== 'failed')!
    expect(moved).toMatchObject({ model: 'B', ratio: '16x9' })
    expect((bridge.calls.at(-1)!.args[0] as { ratio: string }).ratio).toBe('16x9')
  })

  it('moves nothing without a capable alternate and tries again at the next failure', async () => {
    const models = { A: caps(), B: caps({ ratios: ['4:3'] }) }
    const { q, bridge, toasts } = setup({ settings: { concurrency: 1 }, models })
    const { batchId } = q.enqueueBatch(specs(6, { alternates: ['B'] }))
    await failRunning(q, bridge, 'A', 4)
    expect(toasts.some(([m]) => m.includes('连续失败'))).toBe(false)
    expect(q.batches[batchId]!.modelFails.A).toBe(4)
  })

  it('never revives a retired model, neither by a late success nor after a restart', async () => {
    const storage = new MemoryStorage()
    const { q, bridge, clock, toasts } = setup({ settings: { concurrency: 4 }, storage })
    const { batchId } = q.enqueueBatch(specs(12, { alternates: ['A', 'B', 'C'] }))
    await failRunning(q, bridge, 'A', 3)
    expect(toasts.some(([m]) => m.includes('改用 名B'))).toBe(true)
    // the A tasks that were already running finish with A; one succeeds
    bridge.settle('Generate', { value: { savedPath: '/late.png' } })
    await flush()
    expect(q.batches[batchId]!.modelFails.A).toBe(Infinity)
    await clock.advance(500) // snapshot written: Infinity becomes null

    const again = setup({ storage, settings: { concurrency: 1 } })
    const b = again.q.batches[batchId]!
    expect(b.modelFails.A).toBe(Infinity)
    again.q.resumeBatch(batchId)
    await failRunning(again.q, again.bridge, 'B', 3)
    expect(again.toasts.at(-1)![0]).toMatch(/^名B 连续失败，这一批剩下的 \d+ 张改用 名C$/)
  })
})

describe('re-download', () => {
  it('tries at 0, 5, 15 and 30 s, then leaves the task undownloaded', async () => {
    const { q, bridge, clock } = setup()
    q.enqueueBatch([oneTask({ kind: 'video', duration: '5s', transparent: true, group: 'g' })])
    const t0 = clock.now()
    const times: number[] = []
    bridge.answer = (m) => {
      if (m !== 'RedownloadResult') return null
      times.push(clock.now() - t0)
      throw new Error('下载失败')
    }
    bridge.settle('Generate', { value: { undownloaded: true, resultUrl: 'https://gw/r.mp4' } })
    await clock.advance(120_000)
    expect(times).toEqual([0, 5000, 15000, 30000])
    expect(q.tasks[0]).toMatchObject({ status: 'undownloaded', redownloading: false, resultUrl: 'https://gw/r.mp4' })
    expect(clock.pending()).toBe(0)
    const [url, req] = bridge.calls.find((c) => c.method === 'RedownloadResult')!.args as [string, object]
    expect(url).toBe('https://gw/r.mp4')
    expect(req).not.toHaveProperty('transparent')
    expect(req).toMatchObject({ kind: 'video', duration: '5s', group: 'g', label: '' })
  })

  it('starts a fresh series on 重下 in place of the waiting attempt, never two at once', async () => {
    const { q, bridge, clock } = setup()
    q.enqueueBatch([oneTask()])
    const t0 = clock.now()
    const times: number[] = []
    bridge.answer = (m) => {
      if (m !== 'RedownloadResult') return null
      times.push(clock.now() - t0)
      throw new Error('下载失败')
    }
    bridge.settle('Generate', { value: { undownloaded: true, resultUrl: 'u' } })
    await clock.advance(7000) // attempts at 0 and 5 s; the next waits for 15 s
    void q.redownloadTask(q.tasks[0]!, 0) // the card's 重下 at 7 s
    await clock.advance(60_000)
    expect(times).toEqual([0, 5000, 7000, 12000, 22000, 37000])
    expect(clock.pending()).toBe(0)
  })

  it('marks the task done when a later attempt succeeds, after the batch gave its notice', async () => {
    const { q, bridge, clock, toasts } = setup()
    q.enqueueBatch([oneTask(), oneTask()])
    let attempts = 0
    bridge.answer = (m) => {
      if (m !== 'RedownloadResult') return null
      if (++attempts < 2) throw new Error('下载失败')
      return { savedPath: '/d/r.png', thumb: '/localthumb?p=r', full: '/local?p=r' }
    }
    bridge.settle('Generate', { value: { undownloaded: true, resultUrl: 'https://gw/r.png' } })
    bridge.settle('Generate', { value: { savedPath: '/d/s.png' } })
    await flush()
    const notice = ['这一批完成 1 张，1 张已生成、正在自动下载到本机', 'warn']
    expect(toasts).toEqual([notice])
    await clock.advance(5000)
    expect(q.tasks.map((t) => t.status)).toEqual(['done', 'done'])
    expect(q.tasks.find((t) => t.resultUrl)).toMatchObject({ savedPath: '/d/r.png', full: '/local?p=r' })
    expect(toasts).toEqual([notice])
  })
})

describe('batch notices', () => {
  it.each([
    { outcomes: ['ok', 'ok', 'ok', 'fail'], text: '这一批完成 3 张，失败 1 张（失败已自动退回积分）', kind: 'warn' },
    { outcomes: ['ok', 'ok'], text: '这一批 2 张全部完成', kind: 'ok' },
    {
      outcomes: ['ok', 'fail', 'undl'],
      text: '这一批完成 1 张，失败 1 张（失败已自动退回积分），1 张已生成、正在自动下载到本机',
      kind: 'warn',
    },
    { outcomes: ['ok'], text: '生成完成', kind: 'ok' },
    { outcomes: ['fail'], text: null, kind: null },
  ])('$outcomes gives $text', async ({ outcomes, text, kind }) => {
    const { q, bridge, toasts } = setup()
    q.enqueueBatch(specs(outcomes.length))
    bridge.answer = () => new Promise(() => {}) // re-downloads stay pending
    for (const o of outcomes) {
      if (o === 'ok') bridge.settle('Generate', { value: { savedPath: '/x.png' } })
      if (o === 'fail') bridge.settle('Generate', { error: '失败了' })
      if (o === 'undl') bridge.settle('Generate', { value: { undownloaded: true, resultUrl: 'u' } })
      await flush()
    }
    expect(toasts).toEqual(text ? [[text, kind]] : [])
  })

  it('notifies once, and not at all when notices are off', async () => {
    const { q, bridge, toasts, settings } = setup()
    q.enqueueBatch(specs(2))
    bridge.settle('Generate', { error: '失败了' })
    bridge.settle('Generate', { value: {} })
    await flush()
    expect(toasts).toHaveLength(1)
    q.retryFailed()
    bridge.settle('Generate', { value: {} })
    await flush()
    expect(toasts).toHaveLength(1)

    settings.notifyOnDone = false
    q.enqueueBatch(specs(2))
    q.enqueueBatch(specs(1))
    bridge.settle('Generate', { value: {} })
    bridge.settle('Generate', { value: {} })
    bridge.settle('Generate', { value: {} })
    await flush()
    expect(toasts).toHaveLength(1)
  })
})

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

describe('forced retry', () => {
  it('starts an interrupted task in a paused batch exactly once, however often the queue pumps', async () => {
    const storage = new MemoryStorage()
    const first = setup({ storage, settings: { concurrency: 1 } })
    first.q.enqueueBatch(specs(3))
    await first.clock.advance(400)

    const { q, bridge } = setup({ storage, settings: { concurrency: 5 } })
    const t = q.tasks.find((x) => x.status === 'interrupted')!
    q.forceRetry(q.tasks.find((x) => x.status === 'queued')!) // only interrupted tasks can be forced
    expect(bridge.count('Generate')).toBe(0)
    q.forceRetry(t)
    expect(t.status).toBe('running')
    for (let i = 0; i < 3; i++) q.pumpQueue()
    q.enqueueBatch([oneTask({ prompt: 'other' })])
    expect(prompts(bridge)).toEqual(['p1', 'other'])
    bridge.settleFor('p1', { value: {} })
    await flush()
    expect(t.status).toBe('done')
    expect(bridge.count('Generate')).toBe(2)
  })
})

describe('list operations', () => {
  it('retries failed tasks of both kinds and clears only finished ones', async () => {
    const { q, bridge } = setup()
    q.enqueueBatch([oneTask({ prompt: 'i' })])
    q.enqueueBatch([oneTask({ prompt: 'v', kind: 'video' })])
    q.enqueueBatch([oneTask({ prompt: 'ok' })])
    bridge.settleFor('i', { error: 'x' })
    bridge.settleFor('v', { error: 'y' })
    bridge.settleFor('ok', { value: {} })
    await flush()
    q.clearFinished()
    expect(q.tasks.map((t) => t.prompt)).toEqual(['v', 'i'])
    q.retryFailed()
    expect(q.tasks.map((t) => [t.status, t.error])).toEqual([
      ['running', null],
      ['running', null],
    ])
    expect(bridge.count('Generate')).toBe(5)
    q.removeTask(q.tasks[0]!)
    expect(q.tasks.map((t) => t.prompt)).toEqual(['i'])
    expect(q.batchStats(q.tasks[0]!.batchId)).toEqual({
      total: 1,
      done: 0,
      failed: 0,
      undownloaded: 0,
      interrupted: 0,
      active: 1,
    })
  })
})
