// Whether a scrolling panel has more content beyond its top or bottom edge, so the panel can
// show an edge fade there. A pixel of slack absorbs fractional scroll positions.
export function scrollEdges(scrollTop: number, clientHeight: number, scrollHeight: number): { above: boolean; below: boolean } {
  return { above: scrollTop > 1, below: scrollTop + clientHeight < scrollHeight - 1 }
}
