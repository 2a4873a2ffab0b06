// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import DramaView from './DramaView.vue'
import { exampleStoryboard } from '../studio/example'
import { forgetStudio } from '../studio/store'
import { loadDraft, memoryStorage, saveDraft, useStorage } from '../storage'
import { ui } from '../stores/ui'
import { installFakeBridge } from '../testing/fakeBridge'

const pending: Array<{ prompt: string; resolve: (v: unknown) => void }> = []

function storeExampleDraft(): void {
  const b = exampleStoryboard()
  const assets = b.characters.slice(0, 2).map((c, i) => ({ id: `a${i}`, kind: 'character', name: c.name, desc: c.desc, prompt: c.prompt, status: 'idle' }))
  const shots = b.shots.slice(0, 2).map((x, i) => ({ id: `s${i}`, prompt: x.imagePrompt, scene: x.scene, characters: x.characters, dialogues: x.dialogues, seconds: 5, status: 'idle' }))
  saveDraft('drama', { script: '老屋', title: '老屋', styleAnchor: b.styleAnchor, assets, shots })
}

/** The view with its cards drawn: they come over the frames after it mounts. */
async function mountView() {
  const w = mount(DramaView, { attachTo: document.body })
  for (let i = 0; i < 4; i++) {
    await new Promise((r) => requestAnimationFrame(r))
    await flushPromises()
  }
  return w
}

beforeEach(() => {
  useStorage(memoryStorage())
  forgetStudio()
  pending.length = 0
  ui.toast = null
  installFakeBridge({
    Generate: (req: unknown) => new Promise((resolve) => pending.push({ prompt: (req as { prompt: string }).prompt, resolve })),
    Balance: 100,
  })
})
afterEach(() => document.body.replaceChildren())

describe('drama view', () => {
  it('shows the empty state and fills the script from the example', async () => {
    const w = await mountView()
    expect(w.find('[data-testid="drama-empty"]').exists()).toBe(true)
    expect(w.find('[data-testid="main-button"]').text()).toBe('一键成片')
    expect(w.find('[data-testid="main-line"]').text()).toBe('编剧 → 资产 → 分镜 → 成片，一路跑完')
    await w.find('[data-testid="use-example"]').trigger('click')
    expect((w.find('[data-testid="drama-script"]').element as HTMLTextAreaElement).value).toContain('老屋')
    w.unmount()
  })

  it('runs outlive the view: an answer after unmounting lands in the store and the draft, and a reopened view shows the rest running', async () => {
    storeExampleDraft()
    const w = await mountView()
    expect(w.findAll('[data-testid="asset-card"]').length).toBe(2)
    expect(w.findAll('[data-testid="shot-card"]').length).toBe(2)
    await w.find('[data-testid="main-button"]').trigger('click')
    await flushPromises()
    expect(pending.length).toBe(2)
    expect(w.find('[data-testid="main-button"]').text()).toBe('停止')
    w.unmount()

    pending.shift()!.resolve({ savedPath: '/pics/a0.png', thumb: '/local?p=a0' })
    await flushPromises()
    const stored = loadDraft('drama') as { assets: Array<{ status: string; savedPath: string }> }
    expect(stored.assets[0]).toMatchObject({ status: 'done', savedPath: '/pics/a0.png' })

    const again = await mountView()
    await flushPromises()
    expect(again.find('[data-testid="main-button"]').text()).toBe('停止')
    const cards = again.findAll('[data-testid="asset-card"]')
    expect(cards[0]!.classes()).toContain('is-done')
    expect(cards[1]!.classes()).toContain('is-running')
    expect(pending.length).toBe(1) // nothing started twice
    again.unmount()
  })

  it('leaving the view writes a pending edit at once', async () => {
    storeExampleDraft()
    const w = await mountView()
    await w.find('[data-testid="shot-prompt"]').setValue('新的画面')
    await flushPromises()
    expect((loadDraft('drama') as { shots: Array<{ prompt: string }> }).shots[0]!.prompt).not.toBe('新的画面')
    w.unmount()
    expect((loadDraft('drama') as { shots: Array<{ prompt: string }> }).shots[0]!.prompt).toBe('新的画面')
  })

  it('a malformed draft opens without an error', async () => {
    saveDraft('drama', { assets: 'x', shots: [{ characters: 5, dialogues: [null, { line: 3 }], seconds: 'x' }, 7], ratio: {}, maxShots: -4 })
    const w = await mountView()
    await flushPromises()
    expect(w.findAll('[data-testid="shot-card"]').length).toBe(1)
    await w.find('[data-testid="settings-toggle"]').trigger('click')
    expect(w.find('[data-testid="settings-summary"]').text()).toBe('电影感写实 · 镜头数自动 · 9:16 · 720p')
    w.unmount()
  })
})
