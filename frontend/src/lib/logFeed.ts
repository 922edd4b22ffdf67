// The log feed: joins the snapshot of GetLogs and the "logs" batches without
// showing a line twice, and keeps at most the user's limit of lines.
import { reactive } from 'vue'
import { pageState } from './pageState'
import type { LogBatch } from './types'

export const defaultLogLimit = 500

// The count of lines the page has seen; negative until the snapshot came,
// while batches wait in the queue.
let seen = -1
let queue: LogBatch[] = []

// Lines appended after the snapshot, counted for views that hold a copy of
// the list.
export const logStats = reactive({ appended: 0 })

export function logLimit(): number {
  const v = pageState.app?.settings?.logViewLimit
  return typeof v === 'number' && v > 0 ? v : defaultLogLimit
}

const zoneOffset = /^[+-]\d{4} /

function strip(line: string): string {
  return line.replace(zoneOffset, '')
}

export function trimLogs(): void {
  const over = pageState.logs.length - logLimit()
  if (over > 0) pageState.logs.splice(0, over)
}

function apply(batch: LogBatch): void {
  const lines = batch.lines ?? []
  const first = Math.max(0, seen - (batch.next - lines.length))
  for (const line of lines.slice(first)) {
    pageState.logs.push(strip(line))
    logStats.appended++
    trimLogs()
  }
  seen = Math.max(seen, batch.next)
}

// A "logs" event: queued until the snapshot, applied afterwards.
export function receiveLogs(data: unknown): void {
  const batch = data as LogBatch
  if (!batch || typeof batch.next !== 'number') return
  if (seen < 0) queue.push(batch)
  else apply(batch)
}

// The snapshot becomes the list; the queued batches follow it.
export function applySnapshot(snapshot: LogBatch): void {
  pageState.logs = (snapshot.lines ?? []).map(strip)
  seen = snapshot.next
  trimLogs()
  const waiting = queue
  queue = []
  for (const batch of waiting) apply(batch)
}

// Back to a page that has just opened (for tests).
export function resetLogFeed(): void {
  seen = -1
  queue = []
  logStats.appended = 0
}
