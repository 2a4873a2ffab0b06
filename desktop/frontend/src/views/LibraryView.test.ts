// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import LibraryView from './LibraryView.vue'
import EmptyView from './EmptyView.vue'
import GalleryCard from '../components/GalleryCard.vue'
import { memoryStorage, useStorage } from '../storage'
import { handoff } from '../stores/handoff'
import { settings } from '../stores/settings'
import { ui } from '../stores/ui'
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge'

const at = (m: number, d: number, h = 12) => new Date(2025, m - 1, d, h).getTime() / 1000
type Row = Record<string, unknown>
const row = (i: number, over: Row = {}): Row => ({
  id: `loc_${i}`, ts: at(8, 1), kind: 'image', model: 'nano-banana-2', prompt: `第 ${i} 张`, ratio: '1:1', resolution: '1K',
  path: `/out/${i}.png`, savedPath: `/out/${i}.png`, thumb: `/localthumb?p=${i}`, full: `/local?p=${i}`, ...over,
})

// The native query over a fixed list, as far as these tests need it.
function libraryAnswers(rows: Row[]) {
  const passing = (q: Record<string, unknown>) =>
    rows.filter((r) => (q.shown === 'all' || (q.shown === 'hidden' ? !!r.hidden : !r.hidden)) && (q.kind === 'all' || r.kind === q.kind) &&
      (!q.fav || r.fav === true) && (q.model === undefined || r.model === q.model) &&
      (!q.search || String(r.prompt).toLowerCase().includes(String(q.search).toLowerCase())))
  const withFile = (list: Row[]) => list.filter((r) => !r.deleted)
  return {
    LibraryQuery: (q: Record<string, unknown>) => {
      const list = passing(q)
      const from = Number(q.offset)
      const models = new Map<string, number>()
      for (const r of rows) models.set(String(r.model), (models.get(String(r.model)) ?? 0) + 1)
      return {
        rows: list.slice(from, from + Number(q.limit)), total: list.length, withFile: withFile(list).length,
        facets: { models: [...models].map(([value, count]) => ({ value, count })), groups: [] },
      }
    },
    LibraryIds: (q: Record<string, unknown>) => {
      const list = withFile(passing(q))
      return { ids: list.map((r) => r.id), paths: list.map((r) => r.path), kinds: list.map((r) => r.kind) }
    },
  }
}

let fake: FakeBridge
const wrappers: Array<ReturnType<typeof mount>> = []

async function view(rows: Row[], extra: Record<string, unknown> = {}) {
  fake = installFakeBridge({ ...libraryAnswers(rows), SaveSettings: null, ...extra })
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/library', component: LibraryView }, { path: '/:any(.*)', component: EmptyView }],
  })
  await router.push('/library')
  const w = mount(LibraryView, { global: { plugins: [router] }, attachTo: document.body })
  wrappers.push(w)
  await frames()
  return { w, router }
}

async function frames() {
  await flushPromises()
  for (let i = 0; i < 6; i++) {
    await new Promise((r) => requestAnimationFrame(r))
    await flushPromises()
  }
}

beforeEach(() => {
  useStorage(memoryStorage())
  ui.toast = null
  ui.showHidden = false
  handoff.setup = null
  handoff.edit = null
  Object.assign(settings, { pageSize: 10 })
})
afterEach(() => {
  for (const w of wrappers.splice(0)) w.unmount()
})

describe('library view', { timeout: 20_000 }, () => {
  it('shows the days with their counts, the set header and the file count', async () => {
    const rows = [
      row(1, { ts: at(8, 1, 1) }),
      row(2, { ts: at(7, 31, 22), group: '淘宝/天猫-0930', label: '白底主图' }),
      row(3, { ts: at(7, 31, 21), group: '淘宝/天猫-0930', label: '白底主图' }),
    ]
    const { w } = await view(rows)
    expect(w.findAll('[data-testid="lib-day"]').map((d) => d.text())).toEqual(['2025年8月1日 1', '2025年7月31日 2'])
    expect(w.find('[data-testid="lib-set"]').text()).toContain('淘宝/天猫-0930')
    expect(w.find('[data-testid="lib-set"]').text()).toContain('2 张')
    expect(w.find('[data-testid="lib-count"]').text()).toBe('3 个文件')
    expect(w.find('[data-testid="pager"]').exists()).toBe(false)
  })

  it('searches again on typing, drops an older answer that arrives late, and says when nothing matches', async () => {
    const { w } = await view([row(1), row(2, { prompt: '橘猫' })])
    const slow: Array<() => void> = []
    const answers = libraryAnswers([row(1), row(2, { prompt: '橘猫' })])
    fake.answers.LibraryQuery = (q: Record<string, unknown>) =>
      q.search === '橘' ? new Promise((res) => slow.push(() => res(answers.LibraryQuery(q)))) : answers.LibraryQuery(q)
    await w.find('[data-testid="lib-search"]').setValue('橘')
    await new Promise((r) => requestAnimationFrame(r))
    await w.find('[data-testid="lib-search"]').setValue('  没有  ')
    await new Promise((r) => requestAnimationFrame(r))
    await flushPromises()
    slow.forEach((f) => f()) // the first keystroke's answer comes last
    await flushPromises()
    expect(fake.argsOf('LibraryQuery').map((a) => (a[0] as Row).search)).toEqual(['', '橘', '没有'])
    expect(w.find('[data-testid="lib-empty"]').text()).toContain('没有匹配的素材')
  })

  it('selects across pages with 全选, and a reload keeps only what is still listed with a file', async () => {
    const rows = Array.from({ length: 25 }, (_, i) => row(i, i === 3 ? { deleted: true, savedPath: undefined } : {}))
    const { w } = await view(rows, { HideResults: 0 })
    await w.find('[data-testid="delete-mode"]').trigger('click')
    await w.find('[data-testid="select-all"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 24 / 24')
    rows.splice(0, 5) // another window deleted five rows
    fake.answers.HideResults = () => Promise.reject(new Error(''))
    await w.find('[data-testid="delete-go"]').trigger('click')
    await w.find('[data-testid="delete-hide"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 20 / 20')
    expect(w.find('[data-testid="delete-dialog"]').text()).toContain('这 20 个素材')
    expect(w.find('[data-testid="delete-hide"]').attributes('disabled')).toBeUndefined()
  })

  it('全选 holds no ids: the files are asked for at the export, and another search keeps only what both list', async () => {
    const rows = Array.from({ length: 25 }, (_, i) => row(i, i % 5 === 0 ? { prompt: `橘猫 ${i}` } : {}))
    const { w } = await view(rows, { ExportFiles: { dir: '/x', copied: 1 } })
    await w.find('[data-testid="export-mode"]').trigger('click')
    await w.find('[data-testid="select-all"]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('LibraryIds')).toEqual([])
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 25 / 25')
    // one card taken out on this page, then a search lists the cats only
    w.findComponent(GalleryCard).vm.$emit('select', w.findComponent(GalleryCard).props('item')) // loc_0, a cat
    await w.find('[data-testid="lib-search"]').setValue('橘猫')
    await frames()
    // asked once under the old search to pin the selection, then under the new one to prune it
    expect(fake.argsOf('LibraryIds').map((a) => (a[0] as Row).search)).toEqual(['', '橘猫'])
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 4 / 5')
    await w.find('[data-testid="lib-search"]').setValue('')
    await frames()
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 4 / 25')
    await w.find('[data-testid="export-go"]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('ExportFiles')).toEqual([[['/out/5.png', '/out/10.png', '/out/15.png', '/out/20.png'], expect.stringMatching(/^bulk-/)]])
  })

  it('exports everything but the ones taken out after 全选', async () => {
    const rows = Array.from({ length: 12 }, (_, i) => row(i, i === 3 ? { deleted: true, savedPath: undefined } : {}))
    const { w } = await view(rows, { ExportFiles: { dir: '/x', copied: 10 } })
    await w.find('[data-testid="export-mode"]').trigger('click')
    await w.find('[data-testid="select-all"]').trigger('click')
    w.findComponent(GalleryCard).vm.$emit('select', w.findComponent(GalleryCard).props('item'))
    await flushPromises()
    expect(w.find('[data-testid="sel-count"]').text()).toBe('已选 10 / 11')
    await w.find('[data-testid="export-go"]').trigger('click')
    await flushPromises()
    const exported = fake.argsOf('ExportFiles')[0]![0] as string[]
    expect(exported).toHaveLength(10)
    expect(exported).not.toContain('/out/0.png')
    expect(exported).not.toContain('/out/3.png')
    expect(ui.toast?.message).toBe('已导出 10 个文件')
  })

  it('mounts no more cards of the page being replaced while a search is on its way, nor past a first step while typing', async () => {
    // frames are stepped by hand: each step runs the callbacks asked for so far
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    const step = async () => {
      for (const cb of frames.splice(0)) cb(performance.now())
      await flushPromises()
    }
    try {
      settings.pageSize = 40
      const rows = Array.from({ length: 40 }, (_, i) => row(i, i < 3 ? { prompt: `橘猫 ${i}` } : {}))
      const answers = libraryAnswers(rows)
      let release: (() => void) | null = null
      fake = installFakeBridge({
        ...answers,
        LibraryQuery: (q: Record<string, unknown>) =>
          q.search ? new Promise((res) => (release = () => res(answers.LibraryQuery(q)))) : answers.LibraryQuery(q),
      })
      const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/library', component: LibraryView }] })
      await router.push('/library')
      const w = mount(LibraryView, { global: { plugins: [router] }, attachTo: document.body })
      wrappers.push(w)
      await flushPromises()
      const cards = () => w.findAll('[data-testid="card"]').length
      for (let i = 0; i < 2; i++) await step()
      const before = cards()
      expect(before).toBeGreaterThan(0)
      expect(before).toBeLessThan(40)
      await w.find('[data-testid="lib-search"]').setValue('橘猫')
      for (let i = 0; i < 3; i++) await step()
      expect(cards()).toBe(before) // held while the answer is on its way
      release!()
      await flushPromises()
      for (let i = 0; i < 3; i++) await step()
      expect(w.findAll('[data-testid="card"]').map((c) => c.attributes('data-id'))).toEqual(['loc_0', 'loc_1', 'loc_2'])
      // while typing goes on, a new list shows its first step of cards and no more
      await w.find('[data-testid="lib-search"]').setValue('')
      await flushPromises()
      for (let i = 0; i < 6; i++) await step()
      expect(w.find('[data-testid="lib-count"]').text()).toContain('40')
      const first = cards()
      expect(first).toBeGreaterThan(0)
      expect(first).toBeLessThan(20)
      // the typing pauses: the rest of the page comes
      await new Promise((r) => setTimeout(r, 300))
      for (let i = 0; i < 8; i++) await step()
      expect(cards()).toBe(40)
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('hands "再来 4 条" of a video to the video view without generating', async () => {
    const video = row(9, { kind: 'video', ratio: '16:9', resolution: '720p', duration: '5s', path: '/out/9.mp4', savedPath: '/out/9.mp4' })
    const { w, router } = await view([video])
    w.findComponent(GalleryCard).vm.$emit('more', w.findComponent(GalleryCard).props('item'), 4)
    await flushPromises()
    expect(handoff.setup).toMatchObject({ action: 'more', n: 4, item: { id: 'loc_9', kind: 'video', savedPath: '/out/9.mp4' } })
    expect(handoff.setup?.item).not.toHaveProperty('progress')
    expect(router.currentRoute.value.path).toBe('/video')
    expect(fake.argsOf('Generate')).toEqual([])
  })

  it('goes back to page 1 on a new kind and clamps the page when rows go away', async () => {
    const rows = Array.from({ length: 25 }, (_, i) => row(i))
    const { w } = await view(rows)
    await w.findAll('.pager-pages button').find((b) => b.text() === '3')!.trigger('click')
    await frames()
    expect((fake.argsOf('LibraryQuery').at(-1)![0] as Row).offset).toBe(20)
    rows.splice(10)
    fake.answers.ShowResult = null
    w.findComponent(GalleryCard).vm.$emit('show', w.findComponent(GalleryCard).props('item'))
    await frames()
    expect(fake.argsOf('ShowResult')).toEqual([['loc_20']])
    // page 3 no longer exists: the view asks for the last page there is
    expect((fake.argsOf('LibraryQuery').at(-1)![0] as Row).offset).toBe(0)
    expect(w.findAll('[data-testid="lib-day"]').length).toBe(1)
    expect(ui.toast?.message).toBe('已恢复显示')

    await w.findAll('.pager-pages button').find((b) => b.text() === '1')?.trigger('click')
    await w.findAll('[data-testid="lib-kind"] button').find((b) => b.text() === '视频')!.trigger('click')
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).toMatchObject({ kind: 'video', offset: 0 })
    expect(w.find('[data-testid="lib-empty"]').text()).toContain('素材库还是空的')
  })

  it('filters by chips that can be removed, and keeps filters and sort across a restart', async () => {
    const rows = [row(1, { fav: true }), row(2, { model: 'flux' }), row(3, { fav: true, model: 'flux' })]
    const { w } = await view(rows)
    await w.find('[data-testid="lib-fav"]').trigger('click')
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).toMatchObject({ fav: true, shown: 'shown', sort: 'newest', facets: true })
    expect(w.findAll('[data-testid="card"]').map((c) => c.attributes('data-id'))).toEqual(['loc_1', 'loc_3'])
    // the model menu offers the models present, with their counts
    await w.find('[data-testid="lib-model"] .smenu-trigger').trigger('click')
    const options = document.body.querySelectorAll('[role="option"]')
    const flux = [...options].find((o) => o.textContent?.includes('flux'))!
    expect(flux.querySelector('.smenu-note')?.textContent).toBe('2')
    ;[...options].find((o) => o.textContent?.includes('flux'))!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).toMatchObject({ fav: true, model: 'flux' })
    expect(w.findAll('[data-testid="lib-chip"]').map((c) => c.attributes('data-key'))).toEqual(['model', 'fav'])
    expect(w.findAll('[data-testid="card"]').map((c) => c.attributes('data-id'))).toEqual(['loc_3'])
    await w.find('[data-testid="lib-sort"] .smenu-trigger').trigger('click')
    ;[...document.body.querySelectorAll('[role="option"]')].find((o) => o.textContent?.includes('最早在前'))!
      .dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).toMatchObject({ sort: 'oldest' })

    // removing the ★ chip lists flux's rows with and without ★
    await w.findAll('[data-testid="lib-chip"]').find((c) => c.attributes('data-key') === 'fav')!.find('[data-testid="lib-chip-remove"]').trigger('click')
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).not.toHaveProperty('fav')
    expect(w.findAll('[data-testid="card"]').map((c) => c.attributes('data-id')).sort()).toEqual(['loc_2', 'loc_3'])

    // only the removed ones, then back
    await w.find('[data-testid="only-hidden"]').trigger('click')
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).toMatchObject({ shown: 'hidden' })
    expect(w.findAll('[data-testid="lib-chip"]').map((c) => c.text())).toContain('只看移走的 ×')
    await w.findAll('[data-testid="lib-chip"]').find((c) => c.attributes('data-key') === 'shown')!.find('[data-testid="lib-chip-remove"]').trigger('click')
    await frames()
    expect(fake.argsOf('LibraryQuery').at(-1)![0]).toMatchObject({ shown: 'shown' })

    // a restart: the view opens again with the model filter and the sort it had
    w.unmount()
    wrappers.splice(wrappers.indexOf(w), 1)
    const again = await view(rows)
    expect(fake.argsOf('LibraryQuery')[0]![0]).toMatchObject({ model: 'flux', sort: 'oldest' })
    expect(again.w.findAll('[data-testid="lib-chip"]').map((c) => c.text())).toEqual([expect.stringContaining('模型：')])
  })

  it('stars a card and a selection', async () => {
    const rows = [row(1), row(2), row(3)]
    const { w } = await view(rows, {
      FavouriteResults: (ids: string[], on: boolean) => {
        for (const r of rows) if (ids.includes(String(r.id))) r.fav = on
        return ids.length
      },
    })
    await w.find('[data-id="loc_2"] [data-testid="card-fav"]').trigger('click')
    await frames()
    expect(fake.argsOf('FavouriteResults')).toEqual([[['loc_2'], true]])
    expect(w.find('[data-id="loc_2"] [data-testid="card-fav"]').attributes('aria-pressed')).toBe('true')
    await w.find('[data-id="loc_2"] [data-testid="card-fav"]').trigger('click')
    await frames()
    expect(fake.argsOf('FavouriteResults').at(-1)).toEqual([['loc_2'], false])
    expect(w.find('[data-id="loc_2"] [data-testid="card-fav"]').attributes('aria-pressed')).toBe('false')

    await w.find('[data-testid="export-mode"]').trigger('click')
    await w.find('[data-testid="select-all"]').trigger('click')
    await w.find('[data-testid="sel-fav"]').trigger('click')
    await frames()
    expect(fake.argsOf('FavouriteResults').at(-1)).toEqual([['loc_1', 'loc_2', 'loc_3'], true])
    expect(ui.toast?.message).toBe('已收藏 3 个')
    expect(w.findAll('[data-testid="card-fav"]').map((b) => b.attributes('aria-pressed'))).toEqual(['true', 'true', 'true'])
  })

  it('shows the counts of a bulk delete and cancels it, listing what went', async () => {
    const rows = Array.from({ length: 6 }, (_, i) => row(i))
    let answer: ((v: unknown) => void) | null = null
    const { w } = await view(rows, {
      DeleteFiles: () => new Promise((res) => (answer = res)),
      CancelBulk: null,
    })
    await w.find('[data-testid="delete-mode"]').trigger('click')
    await w.find('[data-testid="select-all"]').trigger('click')
    await w.find('[data-testid="delete-go"]').trigger('click')
    await w.find('[data-testid="delete-files"]').trigger('click')
    await flushPromises()
    const [paths, job] = fake.argsOf('DeleteFiles')[0] as [string[], string]
    expect(paths).toHaveLength(6)
    expect(w.find('[data-testid="bulk-count"]').text()).toBe('正在删除 0 / 6')
    fake.emit('bulkProgress', { job: 'someone-else', done: 5, total: 9 })
    fake.emit('bulkProgress', { job, done: 2, total: 6 })
    await flushPromises()
    expect(w.find('[data-testid="bulk-count"]').text()).toBe('正在删除 2 / 6')
    await w.find('[data-testid="bulk-cancel"]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('CancelBulk')).toEqual([[job]])
    expect(w.find('[data-testid="bulk-count"]').text()).toContain('正在停下')
    rows.splice(0, 3)
    answer!({ recycled: 3, permanent: 0, failed: 0, cancelled: true, done: ['/out/0.png', '/out/1.png', '/out/2.png'] })
    await frames()
    expect(w.find('[data-testid="bulk"]').exists()).toBe(false)
    expect(ui.toast?.message).toBe('已取消：删除了 3 个文件（在回收站里），其余 3 个没动')
    expect(w.find('[data-testid="lib-count"]').text()).toBe('3 个文件')
  })
})
