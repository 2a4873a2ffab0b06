import { describe, expect, it } from 'vitest'
import { normaliseRow, normaliseRows } from './library'

describe('library rows', () => {
  it('normalises a full row and keeps the file fields', () => {
    const item = normaliseRow({
      id: 'loc_1', kind: 'video', model: 'm', prompt: 'p', ratio: '16:9', resolution: '720p', duration: '5s',
      group: 'g', label: 'l', hidden: true, ts: 1700000000, savedPath: '/a.mp4', thumb: '/localthumb?p=x', full: '/local?p=x',
    })
    expect(item).toEqual({
      id: 'loc_1', kind: 'video', model: 'm', prompt: 'p', ratio: '16:9', resolution: '720p', duration: '5s',
      group: 'g', label: 'l', hidden: true, status: 'done', ts: 1700000000,
      savedPath: '/a.mp4', thumb: '/localthumb?p=x', full: '/local?p=x',
    })
  })

  it.each([
    ['deleted row', { id: 7, deleted: true }, { id: '7', status: 'deleted', kind: 'image', ts: 0, hidden: false }],
    ['empty kind and missing texts', { kind: '' }, { kind: 'image', model: '', prompt: '', label: '', status: 'done' }],
    ['wrong-typed ts and hidden', { ts: '12', hidden: 'yes' }, { ts: 0, hidden: false }],
  ])('%s', (_, row, want) => {
    expect(normaliseRow(row)).toMatchObject(want)
  })

  it('reads a missing list as empty', () => {
    expect(normaliseRows(null)).toEqual([])
    expect(normaliseRows([{ id: 'a' }]).map((i) => i.status)).toEqual(['done'])
  })
})
