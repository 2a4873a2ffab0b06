// The writing stage's engine. It runs in the page and is scripted: four timed stages with
// their messages and a growing character count, then the example storyboard cut or cycled
// to the wanted number of shots. The script's text, the style and the ratio do not change it.
import type { Clock } from '../queue/queue'
import { exampleStoryboard, type Storyboard } from './example'

export interface BreakdownInput {
  script: string
  maxShots: 'auto' | number
  shotDuration: number
  aspectRatio: string
  styleAnchor: string
}

export type BreakdownEvent =
  | { type: 'status'; stage: number; message: string }
  | { type: 'progress'; stage: number; chars: number }
  | { type: 'done'; stage: number }

export const BREAKDOWN_STAGES = [
  { message: '正在改编为节拍剧本…', ms: 2200 },
  { message: '正在提取人物、场景、道具…', ms: 1800 },
  { message: '正在按节奏生成分镜…', ms: 2400 },
  { message: '正在撰写解说旁白…', ms: 1200 },
] as const
export const BREAKDOWN_TICK_MS = 120
export const MAX_SHOT_SECONDS = 15

/** How many shots: the example's eight for "auto", else at least three (not a number: eight). */
export function shotCount(maxShots: unknown, exampleShots: number): number {
  if (maxShots === 'auto') return exampleShots
  const n = Number(maxShots)
  if (!Number.isFinite(n) || n === 0) return exampleShots
  return Math.max(3, n)
}

/** A spoken line lengthens its shot: ⌈c / 3⌉ + 1 s for c CJK ideographs or ASCII letters. */
export function shotSeconds(dialogue: string, shotDuration: number): number {
  const c = (dialogue.match(/[\u4e00-\u9fa5A-Za-z]/g) ?? []).length
  const d = c > 0 ? Math.ceil(c / 3) + 1 : 0
  return Math.min(MAX_SHOT_SECONDS, Math.max(shotDuration, d))
}

const sleep = (clock: Clock, ms: number) => new Promise<void>((resolve) => clock.setTimeout(resolve, ms))

export async function breakdownScript(
  input: BreakdownInput,
  onEvent: (e: BreakdownEvent) => void,
  clock: Clock,
): Promise<Storyboard> {
  for (let i = 0; i < BREAKDOWN_STAGES.length; i++) {
    const { message, ms } = BREAKDOWN_STAGES[i]!
    const stage = i + 1
    onEvent({ type: 'status', stage, message })
    const began = clock.now()
    for (;;) {
      const spent = clock.now() - began
      if (spent >= ms) break
      await sleep(clock, Math.min(BREAKDOWN_TICK_MS, ms - spent))
      const now = clock.now() - began
      if (now >= ms) break
      onEvent({ type: 'progress', stage, chars: Math.round(now * 1.8) })
    }
  }
  const board = exampleStoryboard()
  const n = shotCount(input.maxShots, board.shots.length)
  const shots = []
  for (let i = 0; i < n; i++) {
    const from = board.shots[i % board.shots.length]!
    shots.push({
      ...from,
      index: i + 1,
      characters: [...from.characters],
      props: [...from.props],
      dialogues: from.dialogues.map((d) => ({ ...d })),
      duration: shotSeconds(from.dialogue, input.shotDuration),
    })
  }
  onEvent({ type: 'done', stage: BREAKDOWN_STAGES.length })
  return { ...board, shots }
}
