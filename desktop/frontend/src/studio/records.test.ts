import { describe, expect, it } from 'vitest'
import {
  composeRequest,
  composeTitle,
  deleteShot,
  dialogueCount,
  insertShot,
  isVideoPath,
  mainLabel,
  mainLine,
  makeIds,
  moveShot,
  musicName,
  newShot,
  normaliseDraft,
  settingsSummary,
  shotChips,
  shotPrompt,
  shotRefs,
  stageStates,
  toDraft,
  type AssetRecord,
  type ShotRecord,
  type StudioLook,
} from './records'

const ids = () => makeIds(() => 1000)

export const asset = (over: Partial<AssetRecord> = {}): AssetRecord => ({
  id: 'a' + (over.name ?? 'x'),
  kind: 'character',
  name: 'x',
  desc: '',
  prompt: 'p',
  enabled: true,
  status: 'idle',
  progress: 0,
  savedPath: '',
  thumb: '',
  error: '',
  ...over,
})

export const shot = (over: Partial<ShotRecord> = {}): ShotRecord => ({ ...newShot('s1', 5), prompt: 'p', ...over })
const done = (name: string, over: Partial<AssetRecord> = {}) =>
  asset({ name, status: 'done', progress: 1, savedPath: `/pics/${name}.png`, ...over })

describe('the draft', () => {
  it.each([
    ['done', '/a.png', 'done', 1],
    ['done', '', 'idle', 0],
    ['running', '/a.png', 'idle', 0],
    ['failed', '/a.png', 'idle', 0],
    ['idle', '', 'idle', 0],
    ['nonsense', '', 'idle', 0],
  ])('status %s with path %j reads and writes as %s', (status, savedPath, want, progress) => {
    const d = normaliseDraft({ assets: [{ id: 'a1', status, savedPath, error: 'x', progress: 0.5 }], shots: [{ id: 's1', status, savedPath, error: 'x' }] }, ids())
    for (const r of [d.assets[0]!, d.shots[0]!]) expect([r.status, r.progress, r.error]).toEqual([want, progress, ''])
    const live = { ...d, assets: [{ ...d.assets[0]!, status: status as AssetRecord['status'], savedPath, error: 'e' }] }
    expect(toDraft(live).assets[0]).toMatchObject({ status: want, progress, error: '' })
  })

  it.each([
    ['not an object', 42, {}],
    ['lists that are not lists', { assets: 'x', shots: { a: 1 } }, { assets: [], shots: [] }],
    ['non-object elements dropped', { assets: [1, null, 'a', { name: 'n' }], shots: [[], { prompt: 'p' }] }, { assets: [{ name: 'n', enabled: true, kind: '' }], shots: [{ prompt: 'p', index: 1 }] }],
    ['wrong inner types', { shots: [{ id: 3, prompt: 5, characters: 'a', props: [1, 'b'], dialogues: 'x', mode: 'film', seconds: 'long' }] },
      { shots: [{ prompt: '', characters: [], props: ['b'], dialogues: [], mode: 'image', seconds: 5 }] }],
    ['dialogue members coerced', { shots: [{ dialogues: [{ speaker: 1, line: '好' }, 'x', { line: null }] }] }, { shots: [{ dialogues: [{ speaker: '', line: '好' }, { speaker: '', line: '' }] }] }],
    ['negative and infinite seconds take the base', { shotDuration: 7, shots: [{ seconds: -1 }, { seconds: 1e400 }, { seconds: 0 }] }, { shots: [{ seconds: 7 }, { seconds: 7 }, { seconds: 0 }] }],
    ['enabled not a boolean', { assets: [{ enabled: 'no' }, { enabled: false }] }, { assets: [{ enabled: true }, { enabled: false }] }],
    ['settings outside their lists', { style: '油画', ratio: '4:3', resolution: '4K', maxShots: -4, shotDuration: 'x', script: 7, bgm: '' },
      { style: '电影感写实', ratio: '9:16', resolution: '720p', maxShots: 'auto', shotDuration: 5, script: '', bgm: '' }],
    ['settings kept', { style: '国风水墨', ratio: '16:9', resolution: '1080p', maxShots: 20, shotDuration: 12 }, { style: '国风水墨', ratio: '16:9', resolution: '1080p', maxShots: 20, shotDuration: 12 }],
  ])('%s', (_name, raw, want) => {
    expect(normaliseDraft(raw, ids())).toMatchObject(want)
  })

  it('gives missing and repeated ids fresh ones and renumbers', () => {
    const d = normaliseDraft({ shots: [{ id: 'x', index: 9 }, { id: 'x', index: 9 }, { index: 2 }], assets: [{ id: 'k' }, { id: 'k' }, {}] }, ids())
    expect(new Set(d.shots.map((s) => s.id)).size).toBe(3)
    expect(d.shots[0]!.id).toBe('x')
    expect(d.shots.map((s) => s.index)).toEqual([1, 2, 3])
    expect(new Set(d.assets.map((a) => a.id)).size).toBe(3)
    expect(d.assets[1]!.id).toMatch(/^a1000_\d+$/)
  })

  it('writes nothing new for a tick: the text ignores progress', () => {
    const d = normaliseDraft({ assets: [{}], shots: [{}] }, ids())
    const before = JSON.stringify(toDraft(d))
    d.assets[0]!.status = 'running'
    d.assets[0]!.progress = 0.4
    d.shots[0]!.progress = 0.7
    expect(JSON.stringify(toDraft(d))).toBe(before)
    d.shots[0]!.prompt = 'edited'
    expect(JSON.stringify(toDraft(d))).not.toBe(before)
  })
})

describe('what a shot sends', () => {
  const talk = shot({
    prompt: '静帧画面',
    videoPrompt: '动起来',
    scene: '院子',
    characters: ['林晚', '林父'],
    props: ['相框'],
    dialogues: [
      { speaker: '林晚', line: '  爸 ' },
      { speaker: '林父', line: '嗯。' },
      { speaker: '林父', line: '   ' },
    ],
  })

  it('a video shot ends with the header and its lines; a still carries none', () => {
    expect(shotPrompt({ ...talk, mode: 'video' }, '写实')).toBe('写实\n动起来\n台词（角色开口说出）：\n林晚：「爸」\n林父：「嗯。」')
    expect(shotPrompt({ ...talk, mode: 'image' }, '写实')).toBe('写实\n静帧画面')
    expect(shotPrompt({ ...talk, mode: 'video', videoPrompt: undefined, dialogues: [] }, '写实')).toBe('写实\n静帧画面')
  })

  it('refers to done, enabled assets in the order scene, characters, props', () => {
    const assets = [done('相框'), done('林父'), done('院子'), done('林晚', { enabled: false })]
    expect(shotRefs(talk, assets)).toEqual(['/pics/院子.png', '/pics/林父.png', '/pics/相框.png'])
    expect(shotRefs(talk, [done('相框'), asset({ name: '院子' })])).toEqual(['/pics/相框.png']) // missing and idle: no block
  })

  it('chips: ready, pending, missing; and the spoken length', () => {
    const map = { 院子: done('院子'), 林晚: asset({ name: '林晚' }) }
    expect(shotChips(talk, map).map((c) => [c.name, c.state])).toEqual([
      ['院子', 'ready'],
      ['林晚', 'pending'],
      ['林父', 'missing'],
      ['相框', 'missing'],
    ])
    expect(shotChips(shot({ scene: 'constructor' }), {})[0]!.state).toBe('missing')
    expect(dialogueCount(shot({ dialogues: [{ speaker: 'a', line: ' 你 好 ' }] }))).toBe(2)
    expect(dialogueCount(talk)).toBe(3)
  })
})

describe('shot list edits', () => {
  const list = () => [1, 2, 3, 4].map((n) => shot({ id: `s${n}`, index: n }))
  const order = (l: ShotRecord[]) => l.map((s) => `${s.id}@${s.index}`)

  it.each([
    ['shot 1 dropped on 3', (l: ShotRecord[]) => moveShot(l, 0, 2), ['s2@1', 's3@2', 's1@3', 's4@4']],
    ['shot 4 dropped on 1', (l: ShotRecord[]) => moveShot(l, 3, 0), ['s4@1', 's1@2', 's2@3', 's3@4']],
    ['a drop on itself', (l: ShotRecord[]) => moveShot(l, 1, 1), ['s1@1', 's2@2', 's3@3', 's4@4']],
    ['insert after the second', (l: ShotRecord[]) => insertShot(l, 1, shot({ id: 'n' })), ['s1@1', 's2@2', 'n@3', 's3@4', 's4@5']],
    ['insert with nothing to follow goes last', (l: ShotRecord[]) => insertShot(l, -1, shot({ id: 'n' })), ['s1@1', 's2@2', 's3@3', 's4@4', 'n@5']],
    ['delete the first', (l: ShotRecord[]) => deleteShot(l, 0), ['s2@1', 's3@2', 's4@3']],
  ])('%s', (_n, edit, want) => {
    const l = list()
    edit(l)
    expect(order(l)).toEqual(want)
  })

  it('a new shot is an empty still of the base length', () => {
    expect(newShot('s9', 7)).toMatchObject({ prompt: '', mode: 'image', characters: [], props: [], dialogues: [], status: 'idle', seconds: 7 })
  })

  it('ids made in one millisecond stay apart', () => {
    const m = makeIds(() => 5)
    const a = m.shot(new Set())
    const b = m.shot(new Set([a]))
    expect(a).toBe('s5')
    expect(b).not.toBe(a)
    expect([m.asset(), m.asset()]).toEqual(['a5_0', 'a5_1'])
  })
})

describe('stages, labels and lines', () => {
  const look = (over: Partial<StudioLook> = {}): StudioLook => ({ assets: [], shots: [], active: -1, running: false, message: '', filmPath: '', ...over })
  const states = (l: StudioLook) => stageStates(l).map((s) => s.state).join(' ')
  const doneShot = shot({ status: 'done', savedPath: '/a.png' })

  it.each([
    ['empty', look(), 'idle idle idle idle', '一键成片'],
    ['writing', look({ active: 0, running: true }), 'active idle idle idle', '停止'],
    ['written', look({ assets: [asset()], shots: [shot()] }), 'done ready ready idle', '继续：出资产图'],
    ['no asset enabled', look({ assets: [done('a', { enabled: false })], shots: [shot()] }), 'done ready ready idle', '继续：出资产图'],
    ['assets running', look({ assets: [asset()], shots: [shot()], active: 1, running: true }), 'done active ready idle', '停止'],
    ['assets done', look({ assets: [done('a'), asset({ enabled: false })], shots: [shot()] }), 'done done ready idle', '继续：出分镜'],
    ['shots done', look({ assets: [done('a')], shots: [doneShot] }), 'done done done ready', '合成成片'],
    ['composing', look({ assets: [done('a')], shots: [doneShot], active: 3, running: true }), 'done done done active', '停止'],
    ['film made', look({ assets: [done('a')], shots: [doneShot], filmPath: '/f.mp4' }), 'done done done done', '重新合成'],
  ])('%s', (_n, l, want, label) => {
    expect(states(l)).toBe(want)
    expect(mainLabel(l)).toBe(label)
  })

  it('the line under the button', () => {
    expect(mainLine(look())).toBe('编剧 → 资产 → 分镜 → 成片，一路跑完')
    expect(mainLine(look({ shots: [shot({ seconds: 5 }), shot({ seconds: 6.5 })] }))).toBe('2 镜 · 约 11.5 秒')
    expect(mainLine(look({ running: true, message: '正在合成成片… 40%', shots: [shot()] }))).toBe('正在合成成片… 40%')
  })

  it('the settings summary and the music name', () => {
    const s = { style: '日系动画', maxShots: 'auto' as const, ratio: '9:16', resolution: '720p', bgm: '' }
    expect(settingsSummary(s)).toBe('日系动画 · 镜头数自动 · 9:16 · 720p')
    expect(settingsSummary({ ...s, maxShots: 12, bgm: '/m.wav' })).toBe('日系动画 · 12 镜 · 9:16 · 720p · BGM')
    expect(musicName('/home/u/音乐/歌.wav')).toBe('歌.wav')
    expect(musicName('C:\\music\\a.mp3')).toBe('a.mp3')
    expect(musicName('')).toBe('未选择')
  })
})

describe('the film request', () => {
  it.each([
    ['片名', '老屋', '片名'],
    ['', '\n  \t\n   老屋  \n第二行', '老屋'],
    ['', '一二三四五六七八九十一二三四五六七八九十', '一二三四五六七八九十一二'],
    ['', '一二三四五六七八九十一😀三', '一二三四五六七八九十一😀'],
    ['  ', '   ', '短剧成片'],
  ])('title %j with script %j is %j', (title, script, want) => expect(composeTitle(title, script)).toBe(want))

  it('sends each shot as a video only when its file is an MP4', () => {
    expect([isVideoPath('/a/b.MP4'), isVideoPath('/a/b.mp4'), isVideoPath('/a/mp4.png')]).toEqual([true, true, false])
    const d = normaliseDraft({ ratio: '16:9', bgm: '/m.wav', title: 'T', shots: [{ savedPath: '/x.MP4', seconds: 5 }, { savedPath: '/y.png', seconds: 3 }] }, ids())
    expect(composeRequest(d)).toEqual({
      title: 'T',
      ratio: '16:9',
      bgm: '/m.wav',
      shots: [
        { path: '/x.MP4', kind: 'video', seconds: 5 },
        { path: '/y.png', kind: 'image', seconds: 3 },
      ],
    })
  })
})
