// The program's version text, asked once and shown on the login card and in the settings.
import { ref } from 'vue'
import { bridge } from './bridge'

export const appVersion = ref('')

let pending: Promise<string> | null = null

export function loadVersion(): Promise<string> {
  pending ??= bridge
    .call('AppVersion')
    .then((v) => (appVersion.value = typeof v === 'string' ? v : ''))
    .catch(() => {
      pending = null
      return ''
    })
  return pending
}
