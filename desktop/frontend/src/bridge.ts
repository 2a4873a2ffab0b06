// The one way the page talks to the native program. Both shells install `window.lumora`
// (through /bridge.js) before any page script runs; this module wraps it so that every call
// yields a promise and every failure is an Error whose message is the native text.
import { previewGlobal } from './preview'

export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason
  const text = reason == null ? '' : String(reason).trim()
  return new Error(text || '操作失败')
}

export type BridgeCall = (method: string, ...args: unknown[]) => Promise<unknown>

export function makeCall(global: LumoraGlobal): BridgeCall {
  return async (method, ...args) => {
    try {
      return await global.call(method, ...args)
    } catch (e) {
      throw asError(e)
    }
  }
}

// Without the global, a production page has nothing to talk to: every call fails plainly.
// (Both shells always install it; this only shows when index.html is opened some other way.)
const detached: LumoraGlobal = {
  call: () => Promise.reject(new Error('页面没有连上 Lumora 程序')),
  on() {},
  off() {},
}

function initialGlobal(): { global: LumoraGlobal; preview: boolean } {
  const installed = typeof window !== 'undefined' ? window.lumora : undefined
  if (installed) return { global: installed, preview: false }
  // `vite dev` only: canned answers. The production build drops this branch and the module.
  if (import.meta.env.DEV && import.meta.env.MODE !== 'test') return { global: previewGlobal(), preview: true }
  return { global: detached, preview: false }
}

const state = initialGlobal()
let target = state.global
let callTarget = makeCall(target)

export const bridge = {
  /** True only under `vite dev` without a program behind the page. */
  preview: state.preview,
  call(method: string, ...args: unknown[]): Promise<unknown> {
    return callTarget(method, ...args)
  },
  on(name: string, cb: (value: unknown) => void): void {
    target.on(name, cb)
  },
  off(name: string): void {
    target.off(name)
  },
}

/** Tests swap in a fake global. */
export function useBridgeGlobal(global: LumoraGlobal, preview = false): void {
  target = global
  callTarget = makeCall(global)
  bridge.preview = preview
}

/** A text for the user from a failure, with the caller's fallback for an empty message. */
export function errorText(e: unknown, fallback: string): string {
  const msg = e instanceof Error ? e.message.trim() : e == null ? '' : String(e).trim()
  return msg || fallback
}
