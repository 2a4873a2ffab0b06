import { describe, expect, it } from 'vitest'
import { categoryOf, enhancePrompt, enhanceText, fnv1a, historyEntry } from './enhance'

describe('enhancer', () => {
  it('hashes with 32-bit FNV-1a over UTF-16 code units', () => {
    // reference values: "" is the offset basis read as signed; "a" is 0xe40c292c
    expect(fnv1a('')).toBe(Math.abs(2166136261 | 0))
    expect(fnv1a('a')).toBe(Math.abs(0xe40c292c | 0))
    expect(fnv1a('foobar')).toBe(Math.abs(0xbf9cf968 | 0))
  })

  it.each([
    {
      text: '一只橘猫坐在窗台上',
      kind: 'image',
      out: '一只橘猫坐在窗台上，清晨侧光，眼睛明亮有神，特写脸部，胡须清晰，眼神灵动，有情绪，动物摄影',
    },
    {
      text: '一只橘猫坐在窗台上',
      kind: 'video',
      out: '一只橘猫坐在窗台上，清晨侧光，眼睛明亮有神，特写脸部，胡须清晰，眼神灵动，有情绪，镜头缓慢推进，主体有轻微自然动态，动物摄影',
    },
    { text: '逆光，85mm 镜头，细节清晰', kind: 'image', out: '逆光，85mm 镜头，细节清晰' },
    {
      text: '  逆光，85mm 镜头，细节清晰 ',
      kind: 'video',
      out: '逆光，85mm 镜头，细节清晰，镜头缓慢推进，主体有轻微自然动态，高清细节',
    },
  ])('$text in the $kind view', ({ text, kind, out }) => {
    expect(enhanceText(text, kind)).toEqual({ original: text.trim(), enhanced: out })
  })

  it('tries the categories in table order and treats 4K in any case as a detail word', () => {
    expect(categoryOf('手办风格的猫').name).toBe('anime') // anime stands before animal
    expect(categoryOf('一碗面').name).toBe('food')
    expect(categoryOf('抽象几何').name).toBe('generic')
    // light, lens and detail are all named: nothing to add, not even the finish
    expect(enhanceText('城市夜景 4k，俯拍，霓虹灯光', 'image').enhanced).toBe('城市夜景 4k，俯拍，霓虹灯光')
    expect(enhanceText('城市夜景，俯拍，霓虹灯光', 'image').enhanced).toMatch(/^城市夜景，俯拍，霓虹灯光，.+，风光摄影大片$/)
  })

  it('moves through the lists with the index', () => {
    const a = enhanceText('一只橘猫坐在窗台上', 'image', 0).enhanced
    const b = enhanceText('一只橘猫坐在窗台上', 'image', 1).enhanced
    expect(b).not.toBe(a)
    expect(b.startsWith('一只橘猫坐在窗台上，')).toBe(true)
    expect(b.endsWith('，动物摄影')).toBe(true)
  })

  it('fails on a blank text after its wait', async () => {
    const waits: number[] = []
    const wait = async (ms: number) => void waits.push(ms)
    await expect(enhancePrompt('   ', 'image', 0, wait)).rejects.toThrow('先写点什么')
    expect(waits[0]).toBeGreaterThanOrEqual(220)
    expect(waits[0]).toBeLessThanOrEqual(480)
  })
})

describe('history entry', () => {
  it.each([
    { text: '第一行\n\n第二行\n  第三行  ', first: '第一行', more: 2 },
    { text: '\n  \n只有一行', first: '只有一行', more: 0 },
  ])('$text', ({ text, first, more }) => {
    expect(historyEntry(text)).toEqual({ first, more })
  })
})
