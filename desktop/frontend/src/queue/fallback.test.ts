import { describe, expect, it } from 'vitest'
import type { ModelCaps } from './queue'
import { FakeBridge, MemoryStorage, caps, flush, setup, specs } from './testing'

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
