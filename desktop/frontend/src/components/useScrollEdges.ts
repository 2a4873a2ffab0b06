// Follows a scrolling element's edges: on scrolls, and when the element or its content (its
// first child) changes size. Resize observers report after layout, so nothing here forces one.
import { onBeforeUnmount, onMounted, reactive, type Ref } from 'vue'
import { scrollEdges } from '../widgets/scroll'

export function useScrollEdges(el: Ref<HTMLElement | null>) {
  const edges = reactive({ above: false, below: false })
  let observer: ResizeObserver | null = null

  function update() {
    const e = el.value
    if (!e) return
    const next = scrollEdges(e.scrollTop, e.clientHeight, e.scrollHeight)
    if (next.above !== edges.above) edges.above = next.above
    if (next.below !== edges.below) edges.below = next.below
  }

  onMounted(() => {
    const e = el.value
    if (!e) return
    e.addEventListener('scroll', update, { passive: true })
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(update)
      observer.observe(e)
      if (e.firstElementChild) observer.observe(e.firstElementChild)
    }
    update()
  })
  onBeforeUnmount(() => {
    el.value?.removeEventListener('scroll', update)
    observer?.disconnect()
  })
  return edges
}
