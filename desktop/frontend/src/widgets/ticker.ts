// One 3.5-second tick shared by every running card's rotating tip. It runs only while some
// card listens.
import { ref, type Ref } from 'vue'
import { TIP_MS } from './gallery'

export const tipTick: Ref<number> = ref(0)
let listeners = 0
let timer: ReturnType<typeof setInterval> | null = null

export function listenTips(): () => void {
  listeners++
  if (timer === null) timer = setInterval(() => tipTick.value++, TIP_MS)
  let done = false
  return () => {
    if (done) return
    done = true
    listeners--
    if (listeners === 0 && timer !== null) {
      clearInterval(timer)
      timer = null
    }
  }
}
