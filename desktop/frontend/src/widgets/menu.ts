// Where an option menu opens: below its trigger unless there is clearly more room above.

export const MENU_MARGIN = 12
export const MENU_MIN = 140
export const MENU_MAX = 320

export interface Placement {
  up: boolean
  maxHeight: number
}

/** `top` and `bottom` of the trigger and the window height, all in CSS pixels. */
export function menuPlacement(top: number, bottom: number, windowHeight: number): Placement {
  const below = windowHeight - bottom - MENU_MARGIN
  const above = top - MENU_MARGIN
  const up = below < Math.min(MENU_MAX, above) && above > below
  const room = up ? above : below
  return { up, maxHeight: Math.min(MENU_MAX, Math.max(MENU_MIN, room)) }
}
