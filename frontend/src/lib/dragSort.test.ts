import { describe, expect, it } from 'vitest'
import { dragTarget, edgeScroll } from './dragSort'

describe('drag sorting', () => {
  it.each([
    [2, 0, 40, 10, 2],
    [2, 19, 40, 10, 2],
    [2, 21, 40, 10, 3],
    [2, -61, 40, 10, 0],
    [2, -60, 40, 10, 1],
    [2, -500, 40, 10, 0],
    [2, 5000, 40, 10, 9],
    [0, 100, 0, 10, 0],
  ])('from %d moved %d px with pitch %d in %d items lands on %d', (start, moved, pitch, count, want) => {
    expect(dragTarget(start, moved, pitch, count)).toBe(want)
  })

  it.each([
    [300, 0, 600, 0],
    [44, 0, 600, 0],
    [43, 0, 600, -1],
    [14, 0, 600, -10],
    [0, 0, 600, -15],
    [557, 0, 600, 1],
    [600, 0, 600, 15],
  ])('a pointer at %d in a box from %d to %d scrolls %d px a frame', (y, top, bottom, step) => {
    expect(edgeScroll(y, top, bottom)).toBe(step)
  })
})
