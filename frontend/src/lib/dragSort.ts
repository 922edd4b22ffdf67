// Reordering a list by dragging an item with the pointer.
//
// A primary-button press on an item (not on an ignored control) arms it; a
// vertical move of more than 4 px starts the drag. The dragged item follows
// the pointer, the items it passes shift by one pitch, the container
// scrolls near its top and bottom edges, and the release hands the start
// and target indexes to drop when they differ. A click right after a drag
// can be told apart (justDragged) so that it does not select.

export const dragThreshold = 4
export const edgeBand = 44

// The index the item lands on after moving by moved px (scrolling
// included), kept within the list.
export function dragTarget(start: number, moved: number, pitch: number, count: number): number {
  if (!(pitch > 0) || count <= 0) return start
  return Math.max(0, Math.min(count - 1, start + Math.round(moved / pitch)))
}

// Pixels to scroll this frame: a third of the distance into the band at
// either edge, rounded up (negative scrolls up).
export function edgeScroll(pointerY: number, top: number, bottom: number, band = edgeBand): number {
  if (pointerY < top + band) return -Math.ceil((top + band - pointerY) / 3)
  if (pointerY > bottom - band) return Math.ceil((pointerY - (bottom - band)) / 3)
  return 0
}

export interface DragSortOptions {
  container: () => HTMLElement | null
  // Selector of the items inside the container, in list order.
  item: string
  count: () => number
  enabled: () => boolean
  // Presses on these (a selector) never start a drag.
  ignore?: string
  drop: (from: number, to: number) => void
}

export function dragSort(o: DragSortOptions) {
  let armed: { index: number; y: number; scroll: number; pointer: number } | null = null
  let dragging = false
  let pitch = 0
  let lastY = 0
  let frame = 0
  // Set by a drag's release, cleared by the next press.
  let dragged = false

  function items(): HTMLElement[] {
    const c = o.container()
    return c ? [...c.querySelectorAll<HTMLElement>(o.item)] : []
  }

  function moved(): number {
    const c = o.container()
    return lastY - armed!.y + ((c?.scrollTop ?? 0) - armed!.scroll)
  }

  function paint(): void {
    if (!armed) return
    const list = items()
    const d = moved()
    const target = dragTarget(armed.index, d, pitch, o.count())
    list.forEach((el, i) => {
      let shift = 0
      if (i === armed!.index) shift = d
      else if (armed!.index < target && i > armed!.index && i <= target) shift = -pitch
      else if (armed!.index > target && i < armed!.index && i >= target) shift = pitch
      el.style.transform = shift ? `translateY(${shift}px)` : ''
      el.classList.toggle('dragging', i === armed!.index)
    })
  }

  function tick(): void {
    const c = o.container()
    if (!c || !dragging) return
    const r = c.getBoundingClientRect()
    const step = edgeScroll(lastY, r.top, r.bottom)
    if (step) {
      c.scrollTop += step
      paint()
    }
    frame = requestAnimationFrame(tick)
  }

  function onMove(e: PointerEvent): void {
    if (!armed || e.pointerId !== armed.pointer) return
    lastY = e.clientY
    if (!dragging) {
      if (Math.abs(lastY - armed.y) <= dragThreshold) return
      const list = items()
      if (list.length < 2) return
      pitch = list[1]!.getBoundingClientRect().top - list[0]!.getBoundingClientRect().top
      dragging = true
      o.container()?.classList.add('drag-sorting')
      frame = requestAnimationFrame(tick)
    }
    e.preventDefault()
    paint()
  }

  function finish(e: PointerEvent): void {
    if (!armed || e.pointerId !== armed.pointer) return
    const start = armed.index
    const target = dragging ? dragTarget(start, moved(), pitch, o.count()) : start
    const was = dragging
    for (const el of items()) {
      el.style.transform = ''
      el.classList.remove('dragging')
    }
    o.container()?.classList.remove('drag-sorting')
    cancelAnimationFrame(frame)
    armed = null
    dragging = false
    window.removeEventListener('pointermove', onMove)
    window.removeEventListener('pointerup', finish)
    window.removeEventListener('pointercancel', finish)
    if (was) {
      dragged = true
      if (target !== start) o.drop(start, target)
    }
  }

  function onPointerDown(e: PointerEvent): void {
    dragged = false
    if (e.button !== 0 || !o.enabled()) return
    const t = e.target as Element
    if (o.ignore && t.closest(o.ignore)) return
    const el = t.closest<HTMLElement>(o.item)
    const index = el ? items().indexOf(el) : -1
    if (index < 0) return
    armed = { index, y: e.clientY, scroll: o.container()?.scrollTop ?? 0, pointer: e.pointerId }
    lastY = e.clientY
    window.addEventListener('pointermove', onMove)
    window.addEventListener('pointerup', finish)
    window.addEventListener('pointercancel', finish)
  }

  // True for the click that ends a drag.
  function justDragged(): boolean {
    return dragged
  }

  return { onPointerDown, justDragged }
}
