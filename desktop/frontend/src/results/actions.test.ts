// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { deleteResults, exportAtSize, hideResults, restoreResult } from './actions'
import { ui } from '../stores/ui'
import { flush, installFakeBridge } from '../testing/fakeBridge'
import { PLATFORM_SIZES } from '../widgets/gallery'

const XHS = PLATFORM_SIZES.find((p) => p.key === 'xhs-feed')!
const img = (n: number) => ({ path: `/out/${n}.png`, kind: 'image' })
const vid = (n: number) => ({ path: `/out/${n}.mp4`, kind: 'video' })

function hooks() {
  const log: string[] = []
  return {
    log,
    busy: vi.fn((b: string) => log.push(`busy:${b}`)),
    reload: vi.fn(async () => void log.push('reload')),
    applied: vi.fn(() => void log.push('applied')),
    finish: vi.fn(() => void log.push('finish')),
  }
}

beforeEach(() => {
  ui.toast = null
  ui.showHidden = true
})

describe('sized export', () => {
  it('sends only the pictures and names the videos it left out', async () => {
    const fake = installFakeBridge({ ExportSized: { dir: '/exp', written: 3, upscaled: 0 } })
    expect(await exportAtSize([img(1), vid(1), img(2), vid(2), img(3)], XHS)).toBe(true)
    expect(fake.argsOf('ExportSized')).toEqual([[['/out/1.png', '/out/2.png', '/out/3.png'], XHS]])
    expect(ui.toast).toMatchObject({ kind: 'ok', message: '已按小红书 竖版导出 3 张（2 条视频没处理，本地改尺寸只支持图片）' })
  })

  it('with videos only, warns and calls nothing', async () => {
    const fake = installFakeBridge({ ExportSized: { dir: '/exp', written: 0 } })
    expect(await exportAtSize([vid(1)], XHS)).toBe(false)
    expect(fake.calls).toEqual([])
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '按平台尺寸只处理图片，视频请用「导出到文件夹」' })
  })

  it('warns about enlarged pictures with the suffix, and a cancelled dialog says nothing', async () => {
    installFakeBridge({ ExportSized: { dir: '/exp', written: 2, upscaled: 1 } })
    await exportAtSize([img(1), img(2), vid(1)], XHS)
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '已导出 2 张，其中 1 张原图不够大被放大了，会有点糊——下次出图选高一档（1 条视频没处理，本地改尺寸只支持图片）' })
    ui.toast = null
    installFakeBridge({ ExportSized: null })
    expect(await exportAtSize([img(1)], XHS)).toBe(false)
    expect(ui.toast).toBeNull()
  })
})

describe('hide and delete', () => {
  it('warns when some files had no trash to go to', async () => {
    installFakeBridge({ DeleteFiles: { recycled: 2, permanent: 1 } })
    const h = hooks()
    await deleteResults(['/a', '/b', '/c'], h)
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '已删除 3 个文件，其中 1 个所在位置没有回收站，已彻底删除' })
    expect(h.log).toEqual(['busy:delete', 'applied', 'reload', 'busy:', 'finish'])
  })

  it.each([
    ['HideResults', hideResults, '操作失败'],
    ['DeleteFiles', deleteResults, '删除失败'],
  ] as const)('a rejected %s leaves the dialog usable and reloads the list', async (method, act, fallback) => {
    installFakeBridge({ [method]: () => Promise.reject(new Error('')) })
    const h = hooks()
    await act(['/a'], h)
    expect(h.log).toEqual([`busy:${method === 'HideResults' ? 'hide' : 'delete'}`, 'reload', 'busy:'])
    expect(h.finish).not.toHaveBeenCalled()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: fallback })
    expect(ui.showHidden).toBe(true)
  })

  it('a reload that fails still clears the busy state', async () => {
    installFakeBridge({ DeleteFiles: () => Promise.reject(new Error('部分文件删不掉')) })
    const h = hooks()
    h.reload.mockImplementation(async () => {
      throw new Error('读不出来')
    })
    await deleteResults(['/a'], h).catch(() => {})
    expect(h.busy).toHaveBeenLastCalledWith('')
  })

  it('hiding reports the native count and turns showing hidden rows off', async () => {
    installFakeBridge({ HideResults: 0 })
    const h = hooks()
    await hideResults(['/a', '/b'], h)
    expect(ui.toast?.message).toBe('已从列表移走 0 个，文件都还在；点「显示全部」能找回来')
    expect(ui.showHidden).toBe(false)
    expect(h.finish).toHaveBeenCalled()
  })
})

describe('restore', () => {
  it('ignores a second click while it runs and clears the mark on failure', async () => {
    let fail: (e: Error) => void = () => {}
    const fake = installFakeBridge({ RestoreResult: () => new Promise((_, rej) => (fail = rej)) })
    const marks = new Set<string>()
    const reload = vi.fn(async () => {})
    const first = restoreResult({ id: 'loc_1' }, marks, reload)
    await restoreResult({ id: 'loc_1' }, marks, reload)
    expect(fake.argsOf('RestoreResult')).toEqual([['loc_1']])
    expect(marks.has('loc_1')).toBe(true)
    fail(new Error('远端文件已过期'))
    await first
    await flush()
    expect(marks.has('loc_1')).toBe(false)
    expect(reload).not.toHaveBeenCalled()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '远端文件已过期' })
  })
})
