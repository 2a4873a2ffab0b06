import { describe, expect, it } from 'vitest'
import {
  dateBounds, dayFilter, emptyFilters, filterChips, filterQuery, filtersFromDraft, groupPage, normaliseFacets, normaliseIds,
  normaliseRow, normaliseRows, rangeFilter, type LibFilters, type PageMark,
} from './library'
import { keepListed, listedFrom, makeSelection, makeWideSelection, selectListed, selectedFiles, toggleItem, toggleRun } from './widgets/selection'

describe('library rows', () => {
  it('normalises a full row and keeps the file fields', () => {
    const item = normaliseRow({
      id: 'loc_1', kind: 'video', model: 'm', prompt: 'p', ratio: '16:9', resolution: '720p', duration: '5s',
      group: 'g', label: 'l', hidden: true, ts: 1700000000, savedPath: '/a.mp4', thumb: '/localthumb?p=x', full: '/local?p=x',
    })
    expect(item).toEqual({
      id: 'loc_1', kind: 'video', model: 'm', prompt: 'p', ratio: '16:9', resolution: '720p', duration: '5s',
      group: 'g', label: 'l', hidden: true, fav: false, status: 'done', ts: 1700000000,
      savedPath: '/a.mp4', thumb: '/localthumb?p=x', full: '/local?p=x',
    })
  })

  it.each([
    ['deleted row', { id: 7, deleted: true }, { id: '7', status: 'deleted', kind: 'image', ts: 0, hidden: false }],
    ['empty kind and missing texts', { kind: '' }, { kind: 'image', model: '', prompt: '', label: '', status: 'done' }],
    ['wrong-typed ts and hidden', { ts: '12', hidden: 'yes' }, { ts: 0, hidden: false }],
    ['a favourite', { fav: true }, { fav: true }],
    ['a wrong-typed favourite', { fav: 1 }, { fav: false }],
  ])('%s', (_, row, want) => {
    expect(normaliseRow(row)).toMatchObject(want)
  })

  it('reads a missing list as empty', () => {
    expect(normaliseRows(null)).toEqual([])
    expect(normaliseRows([{ id: 'a' }]).map((i) => i.status)).toEqual(['done'])
  })
})

describe('grouping a page of the library', () => {
  // Local times: the day label is the page's own time zone, whatever it is.
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h).getTime() / 1000
  const row = (id: string, ts: number, group = '', over: object = {}) =>
    normaliseRow({ id, ts, group, kind: 'image', savedPath: `/out/${id}.png`, ...over })

  it('puts 31 July and 1 August on one page under two days with their own counts', () => {
    const page = [row('a', at(2025, 8, 1, 0)), row('b', at(2025, 7, 31, 23)), row('c', at(2025, 7, 31, 9))]
    const g = groupPage(page)
    const days = [...g.marks.values()].flat().filter((m) => m.type === 'day')
    expect(days).toEqual([
      expect.objectContaining({ label: '2025年8月1日', count: 1 }),
      expect.objectContaining({ label: '2025年7月31日', count: 2 }),
    ])
    expect(g.marks.get('a')?.[0]).toMatchObject({ type: 'day', label: '2025年8月1日' })
    expect(g.marks.get('b')?.[0]).toMatchObject({ type: 'day', label: '2025年7月31日' })
  })

  it('keeps days in the order of their first row and gathers a day’s rows together', () => {
    const page = [row('a', at(2025, 8, 2)), row('b', at(2025, 8, 1)), row('c', at(2025, 8, 2))]
    const g = groupPage(page)
    expect(g.items.map((i) => i.id)).toEqual(['a', 'c', 'b'])
    expect(g.marks.get('a')?.[0]).toMatchObject({ label: '2025年8月2日', count: 2 })
  })

  it('gives a set spread over a page break a header on both pages, each with its own count', () => {
    const day = at(2025, 9, 30)
    const all = [
      row('x', day),
      ...Array.from({ length: 12 }, (_, i) => row(`s${i}`, day, '淘宝/天猫-0930', { label: '白底主图' })),
      row('y', day),
    ]
    const first = groupPage(all.slice(0, 9))
    const second = groupPage(all.slice(9))
    const setOf = (g: ReturnType<typeof groupPage>) =>
      [...g.marks.values()].flat().filter((m) => m.type === 'set') as Array<Extract<PageMark, { type: 'set' }>>
    expect(setOf(first).map((m) => [m.group, m.items.length])).toEqual([['淘宝/天猫-0930', 8]])
    expect(setOf(second).map((m) => [m.group, m.items.length])).toEqual([['淘宝/天猫-0930', 4]])
    expect(first.marks.get('x')?.map((m) => m.type)).toEqual(['day']) // no header for the rows without a set
    expect(second.marks.get('s8')?.map((m) => m.type)).toEqual(['day', 'set'])
  })

  it('starts a new section when the same set comes back after another one', () => {
    const d = at(2025, 9, 30)
    const g = groupPage([row('a', d, 'A'), row('b', d, 'B'), row('c', d, 'A')])
    expect(['a', 'b', 'c'].map((id) => g.marks.get(id)?.filter((m) => m.type === 'set').length)).toEqual([1, 1, 1])
  })
})

describe('selecting library rows', () => {
  const row = (id: string, over: object = {}) => normaliseRow({ id, ts: 1, kind: 'image', savedPath: `/out/${id}.png`, ...over })
  const rows = [row('a'), row('gone', { deleted: true, savedPath: undefined }), row('v', { kind: 'video', savedPath: '/out/v.mp4' })]

  it('never selects a deleted row, and select-all takes only rows with files', () => {
    const sel = makeSelection()
    toggleItem(sel, rows[1]!)
    expect(sel.size).toBe(0)
    selectListed(sel, listedFrom(rows))
    expect([...sel.keys()]).toEqual(['a', 'v'])
    expect(selectedFiles(sel)).toEqual([{ path: '/out/a.png', kind: 'image' }, { path: '/out/v.mp4', kind: 'video' }])
  })

  it('selects a whole set, and deselects it when all of it is selected', () => {
    const sel = makeSelection()
    toggleItem(sel, rows[0]!)
    toggleRun(sel, rows)
    expect([...sel.keys()].sort()).toEqual(['a', 'v'])
    toggleRun(sel, rows)
    expect(sel.size).toBe(0)
  })

  it('keeps only ids still listed after a reload', () => {
    const sel = makeSelection()
    selectListed(sel, listedFrom(rows))
    keepListed(sel, normaliseIds({ ids: ['v'], paths: ['/out/v.mp4'], kinds: ['video'] }))
    expect([...sel.keys()]).toEqual(['v'])
  })

  describe('全选 without holding the ids', () => {
    // Everything listed: a, b (a set of two), a copy of b's file, v; the deleted row is not listed.
    const b = row('b', { group: 's' })
    const b2 = row('b2', { group: 's', savedPath: '/out/b.png' })
    const listed = listedFrom([rows[0]!, b, b2, rows[2]!])

    it('counts and resolves everything but the ones taken out, one file once', () => {
      const sel = makeWideSelection()
      sel.selectAll()
      expect([sel.count(4), sel.held, sel.has('v')]).toEqual([4, 0, true])
      sel.toggle(rows[1]!) // no file: not selectable in either form
      sel.toggle(rows[2]!)
      expect([sel.count(4), sel.has('v'), sel.held]).toEqual([3, false, 1])
      expect(sel.files(listed)).toEqual([{ path: '/out/a.png', kind: 'image' }, { path: '/out/b.png', kind: 'image' }])
      sel.toggle(rows[2]!)
      expect(sel.count(4)).toBe(4)
    })

    it('takes a whole set out and puts it back', () => {
      const sel = makeWideSelection()
      sel.selectAll()
      sel.toggleRun([b, b2])
      expect([sel.has('b'), sel.has('b2'), sel.count(4)]).toEqual([false, false, 2])
      sel.toggleRun([b, b2])
      expect(sel.count(4)).toBe(4)
    })

    it('after a reload keeps only taken-out ids still listed, so the count stays true', () => {
      const sel = makeWideSelection()
      sel.selectAll()
      sel.toggle(rows[2]!)
      sel.keepListed(listedFrom([rows[0]!])) // v went away in another window
      expect([sel.held, sel.count(1)]).toEqual([0, 1])
    })

    it('pins to the listed ids (but the ones taken out) before another filter lists other rows', () => {
      const sel = makeWideSelection()
      sel.selectAll()
      sel.toggle(b)
      sel.pin(listed)
      expect([sel.all, sel.has('b'), sel.has('a'), sel.count(99)]).toEqual([false, false, true, 3])
      sel.keepListed(listedFrom([rows[0]!, b])) // the narrower filter lists a and b only
      expect(sel.files()).toEqual([{ path: '/out/a.png', kind: 'image' }])
    })

    it('is the plain selection when picked one by one', () => {
      const sel = makeWideSelection()
      sel.toggle(rows[0]!)
      sel.toggleRun([b, b2])
      expect([sel.all, sel.count(99), sel.held]).toEqual([false, 3, 3])
      expect(sel.files()).toEqual([{ path: '/out/a.png', kind: 'image' }, { path: '/out/b.png', kind: 'image' }])
      sel.clear()
      expect(sel.count(99)).toBe(0)
    })
  })
})

describe('the library filters', () => {
  const local = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).getTime() / 1000
  // Wednesday 6 August 2025, afternoon
  const now = new Date(2025, 7, 6, 15, 30)
  const f = (over: Partial<LibFilters>): LibFilters => ({ ...emptyFilters(), ...over })

  it.each([
    ['today', { preset: 'today' }, local(2025, 8, 6), local(2025, 8, 7)],
    ['this week, from Monday', { preset: 'week' }, local(2025, 8, 4), local(2025, 8, 7)],
    ['this month', { preset: 'month' }, local(2025, 8, 1), local(2025, 8, 7)],
    ['a day clicked', dayFilter(local(2025, 7, 31, 23)), local(2025, 7, 31), local(2025, 8, 1)],
    ['a picked range, both days in, either order', rangeFilter('2025-07-20', '2025-07-01')!, local(2025, 7, 1), local(2025, 7, 21)],
  ] as const)('%s', (_, date, from, to) => {
    expect(dateBounds(date, now)).toEqual({ from, to })
  })

  it('reads a Sunday as the end of its week', () => {
    expect(dateBounds({ preset: 'week' }, new Date(2025, 7, 10, 9))).toEqual({ from: local(2025, 8, 4), to: local(2025, 8, 11) })
    expect(rangeFilter('2025-07-01', 'soon')).toBeNull()
  })

  it('turns the filters into the query and the chips', () => {
    expect(filterQuery(emptyFilters(), false, 'newest', now)).toEqual({ shown: 'shown', sort: 'newest' })
    const all = f({ date: { preset: 'today' }, model: 'gpt-image-2', group: '', fav: true })
    expect(filterQuery(all, true, 'prompt', now)).toEqual({
      shown: 'all', sort: 'prompt', from: local(2025, 8, 6), to: local(2025, 8, 7), model: 'gpt-image-2', group: '', fav: true,
    })
    expect(filterQuery(f({ shown: 'hidden' }), true, 'oldest', now)).toMatchObject({ shown: 'hidden' })
    expect(filterChips(all, true, (k) => k.toUpperCase()).map((c) => [c.key, c.label])).toEqual([
      ['date', '今天'], ['model', '模型：GPT-IMAGE-2'], ['group', '套图：不在套图里'], ['fav', '★ 收藏'], ['shown', '含移走的'],
    ])
    expect(filterChips(f({ date: rangeFilter('2025-07-01', '2025-07-20'), shown: 'hidden' }), true).map((c) => c.label)).toEqual([
      '7月1日 – 7月20日', '只看移走的',
    ])
    expect(filterChips(f({ date: dayFilter(local(2025, 7, 31, 12)) }), false).map((c) => c.label)).toEqual(['2025年7月31日'])
    expect(filterChips(emptyFilters(), false)).toEqual([])
  })

  it('reads the draft back, dropping what is malformed', () => {
    const day = dayFilter(local(2025, 7, 31, 12))
    expect(filtersFromDraft({ filters: { date: day, model: 'flux', group: 'g', fav: true, shown: 'hidden' }, sort: 'oldest' })).toEqual({
      filters: { date: day, model: 'flux', group: 'g', fav: true, shown: 'hidden' }, sort: 'oldest',
    })
    expect(filtersFromDraft({ filters: { date: { preset: 'today', from: 5, to: 9 } } }).filters.date).toEqual({ preset: 'today' })
    for (const bad of [null, {}, { filters: 'x', sort: 'name' }, { filters: { date: { preset: 'day' }, model: 3, fav: 'yes', shown: 'all' } }])
      expect(filtersFromDraft(bad as Record<string, unknown> | null)).toEqual({ filters: emptyFilters(), sort: 'newest' })
  })

  it('reads the facets of an answer', () => {
    expect(normaliseFacets({ facets: { models: [{ value: 'a', count: 3 }, { value: 5, count: 1 }, null], groups: [{ value: 'g', count: 'x' }] } }))
      .toEqual({ models: [{ value: 'a', count: 3 }], groups: [{ value: 'g', count: 0 }] })
    expect(normaliseFacets({ rows: [] })).toEqual({ models: [], groups: [] })
  })

  it('groups an order that is not by time without day headings', () => {
    const rows = [normaliseRow({ id: 'a', ts: local(2025, 8, 1, 12), group: 's' }), normaliseRow({ id: 'b', ts: local(2025, 7, 1, 12), group: 's' })]
    const g = groupPage(rows, false)
    expect([...g.marks.values()].flat().map((m) => m.type)).toEqual(['set'])
    expect(g.items.map((i) => i.id)).toEqual(['a', 'b'])
  })
})
