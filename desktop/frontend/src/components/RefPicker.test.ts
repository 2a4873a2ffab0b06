// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import RefPicker from './RefPicker.vue'
import { ui } from '../stores/ui'
import { installFakeBridge, type FakeBridge } from '../testing/fakeBridge'

const settle = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0))
}

let fake: FakeBridge
let saved = 0
beforeEach(() => {
  ui.toast = null
  saved = 0
  fake = installFakeBridge({
    SaveInboundImage: () => `/tmp/lumora-paste/p${++saved}.png`,
    CheckReference: (p: unknown) => (String(p).includes('huge') ? '参考图「huge.png」太大了，请换一张' : ''),
    LocalURL: (p: unknown) => `/local?p=${encodeURIComponent(String(p))}`,
    PickImages: () => ['/pics/a.png', '/pics/b.png', '/pics/c.png'],
    RevealFile: null,
  })
})

function picker(paths: string[], max: number) {
  const w = mount(RefPicker, {
    props: { paths, max, 'onUpdate:paths': (p: string[]) => w.setProps({ paths: p }) },
    attachTo: document.body,
  })
  return w
}
const png = (name: string) => new File([new Uint8Array([137, 80, 78, 71])], name, { type: 'image/png' })

describe('reference picker', () => {
  it('adds only what fits from the dialog and says so', async () => {
    const w = picker(['/pics/x.png'], 3)
    await w.find('[data-testid="refs-add"]').trigger('click')
    await settle()
    expect(w.props('paths')).toEqual(['/pics/x.png', '/pics/a.png', '/pics/b.png'])
    expect(ui.toast?.message).toBe('已达上限，只添加了 2 张')
    w.unmount()
  })

  it('takes dropped images up to the limit and refuses other files', async () => {
    const w = picker([], 1)
    await w.find('[data-testid="ref-picker"]').trigger('drop', { dataTransfer: { files: [new File(['x'], 'a.txt', { type: 'text/plain' })] } })
    await settle()
    expect(ui.toast?.message).toBe('只能拖图片进来')
    expect(w.props('paths')).toEqual([])

    await w.find('[data-testid="ref-picker"]').trigger('drop', { dataTransfer: { files: [png('one.png'), png('two.png')] } })
    await settle()
    expect(w.props('paths')).toEqual(['/tmp/lumora-paste/p1.png'])
    expect(fake.argsOf('SaveInboundImage')).toHaveLength(1)
    expect(String(fake.argsOf('SaveInboundImage')[0]![0])).toMatch(/^data:image\/png;base64,/)
    expect(ui.toast?.message).toBe('已达上限，只添加了 1 张')
    w.unmount()
  })

  it('takes one of three pasted images into a picker with room for one', async () => {
    const w = picker(['/pics/x.png'], 2)
    const ev = new Event('paste', { cancelable: true }) as ClipboardEvent
    const item = (f: File) => ({ kind: 'file', type: f.type, getAsFile: () => f })
    Object.defineProperty(ev, 'clipboardData', { value: { items: [item(png('1.png')), item(png('2.png')), item(png('3.png'))] } })
    window.dispatchEvent(ev)
    await settle()
    expect(ev.defaultPrevented).toBe(true)
    expect(w.props('paths')).toEqual(['/pics/x.png', '/tmp/lumora-paste/p1.png'])
    expect(ui.toast).toMatchObject({ message: '已粘贴为参考图', kind: 'ok' })
    w.unmount()
    // no longer listening once the picker is gone
    const after = new Event('paste', { cancelable: true })
    Object.defineProperty(after, 'clipboardData', { value: { items: [item(png('4.png'))] } })
    window.dispatchEvent(after)
    expect(after.defaultPrevented).toBe(false)
  })

  it('removes a reference the program finds a problem with and keeps the others', async () => {
    const w = picker([], 4)
    await w.setProps({ paths: ['/pics/ok.png', '/pics/huge.png'] })
    await settle()
    expect(w.props('paths')).toEqual(['/pics/ok.png'])
    expect(ui.toast?.message).toBe('参考图「huge.png」太大了，请换一张')
    expect(w.findAll('[data-testid="ref-tile"] img')).toHaveLength(1)
    // each path is checked once while the picker is shown
    expect(fake.argsOf('CheckReference').map((a) => a[0])).toEqual(['/pics/ok.png', '/pics/huge.png'])
    w.unmount()
  })
})
