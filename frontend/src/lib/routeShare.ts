// Where this connection's traffic went: bytes per routing step and exit,
// from the polls of the core's live connections. Connections that closed
// since the last poll keep their bytes in the sums until the connection
// ends (reset).
import { exitLabel, stepLabel, type Connections } from './connLabels'

export interface ShareEntry {
  step: string
  // "规则集" or "场景" beside the step, or "".
  tag: string
  exit: string
  country: string
  direct: boolean
  bytes: number
}

export interface ShareView {
  // The five step and exit pairs with the most bytes.
  top: ShareEntry[]
  proxy: number
  direct: number
  // Proxy share of all bytes, a whole percent (0 without traffic).
  percent: number
  total: number
}

function keyOf(e: ShareEntry): string {
  return `${e.step}\u0000${e.tag}\u0000${e.exit}`
}

function add(sums: Map<string, ShareEntry>, e: ShareEntry): void {
  const k = keyOf(e)
  const sum = sums.get(k)
  sums.set(k, sum ? { ...sum, bytes: sum.bytes + e.bytes } : { ...e })
}

export class RouteShare {
  private open = new Map<string, ShareEntry>()
  private closed = new Map<string, ShareEntry>()
  private closedProxy = 0
  private closedDirect = 0

  update(list: Connections): void {
    const next = new Map<string, ShareEntry>()
    for (const c of list.connections ?? []) {
      const step = stepLabel(c)
      const exit = exitLabel(c)
      next.set(c.id, {
        step: step.text,
        tag: step.tag,
        exit: exit.text,
        country: exit.country,
        direct: exit.direct,
        bytes: (c.upload ?? 0) + (c.download ?? 0),
      })
    }
    for (const [id, e] of this.open) {
      if (next.has(id)) continue
      add(this.closed, e)
      if (e.direct) this.closedDirect += e.bytes
      else this.closedProxy += e.bytes
    }
    this.open = next
  }

  view(): ShareView {
    const pairs = new Map<string, ShareEntry>()
    for (const e of this.closed.values()) add(pairs, e)
    let proxy = this.closedProxy
    let direct = this.closedDirect
    for (const e of this.open.values()) {
      add(pairs, e)
      if (e.direct) direct += e.bytes
      else proxy += e.bytes
    }
    const top = [...pairs.values()]
      .filter((e) => e.bytes > 0)
      .sort((a, b) => b.bytes - a.bytes)
      .slice(0, 5)
    const total = proxy + direct
    return { top, proxy, direct, percent: total > 0 ? Math.round((proxy / total) * 100) : 0, total }
  }
}
