// The page's copy of the program's settings record.
import { reactive } from 'vue'

export interface SettingsView {
  downloadDir: string
  concurrency: number
  autoRetry: boolean
  autoSave: boolean
  notifyOnDone: boolean
  writeRecipe: boolean
  pageSize: number
  theme: string
  accent: string
  configUnreadable: boolean
}

export const settings = reactive<SettingsView>({
  downloadDir: '',
  concurrency: 10,
  autoRetry: true,
  autoSave: true,
  notifyOnDone: true,
  writeRecipe: true,
  pageSize: 60,
  theme: '',
  accent: '',
  configUnreadable: false,
})

/**
 * Whether GetSettings has answered once. Until then nothing is saved: a theme toggle before
 * the answer must not write the page's defaults over the user's configuration.
 */
export const settingsState = reactive({ loaded: false })
