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
  /** Every page subscription to a native event goes through here; see `listen`. */
  listen(name: string, cb: (value: unknown) => void): () => void {
    return listen(name, cb)
  },
}

type Listener = (value: unknown) => void

// The global's `off(name)` drops every listener of the name, so two parts of the page that
// listen to one event would silence each other. The hub subscribes to the global once per
// name, fans each event out, and unsubscribes after the last of its own listeners has gone.
let hub = new Map<string, Set<{ cb: Listener }>>()

function listen(name: string, cb: Listener): () => void {
  const global = target
  let set = hub.get(name)
  if (!set) {
    const fresh = new Set<{ cb: Listener }>()
    set = fresh
    hub.set(name, fresh)
    global.on(name, (value) => {
      for (const entry of Array.from(fresh)) {
        try {
          entry.cb(value)
        } catch (e) {
          console.error(e)
        }
      }
    })
  }
  const entry = { cb }
  const own = set
  own.add(entry)
  let live = true
  return () => {
    if (!live) return
    live = false
    own.delete(entry)
    if (own.size === 0 && hub.get(name) === own) {
      hub.delete(name)
      global.off(name)
    }
  }
}

/** Tests swap in a fake global. */
export function useBridgeGlobal(global: LumoraGlobal, preview = false): void {
  target = global
  hub = new Map()
  callTarget = makeCall(global)
  bridge.preview = preview
}

/** A text for the user from a failure, with the caller's fallback for an empty message. */
export function errorText(e: unknown, fallback: string): string {
  const msg = e instanceof Error ? e.message.trim() : e == null ? '' : String(e).trim()
  return msg || fallback
}
