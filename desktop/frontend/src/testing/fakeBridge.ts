// A scripted stand-in for window.lumora in unit tests: each method answers from a table
// (a value, or a function that may throw to reject), and every call is recorded.
import { useBridgeGlobal } from '../bridge'

export type Answer = unknown | ((...args: unknown[]) => unknown)

export interface FakeBridge {
  calls: { method: string; args: unknown[] }[]
  answers: Record<string, Answer>
  /** Calls of one method, arguments only. */
  argsOf(method: string): unknown[][]
  emit(name: string, value: unknown): void
}

export function installFakeBridge(answers: Record<string, Answer> = {}): FakeBridge {
  const listeners = new Map<string, ((v: unknown) => void)[]>()
  const fake: FakeBridge = {
    calls: [],
    answers,
    argsOf: (method) => fake.calls.filter((c) => c.method === method).map((c) => c.args),
    emit: (name, value) => listeners.get(name)?.forEach((cb) => cb(value)),
  }
  useBridgeGlobal({
    async call(method, ...args) {
      fake.calls.push({ method, args })
      if (!(method in fake.answers)) throw new Error(`未知方法 ${method}`)
      const a = fake.answers[method]
      return typeof a === 'function' ? await (a as (...x: unknown[]) => unknown)(...args) : a
    },
    on(name, cb) {
      listeners.set(name, [...(listeners.get(name) ?? []), cb])
    },
    off(name) {
      listeners.delete(name)
    },
  })
  return fake
}

/** Lets pending promise callbacks run. */
export const flush = () => new Promise((r) => setTimeout(r, 0))
