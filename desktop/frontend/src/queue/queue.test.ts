import { describe, expect, it } from 'vitest'
import { createQueue, CREDIT_PAUSE_REASON, SNAPSHOT_KEY } from './queue'
import { FakeBridge, FakeClock, MemoryStorage, byPrompt, caps, flush, oneTask, prompts, setup, specs } from './testing'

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
