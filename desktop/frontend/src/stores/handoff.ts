// A request that one view leaves for the generator view, which takes it and clears it.
import { reactive } from 'vue'
import type { LibItem } from '../library'

export interface EditHandoff {
  item: LibItem
  prompt: string
}

export interface SetupHandoff {
  item: LibItem
  action: 'more' | 'remix' | 'reuse'
  n: number
}

export const handoff = reactive({
  edit: null as EditHandoff | null,
  setup: null as SetupHandoff | null,
})
