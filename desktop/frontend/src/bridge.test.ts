import { describe, expect, it } from 'vitest'
import { asError, bridge, makeCall } from './bridge'
import { installFakeBridge } from './testing/fakeBridge'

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

describe('event hub', () => {
  // The fake global, like the real one, drops every listener of a name on `off(name)`.
  it('keeps the other listeners of a name when one stops, and lets go of the global after the last', () => {
    const fake = installFakeBridge()
    const a: unknown[] = []
    const b: unknown[] = []
    const stopA = bridge.listen('composeProgress', (v) => a.push(v))
    const stopB = bridge.listen('composeProgress', (v) => b.push(v))
    fake.emit('composeProgress', 0.2)
    stopA()
    stopA() // a second stop changes nothing
    fake.emit('composeProgress', 0.5)
    expect(a).toEqual([0.2])
    expect(b).toEqual([0.2, 0.5])
    stopB()
    fake.emit('composeProgress', 0.9)
    expect(b).toEqual([0.2, 0.5])
    // subscribing again after the last stop reaches the global anew
    const c: unknown[] = []
    const stopC = bridge.listen('composeProgress', (v) => c.push(v))
    fake.emit('composeProgress', 1)
    expect(c).toEqual([1])
    stopC()
  })

  it('delivers to every listener even when one throws, and keeps names apart', () => {
    const fake = installFakeBridge()
    const seen: string[] = []
    const quiet = console.error
    console.error = () => {}
    try {
      const stops = [
        bridge.listen('updateProgress', () => {
          throw new Error('boom')
        }),
        bridge.listen('updateProgress', (v) => seen.push(`u:${v}`)),
        bridge.listen('composeProgress', (v) => seen.push(`c:${v}`)),
      ]
      fake.emit('updateProgress', 0.5)
      fake.emit('composeProgress', 0.7)
      stops.forEach((s) => s())
    } finally {
      console.error = quiet
    }
    expect(seen).toEqual(['u:0.5', 'c:0.7'])
  })
})
