// @vitest-environment happy-dom
import { flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { auth } from '../stores/auth'
import { loadDraft, memoryStorage, saveDraft, useStorage } from '../storage'
import { installFakeBridge } from '../testing/fakeBridge'
import { forgetStudio, useStudio } from './store'

afterEach(() => {
  forgetStudio()
  auth.authed = false
})

describe("the page's studio", () => {
  it('is made once, reads the draft then, and flushes a pending save on page hide', async () => {
    useStorage(memoryStorage())
    installFakeBridge({})
    saveDraft('drama', { script: '老屋', title: '旧标题' })
    const studio = useStudio()
    expect(useStudio()).toBe(studio)
    expect(studio.state.title).toBe('旧标题')
    saveDraft('drama', { title: '别处写的' })
    expect(useStudio().state.title).toBe('旧标题') // read once
    studio.state.title = '新标题'
    await flushPromises()
    window.dispatchEvent(new Event('pagehide'))
    expect((loadDraft('drama') as { title: string }).title).toBe('新标题')
  })

  it('a sign-out is a stop request', async () => {
    useStorage(memoryStorage())
    installFakeBridge({})
    auth.authed = true
    const studio = useStudio()
    await flushPromises()
    expect(studio.state.abort).toBe(false)
    auth.authed = false
    await flushPromises()
    expect(studio.state.abort).toBe(true)
  })
})
