// Lists of nodes outside the nodes view (policy cards, the policy editor)
// hold copies of the nodes; these follow the latency results and the
// clearing of results as they arrive.
import type { Ref } from 'vue'
import { onEvent, type Unsubscribe } from './bridge'
import { clearingMs } from './events'
import type { LatencyResult } from './types'

export interface ResultHolder {
  id: number
  latency?: number
  latencyError?: string
}

export function followResults(lists: () => Array<Ref<ResultHolder[]> | ResultHolder[]>): Unsubscribe {
  const each = (id: number, fn: (n: ResultHolder) => void): void => {
    for (const l of lists()) {
      const items = Array.isArray(l) ? l : l.value
      for (const n of items) if (n.id === id) fn(n)
    }
  }
  const offLatency = onEvent('latency', (data) => {
    const r = data as LatencyResult
    if (!r || typeof r.id !== 'number' || r.skipped) return
    each(r.id, (n) => {
      n.latency = r.latency
      n.latencyError = r.error ?? ''
    })
  })
  const offCleared = onEvent('results-cleared', (data) => {
    const c = (data ?? {}) as { ids?: number[] | null; latency?: boolean }
    if (!c.latency) return
    const ids = c.ids ?? []
    setTimeout(() => {
      for (const id of ids) {
        each(id, (n) => {
          n.latency = 0
          n.latencyError = ''
        })
      }
    }, clearingMs)
  })
  return () => {
    offLatency()
    offCleared()
  }
}
