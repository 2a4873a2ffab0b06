import { beforeEach, describe, expect, it } from 'vitest'
import {
  buildModelList, buildPriceMap, dropModelCache, loadModels, loadPriceMap, minPrice, modelBadges,
  modelDisplayName, modelLabels, ratioForModel, sharedCaps, submissionCost, unitPrice, type ModelEntry,
} from './catalog'
import { installFakeBridge } from './testing/fakeBridge'

const data = (...items: object[]) => ({ data: items })
const img = (o: object) => ({ type: 'image', ...o })
const vid = (o: object) => ({ type: 'video', ...o })

describe('buildModelList: merging backends into public models', () => {
  it('folds backends sharing an alias into one entry priced by the heaviest backend', () => {
    const list = buildModelList(
      data(
        img({ id: 'runway-nano-banana-2', alias: 'nano-banana-2', weight: 7, resolutions: ['1K', '2K', '4K'], prices: { '1K': 9, '2K': 18, '4K': 36 } }),
        img({ id: 'adobe-nano-banana-2', alias: 'nano-banana-2', weight: 9, resolutions: ['1K', '2K', '4K'], prices: { '1K': 8, '2K': 16, '4K': 32 } }),
      ),
      data(),
      'image',
    )
    expect(list).toHaveLength(1)
    expect(list[0]).toMatchObject({
      key: 'nano-banana-2', id: 'nano-banana-2', label: 'nano-banana-2', aliased: true, added: true, weight: 9,
      resolutions: ['1K', '2K', '4K'], prices: { '1K': 8, '2K': 16, '4K': 32 },
    })
  })

  it('puts a record whose id is another record\'s alias into that group', () => {
    const list = buildModelList(
      data(
        img({ id: 'adobe-gpt-image-2', alias: 'gpt-image-2', weight: 112, prices: { '1K': 8 } }),
        img({ id: 'gpt-image-2', weight: 111, prices: { '1K': 10, '2K': 20 } }),
      ),
      data(),
      'image',
    )
    expect(list.map((e) => e.key)).toEqual(['gpt-image-2'])
    expect(list[0]!.prices).toEqual({ '1K': 8, '2K': 20 })
  })

  it.each([
    ['only priced resolutions are offered', 'image', { resolutions: ['1K', '2K', '4K'], prices: { '1K': 1, '2K': 2 } }, ['1K', '2K']],
    ['a priced resolution missing from the list is appended', 'image', { resolutions: ['1K'], prices: { '1K': 1, '4K': 4 } }, ['1K', '4K']],
    ['without prices the whole list stays', 'image', { resolutions: ['1K', '2K'] }, ['1K', '2K']],
    ['video keeps 720p and 1080p', 'video', { resolutions: ['480p', '720p', '1080p'] }, ['720p', '1080p']],
    ['video with only 2K keeps 2K', 'video', { resolutions: ['2K'] }, ['2K']],
  ])('resolutions: %s', (_, kind, rec, want) => {
    const [e] = buildModelList(data({ id: 'm', type: kind, ...rec }), data(), kind as 'image' | 'video')
    expect(e!.resolutions).toEqual(want)
  })

  it.each([
    ['x notation reads as common ratios', ['16x9', '9x16'], ['16x9', '9x16']],
    ['uncommon ratios are dropped when common ones exist', ['21:9', '16:9', '1:1'], ['16:9', '1:1']],
    ['only uncommon ratios are all kept', ['21:9'], ['21:9']],
  ])('video ratios: %s', (_, ratios, want) => {
    const [e] = buildModelList(data(vid({ id: 'v', ratios })), data(), 'video')
    expect(e!.ratios).toEqual(want)
  })

  it('ignores disabled records, other kinds and records without an id', () => {
    const list = buildModelList(
      data(
        img({ id: 'a', alias: 'grp', enabled: false, weight: 99, prices: { '1K': 1 }, supports_transparent: true }),
        img({ id: 'b', alias: 'grp', weight: 1, prices: { '1K': 5 } }),
        vid({ id: 'v1' }),
        img({ alias: 'noid' }),
      ),
      data(),
      'image',
    )
    expect(list.map((e) => e.key)).toEqual(['grp'])
    expect(list[0]).toMatchObject({ prices: { '1K': 5 }, supports_transparent: false, weight: 1 })
  })

  it('fills gaps from the catalogue and appends catalogue-only entries of the kind', () => {
    const list = buildModelList(
      data(img({ id: 'm1', name: 'Model One', prices: { '1K': 3 } })),
      data(
        { id: 'm1', label: '模型一', ratios: ['1:1'], resolutions: ['1K', '2K'], durations: [], image_to_image: true, max_reference_images: 3, requires_reference: true },
        { key: 'cat-only', label: '只在目录', type: 'image', resolutions: ['2K'] },
        { key: 'untyped', label: '无类型' },
        { key: 'vid-only', type: 'video' },
        { label: 'no key' },
      ),
      'image',
    )
    expect(list.map((e) => [e.key, e.added])).toEqual([['m1', true], ['cat-only', false], ['untyped', false]])
    expect(list[0]).toMatchObject({
      label: '模型一', aliased: false, ratios: ['1:1'], resolutions: ['1K'], image_to_image: true,
      max_reference_images: 3, requires_reference: true,
    })
    expect(list[1]).toMatchObject({ label: '只在目录', resolutions: ['2K'], prices: {}, duration_prices: {} })
  })

  it('sorts added first, then heavier, then cheaper, unpriced last, ties in order', () => {
    const list = buildModelList(
      data(
        img({ id: 'unpriced', weight: 5 }),
        img({ id: 'dear', weight: 5, prices: { '1K': 30 } }),
        img({ id: 'cheap', weight: 5, prices: { '2K': 4, '1K': 12 } }),
        img({ id: 'heavy', weight: 8, prices: { '1K': 50 } }),
        img({ id: 'tie-a', weight: 1 }),
        img({ id: 'tie-b', weight: 1 }),
      ),
      data({ key: 'catalogue', weight: 100 }),
      'image',
    )
    expect(list.map((e) => e.key)).toEqual(['heavy', 'cheap', 'dear', 'unpriced', 'tie-a', 'tie-b', 'catalogue'])
  })

  it('survives answers without a list or with junk in it', () => {
    expect(buildModelList(null, undefined, 'image')).toEqual([])
    expect(buildModelList({ data: 'x' }, { data: [1, null, 'a'] }, 'video')).toEqual([])
    const [e] = buildModelList(data(img({ id: 'm', weight: 'heavy', ratios: 'all', prices: { '1K': '8', '2K': 16 } })), data(), 'image')
    expect(e).toMatchObject({ weight: 0, ratios: [], prices: { '2K': 16 }, resolutions: ['2K'] })
  })
})

describe('names and badges', () => {
  it.each([
    ['adobe-gpt-image-2', 'gpt-image-2'],
    ['firefly-video', 'firefly-video'],
    ['runway-pro', 'runway-pro'],
    ['nano-banana-2（备用线路）', 'nano-banana-2'],
    ['Seedream 4 (Adobe)  (fast)', 'Seedream 4 (fast)'],
    ['OPENAI_gpt-image-1', 'gpt-image-1'],
    ['grok-', 'grok-'],
  ])('modelDisplayName(%j) = %j', (key, want) => expect(modelDisplayName(key)).toBe(want))

  it('labels keep the provider prefix where two would read the same', () => {
    const e = (key: string, label = '', aliased = false) => ({ key, label, aliased })
    expect(
      modelLabels([e('adobe-flux'), e('runway-flux'), e('adobe-seedream'), e('x', 'adobe-kept', true), e('k', 'gpt （兜底）')]),
    ).toEqual(['adobe-flux', 'runway-flux', 'seedream', 'adobe-kept', 'gpt'])
  })

  it.each([
    [{ resolutions: ['1K', '2K', '4K'], max_reference_images: 6, image_to_image: true }, '最高 4K · 参考图 ×6'],
    [{ resolutions: ['1K'], max_reference_images: 0, image_to_image: true }, '最高 1K · 图生图'],
    [{ resolutions: ['720p', '1080p'], max_reference_images: 0, image_to_image: false }, '最高 720p'],
    [{ resolutions: [], max_reference_images: 0, image_to_image: false }, ''],
  ])('modelBadges %#', (entry, want) => expect(modelBadges(entry)).toBe(want))
})

describe('prices', () => {
  const video = buildModelList(
    data(vid({ id: 'v', resolutions: ['720p', '1080p'], prices: { '720p': 25 }, duration_prices: { '5s': 0, '10s': 45 } }),
      vid({ id: 'shared', prices: { '720p': 99 } })),
    data(), 'video')
  const image = buildModelList(data(img({ id: 'shared', prices: { '1K': 7 } }), img({ id: 'free' })), data(), 'image')
  const map = buildPriceMap(image, video)

  it.each([
    ['v', '720p', '5s', 25],
    ['v', '720p', '10s', 70],
    ['v', '720p', '30s', 25],
    ['v', '720p', undefined, 25],
    ['v', '1080p', '5s', undefined],
    ['shared', '1K', undefined, 7],
    ['shared', '720p', undefined, undefined],
    ['free', '1K', undefined, undefined],
    ['missing', '1K', undefined, undefined],
  ])('unitPrice(%s, %s, %s) = %s', (key, res, dur, want) => expect(unitPrice(map, key, res, dur)).toBe(want))

  it('counts an unpriced submission as 0 and unpriced', () => {
    expect(submissionCost(undefined, 5)).toEqual({ total: 0, priced: false })
    expect(submissionCost(2.5, 4)).toEqual({ total: 10, priced: true })
  })

  it.each([
    [{ a: 3, b: 1.5, c: 9 }, 1.5],
    [{}, undefined],
    [{ a: NaN, b: 'x', c: Infinity }, undefined],
    [null, undefined],
  ])('minPrice %#', (prices, want) => expect(minPrice(prices as Record<string, unknown>)).toBe(want))
})

describe('fitting choices to models', () => {
  const entry = (o: Partial<ModelEntry>): ModelEntry => ({
    key: 'k', id: 'k', label: 'k', aliased: false, type: 'image', ratios: [], resolutions: [], durations: [],
    image_to_image: false, max_reference_images: 0, supports_transparent: false, requires_reference: false,
    prices: {}, duration_prices: {}, weight: 0, added: true, ...o,
  })

  it('intersects capabilities across entries', () => {
    const a = entry({ ratios: ['16x9', '1:1', '4:3'], resolutions: ['1K', '2K'], durations: ['5s', '10s'], max_reference_images: 6, supports_transparent: true })
    const b = entry({ ratios: ['1:1', '16:9'], resolutions: ['2K', '4K'], durations: ['10s'], max_reference_images: 2, requires_reference: true, supports_transparent: false })
    expect(sharedCaps([a, b])).toEqual({
      ratios: ['16:9', '1:1'], resolutions: ['2K'], durations: ['10s'], maxRefs: 2, needsRef: true, transparent: false,
    })
    expect(sharedCaps([])).toEqual({ ratios: [], resolutions: [], durations: [], maxRefs: 0, needsRef: false, transparent: false })
    expect(sharedCaps([a]).resolutions).toEqual(['1K', '2K'])
  })

  it.each([
    [['16x9', '9x16'], '16:9', '16x9'],
    [['16:9'], '16:9', '16:9'],
    [['1:1'], '21:9', '21:9'],
  ])('ratioForModel(%j, %s) = %s', (ratios, ratio, want) => expect(ratioForModel(entry({ ratios }), ratio)).toBe(want))
})

describe('loading through the bridge', () => {
  beforeEach(() => dropModelCache())

  it('shares one request per kind and keeps the answer until dropped', async () => {
    const fake = installFakeBridge({
      ManagedModels: data(img({ id: 'i', prices: { '1K': 1 } }), vid({ id: 'v', prices: { '720p': 2 } })),
      Catalog: data(),
      VideoPresets: data(),
    })
    const [a, b] = await Promise.all([loadModels('image'), loadModels('image')])
    expect(a).toBe(b)
    await loadModels('image')
    expect(fake.argsOf('Catalog')).toHaveLength(1)
    dropModelCache()
    await loadModels('image')
    expect(fake.argsOf('Catalog')).toHaveLength(2)
  })

  it('a failing list fails only its kind, and is asked again next time', async () => {
    let presetsFail = true
    const fake = installFakeBridge({
      ManagedModels: data(img({ id: 'i', prices: { '1K': 1 } }), vid({ id: 'v', prices: { '720p': 2 } })),
      Catalog: data(),
      VideoPresets: () => {
        if (presetsFail) throw new Error('网关暂时不可用')
        return data()
      },
    })
    await expect(loadModels('video')).rejects.toThrow('网关暂时不可用')
    expect((await loadModels('image')).map((e) => e.key)).toEqual(['i'])
    expect(await loadPriceMap()).toEqual({ i: { prices: { '1K': 1 }, duration_prices: {} } })
    presetsFail = false
    expect((await loadModels('video')).map((e) => e.key)).toEqual(['v'])
    expect(fake.argsOf('VideoPresets').length).toBeGreaterThanOrEqual(3)
  })

  it('a gateway answer missing a kind yields an empty list of that kind', async () => {
    installFakeBridge({ ManagedModels: data(img({ id: 'i' })), Catalog: {}, VideoPresets: null })
    expect(await loadModels('video')).toEqual([])
    expect((await loadModels('image')).map((e) => e.key)).toEqual(['i'])
  })
})
