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

export interface Rect {
  left: number
  top: number
  right: number
  bottom: number
}
export interface Size {
  width: number
  height: number
}

/** Space kept between a popover and its trigger, and between a popover and the window's edge. */
export const POPOVER_GAP = 4
export const WINDOW_MARGIN = 8

/**
 * Where a popover of a measured size stands, in window coordinates (it is drawn `position:
 * fixed`, above every panel). It sits under its trigger, or above it when `up`, aligned with the
 * trigger's left edge ("start") or right edge ("end"), then moved sideways and vertically as
 * little as needed to lie wholly inside the window.
 */
export function popoverSpot(anchor: Rect, size: Size, view: Size, align: 'start' | 'end', up: boolean): { left: number; top: number } {
  const top = up ? anchor.top - POPOVER_GAP - size.height : anchor.bottom + POPOVER_GAP
  const left = align === 'end' ? anchor.right - size.width : anchor.left
  return {
    left: Math.max(WINDOW_MARGIN, Math.min(left, view.width - WINDOW_MARGIN - size.width)),
    top: Math.max(WINDOW_MARGIN, Math.min(top, view.height - WINDOW_MARGIN - size.height)),
  }
}

/** The height a popover may take: the menu rule's, but never more than the window can show. */
export function popoverMaxHeight(placement: Placement, windowHeight: number, cap = MENU_MAX): number {
  return Math.max(0, Math.min(placement.maxHeight, cap, windowHeight - 2 * WINDOW_MARGIN))
}
