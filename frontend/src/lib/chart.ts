// The traffic chart's drawing: the last samples as smooth lines over a
// fixed area, the newest at the right edge, the oldest at the left.
import { trafficHistoryLength } from './pageState'

export const chartWidth = 300
export const chartHeight = 80
// The scale never drops below 1 KB/s, so an idle line lies flat.
export const chartFloor = 1024

export interface ChartPaths {
  // The top of the scale in bytes per second.
  scale: number
  down: string
  // The download line closed along the bottom, for its fill.
  downArea: string
  up: string
}

function round(n: number): number {
  return Math.round(n * 100) / 100
}

// Joins the points by cubic curves whose control points sit at the
// horizontal middle between two points.
function line(values: number[], scale: number): string {
  const step = chartWidth / (values.length - 1)
  const pts = values.map((v, i) => [round(i * step), round(chartHeight - (Math.max(0, v) / scale) * chartHeight)] as const)
  let d = `M${pts[0]![0]},${pts[0]![1]}`
  for (let i = 1; i < pts.length; i++) {
    const [px, py] = pts[i - 1]!
    const [x, y] = pts[i]!
    const mid = round((px + x) / 2)
    d += ` C${mid},${py} ${mid},${y} ${x},${y}`
  }
  return d
}

export function chartPaths(history: ReadonlyArray<{ up: number; down: number }>): ChartPaths {
  const recent = history.slice(-trafficHistoryLength)
  // Before the first sample nothing moved: the lines start at the left
  // edge even when the connection is young.
  const samples = [...Array<{ up: number; down: number }>(trafficHistoryLength - recent.length).fill({ up: 0, down: 0 }), ...recent]
  const peak = samples.reduce((m, s) => Math.max(m, s.up, s.down), 0)
  const scale = Math.max(chartFloor, peak * 1.15)
  const down = line(
    samples.map((s) => s.down),
    scale,
  )
  return {
    scale,
    down,
    downArea: `${down} L${chartWidth},${chartHeight} L0,${chartHeight} Z`,
    up: line(
      samples.map((s) => s.up),
      scale,
    ),
  }
}
