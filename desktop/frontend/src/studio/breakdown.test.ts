import { describe, expect, it } from 'vitest'
import { FakeClock } from '../queue/testing'
import { BREAKDOWN_STAGES, breakdownScript, shotCount, shotSeconds, type BreakdownEvent } from './breakdown'
import { exampleStoryboard, EXAMPLE_PREMISE } from './example'
import { normaliseDraft, makeIds } from './records'

const input = (over: Partial<Parameters<typeof breakdownScript>[0]> = {}) => ({
  script: '老屋',
  maxShots: 'auto' as const,
  shotDuration: 5,
  aspectRatio: '9:16',
  styleAnchor: '电影感写实',
  ...over,
})

async function run(over: Partial<Parameters<typeof breakdownScript>[0]> = {}) {
  const clock = new FakeClock()
  const events: BreakdownEvent[] = []
  const p = breakdownScript(input(over), (e) => events.push(e), clock)
  const total = BREAKDOWN_STAGES.reduce((n, s) => n + s.ms, 0)
  await clock.advance(total + 10)
  return { board: await p, events, clock }
}

describe('breakdownScript', () => {
  it('plays the four stages on the clock with a growing count, then says done', async () => {
    const clock = new FakeClock()
    const events: BreakdownEvent[] = []
    let settled = false
    void breakdownScript(input(), (e) => events.push(e), clock).then(() => (settled = true))
    await clock.advance(2199)
    expect(events[0]).toEqual({ type: 'status', stage: 1, message: '正在改编为节拍剧本…' })
    const first = events.filter((e) => e.type === 'progress' && e.stage === 1)
    expect(first[0]).toEqual({ type: 'progress', stage: 1, chars: Math.round(120 * 1.8) })
    expect(first.length).toBe(Math.floor(2199 / 120))
    expect(events.some((e) => e.type === 'status' && e.stage === 2)).toBe(false)
    await clock.advance(1)
    expect(events.at(-1)).toEqual({ type: 'status', stage: 2, message: '正在提取人物、场景、道具…' })
    await clock.advance(1800 + 2400 + 1199)
    expect(settled).toBe(false)
    await clock.advance(1)
    expect(settled).toBe(true)
    expect(events.at(-1)).toEqual({ type: 'done', stage: 4 })
    expect(events.filter((e) => e.type === 'status').map((e) => (e as { message: string }).message)).toEqual(
      BREAKDOWN_STAGES.map((s) => s.message),
    )
    expect(clock.pending()).toBe(0)
  })

  it.each([
    ['auto', 8],
    [20, 20],
    [2, 3],
  ] as const)('maxShots %j gives %i shots numbered from 1, cycling the example', async (maxShots, n) => {
    const { board } = await run({ maxShots })
    const example = exampleStoryboard().shots
    expect(board.shots.map((s) => s.index)).toEqual(Array.from({ length: n }, (_, i) => i + 1))
    board.shots.forEach((s, i) => expect(s.imagePrompt).toBe(example[i % 8]!.imagePrompt))
  })

  it('a stored maxShots of -4 loads as auto, which gives eight', async () => {
    const draft = normaliseDraft({ maxShots: -4 }, makeIds(() => 1))
    expect(draft.maxShots).toBe('auto')
    expect(shotCount(draft.maxShots, 8)).toBe(8)
  })

  it('with a base length of 12 no shot is shorter than 12 s, and none longer than 15', async () => {
    const { board } = await run({ shotDuration: 12 })
    for (const s of board.shots) {
      expect(s.duration).toBeGreaterThanOrEqual(12)
      expect(s.duration).toBeLessThanOrEqual(15)
    }
  })

  it.each([
    ['', 5, 5],
    ['一二三四五六七八九十一二三四五', 5, 6],
    ['一二三四五六七八九十一二三四五六七八九十', 5, 8],
    ['abcdefghijklmnopqrst一二三四五六七八九十一二三四五六七八九十', 5, 15],
    ['，。！？ 123', 5, 5], // punctuation and digits are not counted
  ])('a line of %j at base %i lasts %i s', (line, base, want) => expect(shotSeconds(line, base)).toBe(want))
})

describe('the example storyboard', () => {
  it('has the stated shape', () => {
    const b = exampleStoryboard()
    expect([b.characters.length, b.scenes.length, b.props.length, b.shots.length]).toEqual([3, 3, 2, 8])
    for (const a of [...b.characters, ...b.scenes, ...b.props]) expect(a.prompt.startsWith(b.styleAnchor + '，')).toBe(true)
    for (const a of b.characters) expect(a.prompt).toMatch(/三视图.*纯白背景/)
    for (const a of b.scenes) expect(a.prompt).toContain('无人物')
    for (const a of b.props) expect(a.prompt).toMatch(/特写.*纯白背景/)
    const names = (list: { name: string }[]) => new Set(list.map((x) => x.name))
    for (const s of b.shots) {
      expect(names(b.scenes).has(s.scene)).toBe(true)
      expect(s.characters.length).toBe(1)
      expect(names(b.characters).has(s.characters[0]!)).toBe(true)
      expect(s.props.length).toBeLessThanOrEqual(1)
      s.props.forEach((p) => expect(names(b.props).has(p)).toBe(true))
      expect(s.dialogues.length).toBeLessThanOrEqual(1)
      expect(s.dialogue).toBe(s.dialogues.map((d) => `${d.speaker}：${d.line}`).join(''))
    }
    expect(b.shots.filter((s) => s.dialogues.length > 0).length).toBe(5)
    const onScreen = new Set(b.shots.flatMap((s) => s.characters))
    const offScreen = b.shots.flatMap((s) => s.dialogues.map((d) => d.speaker)).filter((n) => !onScreen.has(n))
    expect(new Set(offScreen).size).toBe(1)
    expect(names(b.characters).has(offScreen[0]!)).toBe(true)
    expect(b.narration.length).toBeGreaterThan(20)
    expect(EXAMPLE_PREMISE.trim()).not.toBe('')
  })
})
