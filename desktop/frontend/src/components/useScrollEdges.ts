// Follows a scrolling element's edges: on scrolls, on resizes of the element, and after each
// render of the component that uses it (sections shown or hidden change the content's height).
import { onBeforeUnmount, onMounted, onUpdated, reactive, type Ref } from 'vue'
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
    }
    update()
  })
  onUpdated(update)
  onBeforeUnmount(() => {
    el.value?.removeEventListener('scroll', update)
    observer?.disconnect()
  })
  return edges
}
