import { beforeEach, describe, expect, it } from 'vitest'
import { memoryStorage, useStorage } from '../storage'
import { auth } from './auth'
import { closeGuide, overlays } from './overlays'

let mem: ReturnType<typeof memoryStorage>
beforeEach(() => {
  mem = memoryStorage()
  useStorage(mem)
  auth.authed = false
  overlays.guide = false
})

describe('guide on sign-in', () => {
  it('opens at the first sign-in, and not again once closed', () => {
    auth.authed = true
    expect(overlays.guide).toBe(true)
    closeGuide()
    expect(mem.dump()['lumora.guideSeen']).toBe('1')
    auth.authed = false
    auth.authed = true
    expect(overlays.guide).toBe(false)
  })

  it('stays closed for a user who has seen it', () => {
    mem.setItem('lumora.guideSeen', '1')
    auth.authed = true
    expect(overlays.guide).toBe(false)
  })

  it('sign-out closes the recharge panel', () => {
    auth.authed = true
    overlays.recharge = true
    auth.authed = false
    expect(overlays.recharge).toBe(false)
  })
})
