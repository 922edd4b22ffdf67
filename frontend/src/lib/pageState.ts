// The page's one shared store: every view reads and changes it directly.
import { reactive } from 'vue'
import type { SectionId } from './settingsIndex'
import type { ProfileView, SpeedResult, StateInfo, ViewId } from './types'

export const trafficHistoryLength = 60

export interface LatencyProgress {
  mode: string
  total: number
  done: number
  current: number
  waiting: Set<number>
  running: Set<number>
  names: Record<string, string>
  group: string
}

export interface SpeedProgress {
  running: boolean
  total: number
  done: number
  current: number
  waiting: Set<number>
  results: Map<number, SpeedResult>
  names: Record<string, string>
  group: string
}

export interface UnlockProgress {
  running: boolean
  total: number
  done: number
  current: number
  names: Record<string, string>
  group: string
}

function newState() {
  return {
    page: 'home' as ViewId,
    app: null as StateInfo | null,
    profiles: [] as ProfileView[],
    traffic: { up: 0, down: 0, history: [] as Array<{ up: number; down: number }> },
    logs: [] as string[],
    settingsSection: '' as SectionId | '',
    backupFile: '',
    routeProbe: '',
    update: null as Record<string, unknown> | null,
    countryNotice: false,
    exit: null as Record<string, unknown> | null,
    look: null as Record<string, unknown> | null,
    // The group whose editor the nodes view opens next (0: none).
    editGroupId: 0,
    // A copy of the selected node when it is not in profiles.
    selectedCache: null as ProfileView | null,
    latencyProgress: {
      mode: '',
      total: 0,
      done: 0,
      current: 0,
      waiting: new Set<number>(),
      running: new Set<number>(),
      names: {},
      group: '',
    } as LatencyProgress,
    speedProgress: {
      running: false,
      total: 0,
      done: 0,
      current: 0,
      waiting: new Set<number>(),
      results: new Map<number, SpeedResult>(),
      names: {},
      group: '',
    } as SpeedProgress,
    unlockProgress: { running: false, total: 0, done: 0, current: 0, names: {}, group: '' } as UnlockProgress,
    // Ids whose results are being cleared (drawn with an animation).
    clearing: new Set<number>(),
    // The last window-visible event; pollers also need the document visible.
    windowVisible: true,
    // The availability services the checks cover (UnlockServices).
    unlockServices: [] as unknown[],
    // The update flow's last UpdateState and the versions already offered.
    updateState: null as Record<string, unknown> | null,
    updateSeen: [] as string[],
    // Counts changes of the policy groups made outside their views (a
    // Clash import); the views reload when it moves.
    policiesVersion: 0,
  }
}

export type PageState = ReturnType<typeof newState>

export const pageState = reactive(newState()) as PageState

// Back to the state of a page that has just opened (for tests).
export function resetPageState(): void {
  Object.assign(pageState, newState())
}

// Views run their pollers only while this is true.
export function windowShown(): boolean {
  const visible = typeof document === 'undefined' || document.visibilityState !== 'hidden'
  return pageState.windowVisible && visible
}

// The node the state names as selected: from the list, else the cached copy.
export function selectedNode(): ProfileView | null {
  const id = pageState.app?.selectedId ?? 0
  if (!id) return null
  return pageState.profiles.find((p) => p.id === id) ?? (pageState.selectedCache?.id === id ? pageState.selectedCache : null)
}
