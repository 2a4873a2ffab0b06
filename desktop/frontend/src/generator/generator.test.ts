import { describe, expect, it } from 'vitest'
import type { ModelEntry } from '../catalog'
import type { LibItem } from '../library'
import type { Batch, Task } from '../queue/queue'
import {
  applyDraft,
  bandBatches,
  blockingReason,
  buildSpecs,
  buttonLabel,
  capsOf,
  emptyParams,
  estimate,
  fitToModel,
  galleryItems,
  libraryItems,
  olderBatchText,
  parseCopies,
  remainingText,
  uniquePaths,
  type Params,
} from './generator'

const model = (key: string, over: Partial<ModelEntry> = {}): ModelEntry => ({
  key,
  id: key,
  label: key,
  aliased: false,
  type: 'image',
  ratios: ['1:1', '16:9'],
  resolutions: ['1K', '2K'],
  durations: [],
  image_to_image: true,
  max_reference_images: 4,
  supports_transparent: false,
  requires_reference: false,
  prices: { '1K': 8, '2K': 16 },
  duration_prices: {},
  weight: 0,
  added: true,
  ...over,
})

const params = (over: Partial<Params> = {}): Params => ({ ...emptyParams(), chosen: ['a'], prompt: '猫', ratios: ['1:1'], resolution: '1K', ...over })

describe('drafts and fitting', () => {
  const video = [
    model('v2k', { type: 'video', ratios: ['16x9', '9x16'], resolutions: ['2K'], durations: ['5s', '10s'] }),
  ]

  it('a 2K-only video model turns a draft resolution of 720p into 2K', () => {
    const p = applyDraft(emptyParams(), { chosen: ['gone', 'v2k'], resolution: '720p', ratios: ['9:16'], duration: '8s' }, video)
    expect(p.chosen).toEqual(['v2k'])
    const fit = fitToModel(p, capsOf(video, p.chosen), 'video')
    expect(fit).toMatchObject({ resolution: '2K', ratios: ['9:16'], duration: '5s' })
  })

  it.each([
    [{ copies: 250 }, 100],
    [{ copies: 2.6 }, 3],
    [{ copies: 0 }, 1],
    [{ copies: '7' }, 1],
  ])('draft copies %j become %i', (draft, copies) => {
    expect(applyDraft(emptyParams(), draft, []).copies).toBe(copies)
  })

  it('keeps the first six references and only a transparent background', () => {
    const refs = Array.from({ length: 8 }, (_, i) => `/r/${i}.png`)
    const p = applyDraft(emptyParams(), { refs, background: 'blue', prompt: 5 }, [])
    expect(p.refs).toHaveLength(6)
    expect(p.background).toBe('')
    expect(p.prompt).toBe('')
  })

  it('fitting drops what the model cannot take', () => {
    const m = [model('a', { ratios: ['4:3'], max_reference_images: 1 })]
    const fit = fitToModel(params({ ratios: ['16:9'], background: 'transparent', refs: ['/1', '/2'], resolution: '4K' }), capsOf(m, ['a']), 'image')
    expect(fit).toMatchObject({ ratios: ['4:3'], background: '', refs: ['/1'], resolution: '1K' })
  })
})

describe('count, estimate and button', () => {
  it.each([
    ['250', 3, 100],
    ['0', 3, 3],
    ['abc', 3, 3],
    [' 12 ', 3, 12],
    ['', 3, 3],
    ['4.4', 3, 4],
  ])('typed %j with count %i gives %i', (text, current, out) => {
    expect(parseCopies(text, current)).toBe(out)
  })

  const prices = { a: { prices: { '1K': 16 }, duration_prices: {} } }
  const caps = capsOf([model('a')], ['a'])

  it.each([
    { p: params({ chosen: [] }), credits: 100, label: '请选择模型' },
    { p: params({ prompt: '   ' }), credits: 100, label: '请输入提示词' },
    { p: params({ copies: 4 }), credits: 50, label: '积分不足' },
    { p: params({ copies: 3 }), credits: 100, label: '生成 3 张 · 48 积分' },
    { p: params(), credits: 100, label: '生成 · 16 积分' },
    { p: params({ copies: 3, resolution: '2K' }), credits: 0, label: '生成 3 张' }, // unpriced
  ])('$label', ({ p, credits, label }) => {
    const est = estimate(p, 'image', prices, credits)
    expect(buttonLabel(est, blockingReason(p, caps, est))).toBe(label)
  })

  it('asks for a first-frame reference when the model needs one', () => {
    const m = [model('a', { requires_reference: true })]
    const p = params()
    const est = estimate(p, 'image', prices, 100)
    expect(blockingReason(p, capsOf(m, ['a']), est)).toBe('该模型必须提供首帧参考图')
    expect(blockingReason({ ...p, refs: ['/f.png'] }, capsOf(m, ['a']), est)).toBe('')
  })

  it('adds the duration price only in the video view', () => {
    const vp = { v: { prices: { '720p': 25 }, duration_prices: { '5s': 0, '10s': 45 } } }
    const p = params({ chosen: ['v'], resolution: '720p', duration: '10s', copies: 2 })
    expect(estimate(p, 'video', vp, 0).total).toBe(140)
    expect(estimate(p, 'image', vp, 0).total).toBe(50)
  })
})

describe('submission', () => {
  it('sends the model’s ratio notation and alternates that offer the resolution', () => {
    const models = [
      model('v', { type: 'video', ratios: ['16x9', '9x16'], resolutions: ['720p'] }),
      model('w', { type: 'video', resolutions: ['1080p'] }),
      model('x', { type: 'video', resolutions: ['720p', '1080p'] }),
    ]
    const specs = buildSpecs(params({ chosen: ['v'], ratios: ['16:9'], resolution: '720p', duration: '5s', copies: 3, prompt: ' 海 ' }), 'video', models, 25)
    expect(specs).toHaveLength(3)
    expect(specs[0]).toMatchObject({ kind: 'video', model: 'v', prompt: '海', ratio: '16x9', duration: '5s', cost: 25, alternates: ['x'] })
    expect(specs[0]!.refs).not.toBe(specs[1]!.refs)
  })

  it('asks transparency of the alternates only for a transparent image', () => {
    const models = [model('a', { supports_transparent: true }), model('b'), model('c', { supports_transparent: true })]
    const p = params({ background: 'transparent' })
    expect(buildSpecs(p, 'image', models, undefined)[0]).toMatchObject({ transparent: true, alternates: ['c'], cost: null, duration: null })
    expect(buildSpecs(p, 'video', models, undefined)[0]).toMatchObject({ transparent: false, alternates: ['b', 'c'] })
  })
})

describe('gallery content', () => {
  const row = (id: string, over: Partial<LibItem> = {}): LibItem => ({
    id, kind: 'image', model: 'a', prompt: id, ratio: '1:1', resolution: '1K', duration: '', group: '', label: '',
    hidden: false, status: 'done', ts: 1, savedPath: `/d/${id}.png`, thumb: `/t/${id}`, full: `/f/${id}`, ...over,
  })
  const task = (id: string, over: Partial<Task> = {}) => ({ id, kind: 'image', status: 'done', savedPath: '', batchId: 'b', ...over }) as Task

  it('lists tasks first, one card per file, hidden rows only when asked', () => {
    const rows = libraryItems([row('r1'), row('r2', { hidden: true }), row('r3'), row('v1', { kind: 'video' })], 'image')
    const tasks = [task('t1', { savedPath: '/d/r3.png' }), task('t2', { status: 'running' }), task('tv', { kind: 'video' })]
    expect(galleryItems(tasks, rows, 'image', false).map((i) => i.id)).toEqual(['t1', 't2', 'r1'])
    expect(galleryItems(tasks, rows, 'image', true).map((i) => i.id)).toEqual(['t1', 't2', 'r1', 'r2'])
    expect(rows[0]).toMatchObject({ status: 'done', progress: 1, source: 'library' })
    expect(libraryItems([row('d', { status: 'deleted' })], 'image')[0]!.status).toBe('deleted')
  })

  it('sends each selected file once', () => {
    const items = libraryItems([row('a'), row('b'), row('a2', { savedPath: '/d/a.png' })], 'image')
    expect(uniquePaths(items)).toEqual(['/d/a.png', '/d/b.png'])
  })
})

describe('batch band', () => {
  const batch = (over: Partial<Batch>): Batch => ({
    id: 'b', no: 7, total: 10, createdAt: 0, startedAt: 0, kind: 'image', paused: false, pauseReason: '', pauseKind: '',
    modelFails: {}, spent: 0, notified: false, ...over,
  })
  const stats = { total: 10, done: 4, failed: 1, undownloaded: 2, interrupted: 1, active: 2 }

  it.each([
    [10_000, '预计还要 5 秒'],
    [200_000, '预计还要 1 分 40 秒'],
  ])('remaining time after %i ms', (now, text) => {
    expect(remainingText(batch({}), stats, now)).toBe(text)
  })

  it('has no estimate before two are done, when paused or when nothing is left', () => {
    expect(remainingText(batch({}), { ...stats, done: 1 }, 9000)).toBe('')
    expect(remainingText(batch({ paused: true }), stats, 9000)).toBe('')
    expect(remainingText(batch({}), { ...stats, active: 0 }, 9000)).toBe('')
  })

  it('describes an older batch', () => {
    expect(olderBatchText(batch({}), stats)).toBe('#0007 · 4 / 10 完成，1 失败（已退积分），2 张下载中，1 张上次中断')
    expect(olderBatchText(batch({ paused: true, pauseReason: '积分不足' }), stats)).toBe('#0007 · 积分不足')
  })

  it('shows batches of more than one task of this kind that still have tasks, newest first', () => {
    const batches = {
      a: batch({ id: 'a', createdAt: 1 }),
      b: batch({ id: 'b', createdAt: 2, total: 1 }),
      c: batch({ id: 'c', createdAt: 3 }),
      d: batch({ id: 'd', createdAt: 4, kind: 'video' }),
      e: batch({ id: 'e', createdAt: 5 }),
    }
    const tasks = ['a', 'b', 'c', 'd'].map((id) => ({ batchId: id }) as Task)
    expect(bandBatches(tasks, batches, 'image').map((b) => b.id)).toEqual(['c', 'a'])
  })
})
