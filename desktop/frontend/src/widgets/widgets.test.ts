import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import {
  altText,
  buildEditText,
  clampPage,
  pageCount,
  pageList,
  pageRange,
  pageSlice,
  ratioBox,
  ratioName,
  ratioShape,
  tipIndex,
} from './gallery'
import { menuPlacement, popoverMaxHeight, popoverSpot } from './menu'
import { scrollEdges } from './scroll'

describe('page arithmetic', () => {
  it.each([
    { page: 5, total: 10 * 60, list: [1, '…', 4, 5, 6, '…', 10] },
    { page: 1, total: 3 * 60, list: [1, 2, 3] },
    { page: 2, total: 2 * 60, list: [1, 2] },
    { page: 3, total: 0, list: [1] },
    { page: 9, total: 4 * 60, list: [1, '…', 3, 4] },
  ])('pageList page $page of $total items', ({ page, total, list }) => {
    expect(pageList(page, total, 60)).toEqual(list)
  })

  it('clamps pages and sizes', () => {
    expect(pageCount(0, 60)).toBe(1)
    expect(pageCount(121, 60)).toBe(3)
    expect(pageCount(100, 5)).toBe(10) // a size of 5 counts as 10
    expect(pageCount(1000, 9999)).toBe(2) // and 9999 as 500
    expect([clampPage(2.7, 200, 60), clampPage(0, 200, 60), clampPage(NaN, 200, 60), clampPage(99, 200, 60)]).toEqual([2, 1, 1, 4])
  })

  it('slices and names the range of a page', () => {
    const items = Array.from({ length: 125 }, (_, i) => i + 1)
    expect(pageSlice(items, 3, 60)).toEqual([121, 122, 123, 124, 125])
    expect(pageRange(3, 125, 60)).toEqual({ from: 121, to: 125, total: 125 })
    expect(pageRange(1, 0, 60)).toEqual({ from: 0, to: 0, total: 0 })
  })
})

describe('ratioName', () => {
  it.each([
    [1366, 768, '16:9 · 1366×768'],
    [700, 300, '21:9 · 700×300'],
    [1000, 1001, '1:1 · 1000×1001'],
    [1000, 700, '10:7 · 1000×700'],
    [768, 1024, '3:4 · 768×1024'],
    [0, 0, '16:9'],
  ])('%i × %i', (w, h, name) => {
    expect(ratioName(w, h, '16:9')).toBe(name)
  })
})

describe('card geometry and tips', () => {
  it.each([
    ['16:9', { w: 100, h: 56.25 }],
    ['9x16', { w: 56.25, h: 100 }],
    ['0:5', { w: 20, h: 100 }],
    ['', { w: 100, h: 100 }],
  ])('ratio box of %s', (ratio, box) => {
    expect(ratioBox(ratio)).toEqual(box)
  })

  // A usual ratio's box is shaped by a class of the stylesheet; a class without its rule would
  // leave the box with no height at all.
  it.each(['1:1', '16:9', '9x16', '4:3', '3:4', '3:2', '2:3', '21:9', '5:4', '4:5', ''])('box shape of %s comes from the stylesheet', (ratio) => {
    const css = readFileSync(new URL('../style.css', import.meta.url), 'utf8')
    const shape = ratioShape(ratio)
    expect(shape.style).toBeUndefined()
    const rule = new RegExp(`\\.${shape.class} \\{ aspect-ratio: (\\d+)(?: / (\\d+))?; \\}`).exec(css)
    expect(rule, shape.class).not.toBeNull()
    const box = ratioBox(ratio)
    expect(Number(rule![1]) / Number(rule![2] ?? 1)).toBeCloseTo(box.w / box.h, 9)
  })

  it('shapes a rare ratio inline', () => {
    const shape = ratioShape('7:2')
    expect(shape.class).toBe('')
    expect(Number(shape.style?.aspectRatio)).toBeCloseTo(7 / 2, 9)
  })

  it('picks the tip from the id and the ticks', () => {
    // 't' 1 '_' 2 = 116 + 49 + 95 + 50 = 310; 310 mod 8 = 6
    expect(tipIndex('t1_2', 0)).toBe(6)
    expect(tipIndex('t1_2', 3)).toBe(1)
  })
})

describe('point edit text', () => {
  it('numbers only the marks with text and adds the note after a blank line', () => {
    expect(
      buildEditText(
        [
          { x: 10, y: 20, text: '  ' },
          { x: 30, y: 40, text: '去掉水印' },
        ],
        '',
      ),
    ).toBe('1. (x: 30.0%, y: 40.0%) 去掉水印')
    expect(buildEditText([{ x: 12.345, y: 99.96, text: '换成红色' }], ' 整体更亮 ')).toBe(
      '1. (x: 12.3%, y: 100.0%) 换成红色\n\n整体更亮',
    )
    expect(buildEditText([], '  ')).toBe('')
  })
})

describe('menu placement', () => {
  it.each([
    { below: 200, above: 500, up: true, max: 320 },
    { below: 100, above: 90, up: false, max: 140 },
    { below: 250, above: 260, up: true, max: 260 },
    { below: 400, above: 600, up: false, max: 320 },
  ])('$below px below and $above above', ({ below, above, up, max }) => {
    const winH = 1000
    const top = above + 12
    const bottom = winH - below - 12
    expect(menuPlacement(top, bottom, winH)).toEqual({ up, maxHeight: max })
  })
})

describe('popover spot', () => {
  const view = { width: 1024, height: 680 }
  it.each([
    // a 260-wide list under a trigger near the right edge moves left to stay inside
    { anchor: { left: 900, top: 300, right: 950, bottom: 324 }, size: { width: 260, height: 200 }, align: 'start', up: false, left: 756, top: 328 },
    // upward: its bottom sits 4 px above the trigger
    { anchor: { left: 40, top: 500, right: 100, bottom: 524 }, size: { width: 260, height: 300 }, align: 'start', up: true, left: 40, top: 196 },
    // right-aligned menu near the left edge moves right
    { anchor: { left: 10, top: 40, right: 120, bottom: 64 }, size: { width: 300, height: 400 }, align: 'end', up: false, left: 8, top: 68 },
    // too tall for the room below: pushed up until its foot is inside the window
    { anchor: { left: 40, top: 560, right: 100, bottom: 584 }, size: { width: 200, height: 140 }, align: 'start', up: false, left: 40, top: 532 },
  ] as const)('$size.width×$size.height at ($anchor.left, $anchor.top)', ({ anchor, size, align, up, left, top }) => {
    const spot = popoverSpot(anchor, size, view, align, up)
    expect(spot).toEqual({ left, top })
    expect(spot.left).toBeGreaterThanOrEqual(0)
    expect(spot.top + size.height).toBeLessThanOrEqual(view.height)
  })

  it('never asks for more height than the window shows', () => {
    expect(popoverMaxHeight(menuPlacement(50, 70, 150), 150)).toBe(134)
    expect(popoverMaxHeight(menuPlacement(300, 324, 1000), 1000, 300)).toBe(300)
  })
})

describe('alt text of a result picture', () => {
  it.each([
    ['一只橘猫坐在窗台上，逆光。背景是城市夜景', 'image', '一只橘猫坐在窗台上，逆光。'],
    ['第一行\n第二行', 'image', '第一行'],
    ['  ', 'image', '生成的图片'],
    [null, 'video', '生成的视频'],
    ['长'.repeat(80), 'image', `${'长'.repeat(59)}…`],
  ])('%s', (prompt, kind, want) => {
    expect(altText(prompt, kind)).toBe(want)
  })
})

describe('scroll edges', () => {
  it.each([
    [0, 500, 500, false, false],
    [0, 500, 800, false, true],
    [300, 500, 800, true, false],
    [120.5, 500, 800, true, true],
    [0.6, 500, 500.8, false, false],
  ])('top %d, client %d, content %d', (top, client, height, above, below) => {
    expect(scrollEdges(top, client, height)).toEqual({ above, below })
  })
})
