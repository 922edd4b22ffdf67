// What the page does on each event of the program. Handlers change
// pageState; the start-up sequence subscribes them in its order.
import { callApp, errorText } from './bridge'
import { notify, type ToastKind } from './actions'
import { translate } from './i18n'
import { receiveLogs, trimLogs } from './logFeed'
import { pageState, trafficHistoryLength } from './pageState'
import { receiveUpdateInfo, receiveUpdateState } from './updateFlow'
import {
  viewIds,
  type LatencyResult,
  type ProfileView,
  type SpeedResult,
  type StateInfo,
  type TestBegin,
  type Traffic,
  type UnlockResult,
  type ViewId,
} from './types'

// How long cleared results stay drawn as clearing before they go.
export const clearingMs = 160

// A failed background refresh keeps what the page shows; the next event
// refreshes again.
async function quietly<T>(op: () => Promise<T>): Promise<T | undefined> {
  try {
    return await op()
  } catch (e) {
    console.warn(errorText(e))
    return undefined
  }
}

// The whole list of the current group.
export async function reloadProfiles(): Promise<void> {
  const group = pageState.app?.currentGroupId ?? 0
  const list = await callApp<ProfileView[] | null>('GetProfiles', group)
  // A newer state may have switched the group meanwhile.
  if ((pageState.app?.currentGroupId ?? 0) === group) pageState.profiles = list ?? []
}

// Fetches the selected node when the list does not hold it.
export async function refreshSelected(): Promise<void> {
  const id = pageState.app?.selectedId ?? 0
  if (!id) {
    pageState.selectedCache = null
    return
  }
  if (pageState.profiles.some((p) => p.id === id)) return
  if (pageState.selectedCache?.id === id) return
  const node = await quietly(() => callApp<ProfileView>('GetProfile', id))
  if (node && (pageState.app?.selectedId ?? 0) === id) pageState.selectedCache = node
}

function ids(list: number[] | null | undefined): number[] {
  return Array.isArray(list) ? list : []
}

function profile(id: number): ProfileView | undefined {
  return pageState.profiles.find((p) => p.id === id)
}

function onState(data: unknown): void {
  const state = data as StateInfo
  if (!state || typeof state !== 'object') return
  const groupChanged = pageState.app !== null && pageState.app.currentGroupId !== state.currentGroupId
  pageState.app = state
  trimLogs()
  if (!state.running) {
    pageState.traffic.up = 0
    pageState.traffic.down = 0
    pageState.exit = null
  }
  if (groupChanged) {
    void quietly(reloadProfiles).then(() => refreshSelected())
  } else {
    void refreshSelected()
  }
}

function onProfiles(data: unknown): void {
  if (data !== (pageState.app?.currentGroupId ?? 0)) {
    // The cached copy may be stale all the same.
    pageState.selectedCache = null
    void refreshSelected()
    return
  }
  pageState.selectedCache = null
  void quietly(reloadProfiles).then(() => refreshSelected())
}

function onNavigate(data: unknown): void {
  if (viewIds.includes(data as ViewId)) pageState.page = data as ViewId
}

function onTraffic(data: unknown): void {
  const t = data as Traffic
  if (!t || typeof t !== 'object') return
  pageState.traffic.up = Number(t.up) || 0
  pageState.traffic.down = Number(t.down) || 0
  const history = pageState.traffic.history
  history.push({ up: pageState.traffic.up, down: pageState.traffic.down })
  if (history.length > trafficHistoryLength) history.splice(0, history.length - trafficHistoryLength)
}

// The counters every kind of test run starts from, and the run's ids.
function begin(data: unknown) {
  const b = (data ?? {}) as TestBegin
  const list = ids(b.ids)
  return { list, mode: b.mode ?? '', fresh: { total: list.length, done: 0, current: 0, group: b.group ?? '', names: b.names ?? {} } }
}

function onLatencyBegin(data: unknown): void {
  const { list, mode, fresh } = begin(data)
  Object.assign(pageState.latencyProgress, fresh, { mode, waiting: new Set(list), running: new Set<number>() })
}

function onLatencyStart(data: unknown): void {
  const id = data as number
  const p = pageState.latencyProgress
  p.waiting.delete(id)
  p.running.add(id)
  p.current = id
}

function onLatency(data: unknown): void {
  const r = data as LatencyResult
  if (!r || typeof r.id !== 'number') return
  const p = pageState.latencyProgress
  p.waiting.delete(r.id)
  p.running.delete(r.id)
  p.done = Math.min(p.total, p.done + 1)
  if (p.current === r.id) {
    const still = [...p.running]
    p.current = still.length ? still[still.length - 1]! : 0
  }
  const node = profile(r.id)
  if (!node) return
  if (!r.skipped) {
    node.latency = r.latency
    node.latencyError = r.error ?? ''
    node.latencyKind = r.kind || p.mode
  }
  if (r.exit) {
    node.country = r.exit.country
    node.countryIp = r.exit.ip
    node.countrySource = 'exit'
    node.countryAt = Math.floor(Date.now() / 1000)
  }
}

function onLatencyDone(): void {
  const p = pageState.latencyProgress
  p.mode = ''
  p.waiting = new Set()
  p.running = new Set()
}

function onSpeedBegin(data: unknown): void {
  const { list, fresh } = begin(data)
  const p = pageState.speedProgress
  for (const id of list) p.results.delete(id)
  Object.assign(p, fresh, { running: true, waiting: new Set(list) })
}

function onSpeedStart(data: unknown): void {
  const id = data as number
  const p = pageState.speedProgress
  p.waiting.delete(id)
  p.current = id
}

function onSpeedTick(data: unknown): void {
  const r = data as SpeedResult
  if (r && typeof r.id === 'number') pageState.speedProgress.results.set(r.id, r)
}

function onSpeed(data: unknown): void {
  const r = data as SpeedResult
  if (!r || typeof r.id !== 'number') return
  const p = pageState.speedProgress
  p.waiting.delete(r.id)
  p.results.set(r.id, r)
  p.done = Math.min(p.total, p.done + 1)
  if (p.current === r.id) p.current = 0
}

function onSpeedDone(): void {
  const p = pageState.speedProgress
  p.running = false
  p.current = 0
  p.waiting = new Set()
}

function onResultsCleared(data: unknown): void {
  const c = (data ?? {}) as { ids?: number[] | null; latency?: boolean; speed?: boolean }
  const list = ids(c.ids)
  for (const id of list) pageState.clearing.add(id)
  setTimeout(() => {
    for (const id of list) {
      if (c.speed) pageState.speedProgress.results.delete(id)
      if (c.latency) {
        const node = profile(id)
        if (node) {
          node.latency = 0
          delete node.latencyError
          delete node.latencyKind
        }
      }
      pageState.clearing.delete(id)
    }
  }, clearingMs)
}

function onUnlockBegin(data: unknown): void {
  Object.assign(pageState.unlockProgress, begin(data).fresh, { running: true })
}

function onUnlockStart(data: unknown): void {
  pageState.unlockProgress.current = data as number
}

function onUnlock(data: unknown): void {
  const r = data as UnlockResult
  pageState.unlockProgress.done += 1
  if (!r || !r.results || r.results.length === 0) return
  const node = profile(r.id)
  if (node) {
    node.unlock = r.results
    node.unlockAt = r.at
  }
}

function onUnlockDone(): void {
  pageState.unlockProgress.running = false
  pageState.unlockProgress.current = 0
}

function onError(data: unknown): void {
  notify(String(data), 'error')
}

function onNotice(data: unknown): void {
  const n = (data ?? {}) as { text?: unknown; kind?: unknown }
  const kind: ToastKind = n.kind === 'success' || n.kind === 'error' ? n.kind : 'info'
  notify(String(n.text ?? ''), kind)
}

function onNodeDnsFailed(data: unknown): void {
  const f = (data ?? {}) as { groupId?: number; host?: string }
  const group = pageState.app?.groups?.find((g) => g.id === f.groupId)
  if (!group) return
  const name = group.default ? translate('默认分组') : group.name
  notify(
    translate(
      '无法解析节点地址 {0}。有的机场要求用它自己的 DNS 解析节点，可以给“{1}”单独设置节点域名 DNS，不影响其他订阅。',
      f.host ?? '',
      name,
    ),
    'error',
    {
      label: translate('设置'),
      run: () => {
        pageState.editGroupId = group.id
        pageState.page = 'nodes'
      },
    },
  )
}

export const eventHandlers: Record<string, (data: unknown) => void> = {
  state: onState,
  profiles: onProfiles,
  navigate: onNavigate,
  'window-visible': (data) => {
    pageState.windowVisible = data === true
  },
  update: receiveUpdateInfo,
  'update-state': receiveUpdateState,
  traffic: onTraffic,
  logs: receiveLogs,
  exit: (data) => {
    pageState.exit = (data ?? null) as Record<string, unknown> | null
  },
  'latency-begin': onLatencyBegin,
  'latency-start': onLatencyStart,
  latency: onLatency,
  'latency-done': onLatencyDone,
  'speed-begin': onSpeedBegin,
  'speed-start': onSpeedStart,
  'speed-tick': onSpeedTick,
  speed: onSpeed,
  'speed-done': onSpeedDone,
  'results-cleared': onResultsCleared,
  'unlock-begin': onUnlockBegin,
  'unlock-start': onUnlockStart,
  unlock: onUnlock,
  'unlock-done': onUnlockDone,
  error: onError,
  notice: onNotice,
  'node-dns-failed': onNodeDnsFailed,
}
