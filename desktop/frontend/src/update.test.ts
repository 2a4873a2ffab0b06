import { describe, expect, it } from 'vitest'
import { firstNote, foundText, noteItems, progressPercent, progressText } from './update'

describe('update notes', () => {
  it.each([
    ['修复若干问题；提升下载速度', ['修复若干问题', '提升下载速度']],
    ['1. 修复\n2、提速', ['修复', '提速']],
    ['  ', []],
    ['', []],
    ['- a; b ;;', ['a', 'b']],
    ['• 一\n\n  * 二  \n3) 三', ['一', '二', '三']],
    // Several lines are never split again at semicolons.
    ['甲；乙\n丙', ['甲；乙', '丙']],
    // A number without its mark is text, not a bullet.
    ['2025 版', ['2025 版']],
  ])('noteItems(%j)', (notes, want) => expect(noteItems(notes)).toEqual(want))

  it.each([
    ['', ''],
    ['\n\n  - 修复崩溃 \n', '修复崩溃'],
    ['1. 修复\n2. 提速\n3. 新图标', '修复…'],
    ['单行；两项', '单行；两项'],
  ])('firstNote(%j)', (notes, want) => expect(firstNote(notes)).toBe(want))

  it('found text with and without a note', () => {
    expect(foundText('1.7.0', '一\n二\n三')).toBe(' 发现新版本 1.7.0：一…')
    expect(foundText('1.7.0', '')).toBe(' 发现新版本 1.7.0')
  })
})

describe('update progress', () => {
  it.each([
    [-1, '正在下载…', null],
    [0, '正在下载 0%', 0],
    [0.424, '正在下载 42%', 42],
    [0.995, '正在下载 100%', 100],
    [1, '下载完成，正在安装…', 100],
    [1.5, '下载完成，正在安装…', 100],
  ])('p = %d', (p, text, percent) => {
    expect(progressText(p)).toBe(text)
    expect(progressPercent(p)).toBe(percent)
  })
})
