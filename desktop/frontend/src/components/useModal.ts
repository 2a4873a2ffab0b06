// What every dialog and full-window overlay does for keyboard and screen-reader users: focus
// moves into it when it opens, Tab and Shift+Tab stay inside it while it is open, Escape closes
// the topmost one, and focus goes back to the control that opened it when it closes.
import { nextTick, onBeforeUnmount, onMounted, type Ref } from 'vue'

export interface ModalOptions {
  /** Escape pressed while this is the topmost overlay; leave out to handle Escape yourself. */
  onEscape?: () => void
  /** The element to focus first; else the first focusable one, else the overlay itself. */
  initial?: () => HTMLElement | null | undefined
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), video[controls], [tabindex]:not([tabindex="-1"])'

const stack: HTMLElement[] = []

export function focusablesIn(el: HTMLElement): HTMLElement[] {
  return Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((e) => !e.closest('[inert]') && e.getClientRects().length > 0)
}

export function useModal(el: Ref<HTMLElement | null>, opts: ModalOptions = {}) {
  let opener: HTMLElement | null = null

  function onKey(e: KeyboardEvent) {
    const box = el.value
    if (!box || stack[stack.length - 1] !== box) return
    if (e.key === 'Escape' && opts.onEscape) {
      e.preventDefault()
      opts.onEscape()
      return
    }
    if (e.key !== 'Tab') return
    const list = focusablesIn(box)
    if (!list.length) {
      e.preventDefault()
      box.focus()
      return
    }
    const first = list[0]!
    const last = list[list.length - 1]!
    const active = document.activeElement as HTMLElement | null
    if (!active || !box.contains(active)) {
      e.preventDefault()
      ;(e.shiftKey ? last : first).focus()
    } else if (e.shiftKey && (active === first || active === box)) {
      e.preventDefault()
      last.focus()
    } else if (!e.shiftKey && active === last) {
      e.preventDefault()
      first.focus()
    }
  }

  onMounted(async () => {
    opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
    const box = el.value
    if (!box) return
    stack.push(box)
    if (!box.hasAttribute('tabindex')) box.setAttribute('tabindex', '-1')
    document.addEventListener('keydown', onKey)
    await nextTick()
    const target = opts.initial?.() ?? focusablesIn(box)[0] ?? box
    target.focus({ preventScroll: true })
  })

  onBeforeUnmount(() => {
    document.removeEventListener('keydown', onKey)
    const at = el.value ? stack.lastIndexOf(el.value) : -1
    if (at >= 0) stack.splice(at, 1)
    // back to the opener when it is still on the page (a card may have gone meanwhile)
    if (opener && opener.isConnected) opener.focus({ preventScroll: true })
  })
}
