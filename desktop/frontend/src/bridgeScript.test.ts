// /bridge.js (desktop/app/bridge.js) run against a fake event stream and fetch: every call the
// page made ends, also when the stream broke and answers given meanwhile are gone.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const source = readFileSync(fileURLToPath(new URL('../../app/bridge.js', import.meta.url)), 'utf8')
const lostText = '连接中断，这一次的结果请到素材库查看'

interface Post {
  url: string
  body: string
  answer(status: number, body?: unknown): void
}

class FakeEventSource {
  onopen: (() => void) | null = null
  onmessage: ((ev: { data: string }) => void) | null = null
  constructor(readonly url: string) {}
  open() {
    this.onopen?.()
  }
  send(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) })
  }
}

function installBridge() {
  const win: { lumora?: LumoraGlobal } = {}
  const posts: Post[] = []
  let stream: FakeEventSource | undefined
  const fetchFake = (url: string, init: { body: string }) =>
    new Promise((resolve) => {
      posts.push({
        url,
        body: init.body,
        answer: (status, body) =>
          resolve({ ok: status >= 200 && status < 300, status, json: () => Promise.resolve(body ?? {}) }),
      })
    })
  const EventSourceFake = class extends FakeEventSource {
    constructor(url: string) {
      super(url)
      stream = this
    }
  }
  const cryptoFake = { getRandomValues: (a: Uint8Array) => a.fill(7) }
  // No MessageChannel: every request goes out at once.
  new Function('window', 'EventSource', 'fetch', 'crypto', 'MessageChannel', source)(
    win,
    EventSourceFake,
    fetchFake,
    cryptoFake,
    undefined,
  )
  return { lumora: win.lumora!, posts, stream: stream! }
}

const settled = () => new Promise((r) => setTimeout(r, 0))

function watch(p: Promise<unknown>) {
  const state: { value?: unknown; error?: string; done: boolean } = { done: false }
  p.then(
    (v) => Object.assign(state, { value: v, done: true }),
    (e: Error) => Object.assign(state, { error: e.message, done: true }),
  )
  return state
}

describe('bridge.js across a broken event stream', () => {
  it('asks after every accepted call when the stream opens again, and ends each one', async () => {
    const { lumora, posts, stream } = installBridge()
    stream.open()
    const kept = watch(lumora.call('Generate', { prompt: 'a' }))
    const gone = watch(lumora.call('Generate', { prompt: 'b' }))
    const running = watch(lumora.call('Generate', { prompt: 'c' }))
    await settled()
    expect(posts.map((p) => p.url.replace(/client=[0-9a-f]+/, 'client=X'))).toEqual([
      '/bridge/Generate?client=X&call=1',
      '/bridge/Generate?client=X&call=2',
      '/bridge/Generate?client=X&call=3',
    ])
    posts.forEach((p) => p.answer(202))
    await settled()

    stream.open() // the stream broke and came back
    await settled()
    expect(posts).toHaveLength(4)
    expect(posts[3].url).toMatch(/^\/bridge\/resync\?client=[0-9a-f]+$/)
    expect(JSON.parse(posts[3].body)).toEqual([1, 2, 3])
    posts[3].answer(200, { running: [3], answers: [{ kind: 'result', id: 1, result: { savedPath: '/a.png' } }] })
    await settled()

    expect(kept).toEqual({ value: { savedPath: '/a.png' }, done: true })
    expect(gone).toEqual({ error: lostText, done: true })
    expect(running.done).toBe(false)
    stream.send({ kind: 'result', id: 3, result: 'later' })
    await settled()
    expect(running).toEqual({ value: 'later', done: true })
  })

  it('asks after a call whose acceptance arrived after the stream opened again', async () => {
    const { lumora, posts, stream } = installBridge()
    stream.open()
    const call = watch(lumora.call('Balance'))
    await settled()
    stream.open() // not yet accepted: nothing to ask
    await settled()
    expect(posts).toHaveLength(1)
    posts[0].answer(202)
    await settled()
    expect(posts).toHaveLength(2)
    expect(JSON.parse(posts[1].body)).toEqual([1])
    posts[1].answer(200, { running: [], answers: [{ kind: 'result', id: 1, error: '余额不足' }] })
    await settled()
    expect(call).toEqual({ error: '余额不足', done: true })
  })

  it('does not ask on the first opening, nor about calls already answered', async () => {
    const { lumora, posts, stream } = installBridge()
    const call = watch(lumora.call('Echo', 1))
    await settled()
    posts[0].answer(202)
    stream.open()
    await settled()
    expect(posts).toHaveLength(1)
    stream.send({ kind: 'result', id: 1, result: [1] })
    await settled()
    expect(call).toEqual({ value: [1], done: true })
    stream.open()
    await settled()
    expect(posts).toHaveLength(1)
  })

  it('keeps waiting when the question itself fails, and asks again at the next opening', async () => {
    const { lumora, posts, stream } = installBridge()
    stream.open()
    const call = watch(lumora.call('Echo', 1))
    await settled()
    posts[0].answer(202)
    await settled()
    stream.open()
    await settled()
    posts[1].answer(503, { error: '程序正在退出' })
    await settled()
    expect(call.done).toBe(false)
    stream.open()
    await settled()
    expect(posts).toHaveLength(3)
    posts[2].answer(200, { running: [], answers: [] })
    await settled()
    expect(call).toEqual({ error: lostText, done: true })
  })
})
