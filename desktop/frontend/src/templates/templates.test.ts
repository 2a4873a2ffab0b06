import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { BUILTIN_TEMPLATES } from './builtins'
import {
  blockingReason,
  defaultPicks,
  expandVariants,
  fillSubject,
  fitRatio,
  isSetOf,
  lastSet,
  newTemplate,
  picksFor,
  planSet,
  promptsFor,
  prunePicks,
  readUserTemplates,
  safeName,
  validateTemplate,
  type Template,
} from './templates'

const byKey = (k: string) => BUILTIN_TEMPLATES.find((t) => t.key === k)!
const itemOf = (t: Template, k: string) => t.groups.flatMap((g) => g.items).find((i) => i.key === k)!

describe('built-in templates', () => {
  it('lists the 13 trades in order with their default totals', () => {
    expect(BUILTIN_TEMPLATES.map((t) => t.key)).toEqual([
      'ecommerce', 'pdd', 'crossborder', 'xhsshop', 'fashion', 'beauty', 'food', 'realestate', 'game', 'media', 'poster', 'avatar', 'education',
    ])
    expect(BUILTIN_TEMPLATES.map((t) => t.groups.flatMap((g) => g.items).reduce((s, i) => s + i.count, 0))).toEqual([
      15, 12, 16, 13, 11, 14, 10, 13, 15, 10, 12, 12, 11,
    ])
    expect(BUILTIN_TEMPLATES.flatMap((t) => t.groups.flatMap((g) => g.items)).length).toBe(87)
  })

  it('marks exactly five items as made without the picture, and every template is valid', () => {
    const noRef = BUILTIN_TEMPLATES.flatMap((t) => t.groups.flatMap((g) => g.items).filter((i) => !i.needsRef).map((i) => `${t.key}/${i.key}`))
    expect(noRef).toEqual(['game/vtuber_bg', 'education/ppt_cover_bg', 'education/ppt_illustration', 'education/wechat_cover', 'education/wechat_square'])
    for (const t of BUILTIN_TEMPLATES) expect(validateTemplate(t), t.key).toBe('')
  })

  it('keeps main-white’s brief word for word', () => {
    expect(itemOf(byKey('ecommerce'), 'main-white').prompt).toBe(
      '{主体}，纯白色背景（RGB 255,255,255）电商白底图，{正面居中|45度侧角|微俯视}构图，商品占画面约75%，柔和影棚顶光加两侧补光，边缘干净无杂影，商品完整无裁切，画面无任何文字水印，商业产品摄影，超高清细节',
    )
  })
})

describe('prompts', () => {
  it('ecommerce defaults give 15 tasks; main-white walks its three variants, a fourth repeats the first', () => {
    const t = byKey('ecommerce')
    expect(planSet(t, defaultPicks(t), '马克杯')).toHaveLength(15)
    const four = promptsFor(itemOf(t, 'main-white'), '马克杯', 4)
    expect(four.map((p) => /正面居中|45度侧角|微俯视/.exec(p)?.[0])).toEqual(['正面居中', '45度侧角', '微俯视', '正面居中'])
    expect(four[0]!.startsWith('马克杯，纯白色背景')).toBe(true)
  })

  it.each([
    ['白色陶瓷杯{限量}|新款', '{主体}，白底', '白色陶瓷杯 限量  新款，白底'],
    ['', '{主体}，白底', '，白底'],
    ['{A|B}', '拍{主体}', '拍A B'],
  ])('puts the description %j in with its braces and bars as spaces', (desc, prompt, want) => {
    expect(fillSubject(prompt, desc)).toBe(want)
    expect(expandVariants(fillSubject(prompt, desc))).toEqual([want.trim()])
  })

  it('expands three groups of ten to the first 200, the first group slowest', () => {
    const ten = (p: string) => `{${Array.from({ length: 10 }, (_, i) => p + i).join('|')}}`
    const all = expandVariants(`${ten('a')}-${ten('b')}-${ten('c')}`)
    expect(all).toHaveLength(200)
    expect(all[0]).toBe('a0-b0-c0')
    expect(all[1]).toBe('a0-b0-c1')
    expect(all[199]).toBe('a1-b9-c9')
  })

  it('keeps escaped braces literal, trims, and drops empty results', () => {
    expect(expandVariants('用 \\{主体\\} 占位{甲|乙}')).toEqual(['用 {主体} 占位甲', '用 {主体} 占位乙'])
    expect(expandVariants('{ | 好 }')).toEqual(['好'])
    expect(promptsFor({ prompt: '{主体}' }, '', 3)).toEqual([])
    expect(promptsFor({ prompt: '{主体}' }, '猫', -2)).toEqual([])
  })

  it('plans nothing for an item whose prompt expands to nothing', () => {
    const t = newTemplate(1)
    t.groups[0]!.items[0]!.prompt = '{主体}'
    expect(planSet(t, { [t.groups[0]!.items[0]!.key]: 5 }, '')).toEqual([])
  })
})

describe('fitting ratios to the model', () => {
  const model = ['1:1', '16:9', '9:16', '4:3', '3:4']
  it.each([
    ['21:9', model, '16:9'],
    ['3:2', model, '4:3'],
    ['2:3', model, '3:4'],
    ['3:4', ['1:1', '16:9', '9:16'], '1:1'], // a tie: the earlier listed wins
    ['3:4', ['1x1', '16x9'], '1:1'],
    ['21:9', [], '21:9'],
    ['4:3', model, '4:3'],
  ])('%s with %j is %s', (ratio, list, want) => {
    expect(fitRatio(ratio, list)).toBe(want)
  })
})

describe('checking a template', () => {
  const base = (): Template => JSON.parse(JSON.stringify(newTemplate(1)))
  const first = (t: Template) => t.groups[0]!.items[0]!
  it.each<[string, (t: Template) => void, string]>([
    ['blank label', (t) => (t.label = '  '), '模板名不能为空'],
    ['no items', (t) => (t.groups[0]!.items = []), '至少要有一个项目'],
    ['missing key', (t) => (first(t).key = ''), '「新项目」缺少 key'],
    ['repeated key', (t) => t.groups[0]!.items.push({ ...first(t), label: '第二个' }), '「第二个」的 key 重复'],
    ['blank item label', (t) => (first(t).label = ''), '「i_1_0」缺少名称'],
    ['no subject mark', (t) => (first(t).prompt = '一只猫'), '「新项目」的提示词里没有 {主体}，生成时带不上你的主体'],
    ['bad ratio', (t) => (first(t).ratio = '5:4'), '「新项目」的画幅 5:4 不支持'],
    ['count 21', (t) => (first(t).count = 21), '「新项目」的默认张数要在 1–20 之间'],
    ['label before key', (t) => Object.assign(first(t), { key: '', label: '' }), '「(未命名)」缺少 key'],
  ])('%s', (_, change, want) => {
    const t = base()
    change(t)
    expect(validateTemplate(t)).toBe(want)
  })
})

describe('picks and blocking', () => {
  it('rounds and clamps stored picks and prunes deleted templates', () => {
    const t = byKey('ecommerce')
    const p = picksFor(t, { 'main-white': 35, 'main-scene': 1.6, lifestyle: -3, 'sku-variant': 'x', gone: 4 })
    expect(p).toMatchObject({ 'main-white': 20, 'main-scene': 2, lifestyle: 0, 'sku-variant': 2 })
    expect(p).not.toHaveProperty('gone')
    expect(prunePicks({ ecommerce: p, u_1: {} }, ['ecommerce'])).toEqual({ ecommerce: p })
  })

  it('needs the picture only when a picked item is made from it', () => {
    const game = byKey('game')
    const onlyBg = Object.fromEntries(Object.keys(defaultPicks(game)).map((k) => [k, k === 'vtuber_bg' ? 2 : 0]))
    const state = (picks: Record<string, number>) => {
      const plan = planSet(game, picks, '银发剑士')
      return blockingReason({ editing: false, hasModel: true, count: plan.length, needsPicture: plan.some((e) => e.needsRef), hasPicture: false })
    }
    expect(state(onlyBg)).toBe('')
    expect(state({ ...onlyBg, vtuber_standby: 1 })).toBe('先上传原图（或去掉需要原图的项目）')
    expect(blockingReason({ editing: true, hasModel: false, count: 0, needsPicture: true, hasPicture: false })).toBe('先保存或取消编辑')
    expect(blockingReason({ editing: false, hasModel: true, count: 0, needsPicture: false, hasPicture: true })).toBe('至少勾选一项')
  })
})

describe('the last set', () => {
  it('counts only label, "-" and four digits as a set of the template', () => {
    expect(isSetOf('淘宝/天猫-0930', '淘宝/天猫')).toBe(true)
    expect(isSetOf('淘宝/天猫-新-0930', '淘宝/天猫')).toBe(false)
    expect(isSetOf('淘宝/天猫-093', '淘宝/天猫')).toBe(false)
  })

  it('takes the queue’s newest set ordered by number, else the library’s oldest first', () => {
    const tasks = [
      { group: '淘宝/天猫-1015', no: 2, status: 'done', thumb: 't2' },
      { group: '拼多多-1015', no: 1, status: 'done', thumb: 'x' },
      { group: '淘宝/天猫-1015', no: 1, status: 'running' },
      { group: '淘宝/天猫-0930', no: 1, status: 'done', thumb: 'old' },
    ]
    const fromQueue = lastSet(tasks, [], '淘宝/天猫')!
    expect([fromQueue.name, fromQueue.done, fromQueue.total]).toEqual(['淘宝/天猫-1015', 1, 2])
    expect(fromQueue.items.map((t) => (t as { no: number }).no)).toEqual([1, 2])

    const rows = [{ id: 'b', group: '淘宝/天猫-0930' }, { id: 'a', group: '淘宝/天猫-0930' }, { id: 'z', group: '淘宝/天猫-0800' }]
    const fromLib = lastSet([], rows, '淘宝/天猫')!
    expect([fromLib.name, fromLib.done, fromLib.total]).toEqual(['淘宝/天猫-0930', 2, 2])
    expect(fromLib.items.map((r) => (r as { id: string }).id)).toEqual(['a', 'b'])
    expect(lastSet([], rows, '拼多多')).toBeNull()
  })
})

describe('stored user templates', () => {
  it.each([
    ['null', 'null'],
    ['a string', '"hello"'],
    ['not JSON', '{oops'],
    ['groups not a list', JSON.stringify([{ key: 'u_1', label: 'A', groups: 5 }])],
    ['items not a list', JSON.stringify([{ key: 'u_1', label: 'A', groups: [{ label: 'g', items: 'x' }, 7] }])],
  ])('opens whatever is stored (%s)', (_, raw) => {
    const list = readUserTemplates(raw)
    for (const t of list) expect(t.groups.every((g) => Array.isArray(g.items))).toBe(true)
  })

  it('drops entries without a string key, keeps the first of a repeated key and coerces the fields', () => {
    const list = readUserTemplates(
      JSON.stringify([
        { label: '无 key' },
        { key: 5 },
        { key: 'u_1', label: '甲', subject: 'x', groups: [{ label: 'g', items: [{ key: 'i', label: 3, count: 35, ratio: '5:4', needsRef: 'yes', prompt: '{主体}' }] }] },
        { key: 'u_1', label: '乙' },
        null,
      ]),
    )
    expect(list.map((t) => t.label)).toEqual(['甲'])
    expect(list[0]!.subject).toEqual({ label: '', hint: '', descPlaceholder: '' })
    expect(list[0]!.groups[0]!.items[0]).toEqual({ key: 'i', label: '', why: '', count: 1, prompt: '{主体}', needsRef: false, ratio: '1:1' })
  })
})

describe('set folder names', () => {
  // The native side's table: the message must name the folder as it is written on disk.
  const cases = JSON.parse(readFileSync(join(import.meta.dirname, '../../../tests/fixtures/safe_names.json'), 'utf8')) as Array<{ in: string; want: string }>
  it.each(cases.map((c) => [c.in, c.want]))('%j is saved as %j', (input, want) => {
    expect(safeName(input)).toBe(want)
  })
})
