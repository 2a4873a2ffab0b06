import { describe, expect, it } from 'vitest'
import { asError, makeCall } from './bridge'

describe('bridge rejection rule', () => {
  it.each([
    ['  密码错误  ', '密码错误'],
    ['', '操作失败'],
    ['   ', '操作失败'],
    [null, '操作失败'],
    [undefined, '操作失败'],
    [42, '42'],
  ])('turns %j into an Error with message %j', (reason, message) => {
    const e = asError(reason)
    expect(e).toBeInstanceOf(Error)
    expect(e.message).toBe(message)
  })

  it('passes an Error through unchanged', () => {
    const original = new TypeError('x')
    expect(asError(original)).toBe(original)
  })

  it('wraps the global call and rejects with the native text', async () => {
    const seen: unknown[] = []
    const call = makeCall({
      call: async (method, ...args) => {
        seen.push([method, ...args])
        if (method === 'Bad') throw ' 网关出错了 '
        return { ok: 1 }
      },
      on() {},
      off() {},
    })
    await expect(call('Good', 1, 'a')).resolves.toEqual({ ok: 1 })
    await expect(call('Bad')).rejects.toThrow(/^网关出错了$/)
    expect(seen).toEqual([['Good', 1, 'a'], ['Bad']])
  })
})
