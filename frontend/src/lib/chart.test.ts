import { describe, expect, it } from 'vitest'
import { chartFloor, chartHeight, chartPaths, chartWidth } from './chart'

function points(d: string): Array<[number, number]> {
  // The end point of each segment: after M, and the last pair of each C.
  return d
    .split(/(?=[MC])/)
    .map((seg) => seg.trim().slice(1).trim().split(' ').pop()!.split(',').map(Number) as [number, number])
}

describe('traffic chart', () => {
  it('scales to 1.15 times the largest sample, never below 1 KB/s', () => {
    expect(chartPaths([]).scale).toBe(chartFloor)
    expect(chartPaths([{ up: 10, down: 20 }]).scale).toBe(chartFloor)
    expect(chartPaths([{ up: 100_000, down: 20 }, { up: 0, down: 50_000 }]).scale).toBeCloseTo(115_000)
  })

  it('puts the newest sample at the right edge and 60 samples across the width', () => {
    const history = Array.from({ length: 75 }, (_, i) => ({ up: 0, down: i * 1000 }))
    const down = points(chartPaths(history).down)
    expect(down).toHaveLength(60)
    expect(down[0]![0]).toBe(0)
    expect(down[59]![0]).toBe(chartWidth)
    // The largest sample sits below the top: the scale has headroom.
    expect(down[59]![1]).toBeCloseTo(chartHeight - chartHeight / 1.15, 1)
  })

  it('starts at the left edge while fewer samples exist, and curves halfway between points', () => {
    const { down } = chartPaths([
      { up: 0, down: 0 },
      { up: 0, down: 2048 },
    ])
    const pts = points(down)
    expect(pts).toHaveLength(60)
    expect(pts[0]).toEqual([0, chartHeight])
    expect(pts[58]![1]).toBe(chartHeight)
    const step = chartWidth / 59
    const mid = Math.round((chartWidth - step / 2) * 100) / 100
    expect(down.endsWith(` C${mid},${chartHeight} ${mid},${pts[59]![1]} ${chartWidth},${pts[59]![1]}`)).toBe(true)
    expect(pts[59]![1]).toBeLessThan(chartHeight)
  })

  it('closes the download fill along the bottom', () => {
    const { downArea } = chartPaths([
      { up: 1, down: 1 },
      { up: 1, down: 1 },
    ])
    expect(downArea).toMatch(/ L300,80 L0,80 Z$/)
  })
})
