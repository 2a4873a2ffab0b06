// The one way the page talks to the native program: window.lumora.call(...), wrapped so that
// every rejection is an Error whose message is the native text.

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
