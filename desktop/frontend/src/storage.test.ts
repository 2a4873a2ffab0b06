import { beforeEach, describe, expect, it } from 'vitest'
import {
  addPromptHistory, loadDraft, memoryStorage, readKey, readPromptHistory, saveDraft, useStorage, writeKey,
} from './storage'

let mem: ReturnType<typeof memoryStorage>
beforeEach(() => {
  mem = memoryStorage()
  useStorage(mem)
})

describe('drafts', () => {
  it('keeps only listed, defined fields', () => {
    saveDraft('image', { prompt: '猫', ratios: ['1:1'], password: 'secret', busy: true, copies: undefined, refs: [] })
    expect(JSON.parse(mem.dump()['draft:image']!)).toEqual({ prompt: '猫', ratios: ['1:1'], refs: [] })
    expect(loadDraft('image')).toEqual({ prompt: '猫', ratios: ['1:1'], refs: [] })
  })

  it.each([
    ['absent', undefined],
    ['unparsable', '{"prompt":'],
    ['a list', '["a"]'],
    ['a string', '"x"'],
    ['null', 'null'],
  ])('reads %s as no draft', (_, raw) => {
    if (raw !== undefined) writeKey('draft:video', raw)
    expect(loadDraft('video')).toBeNull()
  })
})

describe('prompt history', () => {
  it('puts the newest first, trims, drops repeats and keeps 20', () => {
    for (let i = 1; i <= 22; i++) addPromptHistory(`提示 ${i}`)
    addPromptHistory('  提示 5  ')
    addPromptHistory('   ')
    const list = readPromptHistory()
    expect(list).toHaveLength(20)
    expect(list[0]).toBe('提示 5')
    expect(list[1]).toBe('提示 22')
    expect(list.filter((p) => p === '提示 5')).toHaveLength(1)
    expect(list).not.toContain('提示 1')
  })

  it('skips stored entries that are not text or are blank, and survives garbage', () => {
    writeKey('promptHistory', JSON.stringify(['a', 3, '  ', null, 'b']))
    expect(readPromptHistory()).toEqual(['a', 'b'])
    writeKey('promptHistory', 'not json')
    expect(readPromptHistory()).toEqual([])
    writeKey('promptHistory', '{"a":1}')
    expect(readPromptHistory()).toEqual([])
  })
})

describe('refused storage', () => {
  it('ignores errors on every operation', () => {
    const boom = () => {
      throw new Error('QuotaExceededError')
    }
    useStorage({ getItem: boom, setItem: boom, removeItem: boom })
    expect(() => saveDraft('image', { prompt: 'x' })).not.toThrow()
    expect(() => addPromptHistory('x')).not.toThrow()
    expect(readKey('theme')).toBeNull()
    expect(loadDraft('image')).toBeNull()
  })
})
