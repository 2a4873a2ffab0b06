// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import AssetCard from './AssetCard.vue'
import ShotCard from './ShotCard.vue'
import { makeIds, newShot, normaliseDraft, type AssetRecord, type ShotRecord } from '../studio/records'

const asset = (over: Partial<AssetRecord> = {}): AssetRecord => ({
  id: 'a1', kind: 'character', name: '林晚', desc: '女儿', prompt: 'p', enabled: true,
  status: 'idle', progress: 0, savedPath: '', thumb: '', error: '', ...over,
})
const shot = (over: Partial<ShotRecord> = {}): ShotRecord => ({ ...newShot('s1', 5), index: 3, prompt: 'p', ...over })

describe('AssetCard', () => {
  it.each([
    ['a prop without a picture', asset({ kind: 'prop' }), { icon: 'grid', kind: '道具' }],
    ['an unknown kind', asset({ kind: 'vehicle' }), { icon: 'grid', kind: '资产' }],
    ['a character', asset(), { icon: 'user', kind: '人物', run: '出图' }],
    ['a scene', asset({ kind: 'scene' }), { icon: 'image', kind: '场景' }],
    ['running', asset({ status: 'running', progress: 0.456 }), { percent: '46%', disabled: true }],
    ['failed', asset({ status: 'failed', error: '上游拒绝' }), { failed: true, error: '上游拒绝' }],
    ['done', asset({ status: 'done', savedPath: '/a.png', thumb: '/local?p=a' }), { view: true, run: '重出' }],
    ['disabled', asset({ enabled: false }), { off: true, toggleTip: '启用' }],
  ])('%s', (_n, a, want: Record<string, unknown>) => {
    const w = mount(AssetCard, { props: { asset: a } })
    if (want.icon) expect(w.find('[data-icon]').attributes('data-icon')).toBe(want.icon)
    if (want.kind) expect(w.find('[data-testid="asset-kind"]').text()).toBe(want.kind)
    if (want.percent) expect(w.find('[data-testid="run-percent"]').text()).toBe(want.percent)
    expect(w.find('[data-testid="asset-run"]').attributes('disabled') !== undefined).toBe(!!want.disabled)
    expect(w.find('[data-testid="asset-failed"]').exists()).toBe(!!want.failed)
    expect(w.find('[data-testid="asset-error"]').exists() ? w.find('[data-testid="asset-error"]').text() : undefined).toBe(want.error)
    expect(w.find('[data-testid="asset-view"]').exists()).toBe(!!want.view)
    if (want.run) expect(w.find('[data-testid="asset-run"]').text()).toBe(want.run)
    expect(w.classes('off')).toBe(!!want.off)
    expect(w.find('[data-testid="asset-toggle"]').attributes('title')).toBe(want.toggleTip ?? '不使用这个资产')
  })

  it("the toggle's click sends toggle only, not view", async () => {
    const a = asset({ status: 'done', savedPath: '/a.png', thumb: '/local?p=a' })
    const w = mount(AssetCard, { props: { asset: a } })
    await w.find('[data-testid="asset-toggle"]').trigger('click')
    expect(w.emitted('toggle')).toEqual([[a]])
    expect(w.emitted('view')).toBeUndefined()
    await w.find('[data-testid="asset-view"]').trigger('click')
    await w.find('[data-testid="asset-edit"]').trigger('click')
    await w.find('[data-testid="asset-run"]').trigger('click')
    expect([w.emitted('view')?.length, w.emitted('edit')?.length, w.emitted('run')?.length]).toEqual([1, 1, 1])
  })

  it('renders texts as text', () => {
    const w = mount(AssetCard, { props: { asset: asset({ name: '<img src=x onerror=alert(1)>', error: '<b>x</b>' }) } })
    expect(w.find('img').exists()).toBe(false)
    expect(w.find('.asset-name').text()).toBe('<img src=x onerror=alert(1)>')
  })
})

describe('ShotCard', () => {
  const map = { 院子: asset({ name: '院子', kind: 'scene', status: 'done', savedPath: '/y.png' }), 林晚: asset() }

  it.each([
    ['two characters with blanks', shot({ dialogues: [{ speaker: '林晚', line: ' 你好 ' }] }), { len: '5s · 2 字' }],
    ['no dialogue', shot(), { len: '5s' }],
    ['chips', shot({ scene: '院子', characters: ['林晚', '路人'], props: [''] }), {
      chips: [['院子', 'ready', '已有参考图，长相会保持一致'], ['林晚', 'pending', '这个资产还没出图，本镜会缺参考'], ['路人', 'missing', '剧本里没有这个资产']],
    }],
    ['done video in still mode', shot({ status: 'done', savedPath: '/c/s.MP4', thumb: '/local?p=s' }), { video: true, mark: false, done: true, run: '重新生成' }],
    ['done still in video mode', shot({ mode: 'video', status: 'done', savedPath: '/c/s.png', thumb: '/local?p=s' }), { video: false, mark: true, done: true }],
    ['failed with an error', shot({ status: 'failed', error: '生成失败了' }), { error: '生成失败了', done: false, failed: true, run: '生成本镜' }],
    ['running', shot({ status: 'running', progress: 0.2 }), { percent: '20%', run: '生成中…', disabled: true }],
    ['idle shows its number', shot(), { no: '3' }],
  ])('%s', (_n, s, want: Record<string, unknown>) => {
    const w = mount(ShotCard, { props: { shot: s, assetMap: map, ratio: '16:9' } })
    if (want.len) expect(w.find('[data-testid="shot-len"]').text()).toBe(want.len)
    if (want.chips)
      expect(w.findAll('[data-testid="asset-chip"]').map((c) => [c.text(), c.classes().find((k) => k !== 'asset-chip'), c.attributes('title')])).toEqual(want.chips)
    if ('video' in want) expect(w.find('[data-testid="shot-video"]').exists()).toBe(want.video)
    if ('video' in want && want.video) expect(w.find('video').attributes('preload')).toBe('metadata')
    if ('mark' in want) expect(w.find('[data-testid="video-mark"]').exists()).toBe(want.mark)
    if ('done' in want) expect(w.find('[data-testid="shot-done"]').exists()).toBe(want.done)
    if (want.error) expect(w.find('[data-testid="shot-error"]').text()).toBe(want.error)
    if (want.failed) expect(w.find('[data-testid="shot-failed"]').exists()).toBe(true)
    if (want.percent) expect(w.find('[data-testid="run-percent"]').text()).toBe(want.percent)
    if (want.run) expect(w.find('[data-testid="shot-run"]').text()).toBe(want.run)
    if (want.no) expect(w.find('[data-testid="shot-no"]').text()).toBe(want.no)
    expect(w.find('[data-testid="shot-run"]').attributes('disabled') !== undefined).toBe(!!want.disabled)
  })

  it('edits mode, prompt and lines in place and sets the shot id on drag', async () => {
    const s = reactive(shot({ dialogues: [{ speaker: '林父', line: '嗯' }] }))
    const w = mount(ShotCard, { props: { shot: s } })
    await w.find('[data-testid="mode-video"]').trigger('click')
    expect(s.mode).toBe('video')
    expect(w.find('.line-note').exists()).toBe(true)
    await w.find('[data-testid="shot-prompt"]').setValue('新的画面')
    await w.find('[data-testid="shot-line"]').setValue('回来了')
    expect([s.prompt, s.dialogues[0]!.line]).toEqual(['新的画面', '回来了'])
    const data = new Map<string, string>()
    await w.trigger('dragstart', { dataTransfer: { setData: (k: string, v: string) => data.set(k, v), effectAllowed: '' } })
    expect(data.get('text/plain')).toBe('s1')
    expect(w.emitted('dragstart')).toHaveLength(1)
    await w.trigger('drop')
    await w.find('[data-testid="shot-insert"]').trigger('click')
    await w.find('[data-testid="shot-remove"]').trigger('click')
    expect([w.emitted('drop')?.length, w.emitted('insert')?.length, w.emitted('remove')?.length]).toEqual([1, 1, 1])
  })

  it.each([
    ['lists that are not lists', { shots: [{ characters: 'x', props: 7, dialogues: { a: 1 } }] }],
    ['dialogues of the wrong shape', { shots: [{ dialogues: [null, 3, { speaker: {}, line: [] }] }] }],
    ['no fields at all', { shots: [{}] }],
    ['wrong scalar types', { shots: [{ prompt: 1, mode: 2, seconds: 'x', status: 'done', savedPath: 5, thumb: {} }] }],
  ])('a malformed draft (%s) mounts without a throw', (_n, raw) => {
    const d = normaliseDraft(raw, makeIds(() => 1))
    const w = mount(ShotCard, { props: { shot: d.shots[0]!, assetMap: {} } })
    expect(w.find('[data-testid="shot-card"]').exists()).toBe(true)
  })
})
