/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

/** The global that both shells install (through /bridge.js) before any page script runs. */
interface LumoraGlobal {
  call(method: string, ...args: unknown[]): Promise<unknown>
  on(name: string, cb: (value: unknown) => void): void
  off(name: string): void
}

interface Window {
  lumora?: LumoraGlobal
}
