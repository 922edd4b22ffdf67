// The update flow of the page: when the offer of a new release opens, the
// versions already offered (one local-storage key), the dialog's step as
// the download goes on, and the title bar's pill.
import { reactive } from 'vue'
import { runAction, saveSettingsMerged } from './actions'
import { callApp } from './bridge'
import { pageState } from './pageState'

export const updateSeenKey = 'tvk-update-seen'
// Only the last ones offered are written.
export const maxSeen = 5

export interface UpdateItem {
  current?: string
  latest?: string
  hasUpdate?: boolean
  url?: string
  notes?: string
}

export interface UpdateInfo {
  app?: UpdateItem
  core?: UpdateItem
}

export interface UpdateState {
  phase?: string
  version?: string
  done?: number
  total?: number
  viaProxy?: boolean
  error?: string
}

export interface UpdatedNotice {
  from?: string
  to?: string
  failed?: boolean
  notes?: string
}

export type UpdateStep = '' | 'offer' | 'unconnected' | 'downloading' | 'ready' | 'updated'

export const updateFlow = reactive({
  step: '' as UpdateStep,
  updated: null as UpdatedNotice | null,
  // Versions offered in this run: the pill stays until its offer is seen.
  offeredNow: [] as string[],
})

export function updateInfo(): UpdateInfo | null {
  return pageState.update as UpdateInfo | null
}

export function updateState(): UpdateState {
  return (pageState.updateState as UpdateState | null) ?? {}
}

// The version to offer: a newer program release the user has not ignored.
export function offeredVersion(info: UpdateInfo | null, ignored: unknown): string {
  const app = info?.app
  if (!app?.hasUpdate || !app.latest) return ''
  return app.latest === ignored ? '' : app.latest
}

export function currentOffer(): string {
  return offeredVersion(updateInfo(), pageState.app?.settings?.updateIgnored)
}

// The stored versions; a missing or unreadable value counts as none.
export function readSeen(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): string[] {
  try {
    const v: unknown = JSON.parse(storage?.getItem(updateSeenKey) ?? '[]')
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').slice(-maxSeen) : []
  } catch {
    return []
  }
}

// The list with the version added last, at most maxSeen long.
export function withSeen(seen: readonly string[], version: string): string[] {
  const out = seen.filter((v) => v !== version)
  out.push(version)
  return out.slice(-maxSeen)
}

function remember(version: string): void {
  if (!updateFlow.offeredNow.includes(version)) updateFlow.offeredNow.push(version)
  if (pageState.updateSeen.includes(version)) return
  pageState.updateSeen = withSeen(pageState.updateSeen, version)
  try {
    localStorage.setItem(updateSeenKey, JSON.stringify(pageState.updateSeen))
  } catch {
    // Without storage the offer may come again; nothing else is lost.
  }
}

// Opens the dialog at the step the download has reached, else the offer.
export function openUpdateDialog(): void {
  const phase = updateState().phase
  const offer = currentOffer()
  if (phase === 'downloading') updateFlow.step = 'downloading'
  else if (phase === 'ready') updateFlow.step = 'ready'
  else if (offer) updateFlow.step = 'offer'
  if (offer) remember(offer)
}

export function closeUpdateDialog(): void {
  updateFlow.step = ''
}

// A release check's answer from the background. A dialog already open
// keeps its step; the pill then still leads to the offer.
export function receiveUpdateInfo(info: unknown): void {
  pageState.update = (info ?? null) as Record<string, unknown> | null
  const offer = currentOffer()
  if (offer && !pageState.updateSeen.includes(offer) && !updateFlow.step) openUpdateDialog()
}

export function receiveUpdateState(data: unknown): void {
  const before = updateState().phase ?? ''
  const s = (data ?? {}) as UpdateState
  pageState.updateState = s as Record<string, unknown>
  const phase = s.phase ?? ''
  if (phase === 'ready' && before !== 'ready') updateFlow.step = 'ready'
  else if (phase === 'error' && updateFlow.step === 'downloading') updateFlow.step = 'offer'
  else if (phase === '' && updateFlow.step === 'downloading') updateFlow.step = ''
}

// The notice after an update: shown once.
export function receiveUpdated(notice: unknown): void {
  if (!notice || typeof notice !== 'object') return
  updateFlow.updated = notice as UpdatedNotice
  updateFlow.step = 'updated'
}

// Unless forced, a download without a connection asks first: it would go
// straight to the code-hosting service.
export async function startDownload(force = false): Promise<void> {
  if (!force && !pageState.app?.running) {
    updateFlow.step = 'unconnected'
    return
  }
  updateFlow.step = 'downloading'
  const done = await runAction(() => callApp('DownloadUpdate').then(() => true))
  if (!done && updateFlow.step === 'downloading') updateFlow.step = 'offer'
}

export async function connectFirst(): Promise<void> {
  updateFlow.step = ''
  await runAction(() => callApp('Connect'))
}

export async function cancelDownload(): Promise<void> {
  await runAction(() => callApp('CancelUpdate'))
}

export async function applyUpdate(): Promise<void> {
  await runAction(() => callApp('ApplyUpdate'))
}

export async function ignoreOffer(): Promise<void> {
  const version = currentOffer()
  updateFlow.step = ''
  if (version) await saveSettingsMerged({ updateIgnored: version })
}

export type Pill = { kind: 'downloading'; percent: number | null } | { kind: 'ready' } | { kind: 'offer'; version: string } | null

// The title bar's pill: a download under way, a package ready, or an
// offer not yet seen in this run.
export function pillState(): Pill {
  const s = updateState()
  if (s.phase === 'downloading') return { kind: 'downloading', percent: percentOf(s) }
  if (s.phase === 'ready') return { kind: 'ready' }
  const offer = currentOffer()
  if (offer && !updateFlow.offeredNow.includes(offer)) return { kind: 'offer', version: offer }
  return null
}

// Of the download: null without a total.
export function percentOf(s: UpdateState): number | null {
  if (!s.total || s.total <= 0) return null
  return Math.min(100, ((s.done ?? 0) / s.total) * 100)
}

// Back to a page that has just opened (for tests).
export function resetUpdateFlow(): void {
  updateFlow.step = ''
  updateFlow.updated = null
  updateFlow.offeredNow = []
}
