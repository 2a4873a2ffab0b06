// The behaviour every popover and menu shares: drawn `position: fixed` above the panels and
// wholly inside the window (flipping upward and moving sideways when there is no room), closed
// by a press outside, Escape or Tab, with focus moved into it on open and back to its trigger on
// Escape, and the Up/Down keys moving between its entries.
import { nextTick, onBeforeUnmount, reactive, ref, type Ref } from 'vue'
import { MENU_MAX, menuPlacement, popoverMaxHeight, popoverSpot } from '../widgets/menu'

export interface PopoverOptions {
  /** The element the popover belongs to (trigger and popover inside); presses inside it keep it open. */
  root: Ref<HTMLElement | null>
  trigger: Ref<HTMLElement | null>
  panel: Ref<HTMLElement | null>
  align?: 'start' | 'end'
  /** Make the popover as wide as its trigger. */
  matchWidth?: boolean
  cap?: number
}

const ENTRY = '[role="option"], [role="menuitem"], button:not([disabled])'

export function usePopover(o: PopoverOptions) {
  const open = ref(false)
  const up = ref(false)
  const style = reactive<Record<string, string>>({})

  async function place() {
    const t = o.trigger.value
    if (!t || !open.value) return
    const r = t.getBoundingClientRect()
    const view = { width: window.innerWidth, height: window.innerHeight }
    const p = menuPlacement(r.top, r.bottom, view.height)
    up.value = p.up
    style.maxHeight = `${popoverMaxHeight(p, view.height, o.cap ?? MENU_MAX)}px`
    if (o.matchWidth) style.width = `${r.width}px`
    await nextTick()
    const panel = o.panel.value
    if (!panel) return
    const size = { width: panel.offsetWidth, height: panel.offsetHeight }
    const spot = popoverSpot(r, size, view, o.align ?? 'start', p.up)
    style.left = `${spot.left}px`
    style.top = `${spot.top}px`
  }

  function entries(): HTMLElement[] {
    return Array.from(o.panel.value?.querySelectorAll<HTMLElement>(ENTRY) ?? [])
  }

  function onOutside(e: Event) {
    const t = e.target as Node
    if (o.root.value?.contains(t) || o.panel.value?.contains(t)) return
    close()
  }
  function onScroll(e: Event) {
    // scrolling inside the popover itself moves nothing
    if (o.panel.value?.contains(e.target as Node)) return
    void place()
  }
  function onResize() {
    void place()
  }

  function listen(on: boolean) {
    const f = on ? 'addEventListener' : 'removeEventListener'
    document[f]('mousedown', onOutside, true)
    window[f]('resize', onResize)
    window[f]('scroll', onScroll, true)
  }

  /** Opens and puts focus on the selected entry, or the first. */
  async function show(focusSelector = '[aria-selected="true"], [aria-checked="true"]') {
    if (open.value) return
    open.value = true
    listen(true)
    await place()
    const list = entries()
    const target = o.panel.value?.querySelector<HTMLElement>(focusSelector) ?? list[0]
    target?.focus({ preventScroll: true })
  }

  function close(refocus = false) {
    if (!open.value) return
    open.value = false
    listen(false)
    if (refocus) o.trigger.value?.focus()
  }

  function toggle() {
    if (open.value) close()
    else void show()
  }

  /** Keyboard inside the popover: Up/Down/Home/End move, Escape closes, Tab closes and moves on. */
  function onKey(e: KeyboardEvent) {
    const list = entries()
    const at = list.indexOf(document.activeElement as HTMLElement)
    let next = -1
    if (e.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % list.length
    else if (e.key === 'ArrowUp') next = at <= 0 ? list.length - 1 : at - 1
    else if (e.key === 'Home') next = 0
    else if (e.key === 'End') next = list.length - 1
    else if (e.key === 'Escape') {
      e.preventDefault()
      e.stopPropagation()
      close(true)
      return
    } else if (e.key === 'Tab') {
      e.preventDefault()
      close(true)
      return
    }
    if (next >= 0 && list[next]) {
      e.preventDefault()
      list[next]!.focus()
    }
  }

  onBeforeUnmount(() => listen(false))
  return { open, up, style, show, close, toggle, onKey, place }
}
