// The records the program sends the page, as far as the page reads them.
// Every record may carry more keys than listed here.

export interface Settings {
  language?: string
  logViewLimit?: number
  [key: string]: unknown
}

export interface Group {
  id: number
  name: string
  url?: string
  default?: boolean
  [key: string]: unknown
}

export interface StateInfo {
  version: string
  running: boolean
  runningId: number
  selectedId: number
  selectedPolicy: number
  currentGroupId: number
  startedAt: number
  testing: boolean
  proxyMode: string
  coreFound: boolean
  dataDir: string
  settings: Settings
  groups: Group[] | null
  locked: boolean
  [key: string]: unknown
}

export interface UnlockEntry {
  service: string
  status: string
  region?: string
  note?: string
}

// A hop of a chain; a hop whose node is gone has only its id and missing.
export interface ChainHop {
  id: number
  name?: string
  type?: string
  groupId?: number
  country?: string
  countrySource?: string
  missing?: boolean
}

export interface ProfileView {
  id: number
  groupId: number
  name: string
  type: string
  outbound?: unknown
  info?: boolean
  upload?: number
  download?: number
  members?: ChainHop[] | null
  latency?: number
  latencyError?: string
  latencyKind?: string
  country?: string
  countryIp?: string
  countrySource?: string
  countryAt?: number
  unlock?: UnlockEntry[]
  unlockAt?: number
  [key: string]: unknown
}

export interface LogBatch {
  lines: string[] | null
  next: number
}

export interface TestBegin {
  ids: number[] | null
  mode?: string
  names?: Record<string, string> | null
  group?: string
}

export interface LatencyResult {
  id: number
  latency: number
  error?: string
  skipped?: boolean
  exit?: { ip: string; country: string }
  kind?: string
}

export interface SpeedResult {
  id: number
  speed: number
  bytes: number
  error?: string
  at: number
}

export interface UnlockResult {
  id: number
  results?: UnlockEntry[]
  error?: string
  at: number
}

export interface Traffic {
  up: number
  down: number
}

export type ViewId = 'home' | 'nodes' | 'connections' | 'logs' | 'settings'
export const viewIds: readonly ViewId[] = ['home', 'nodes', 'connections', 'logs', 'settings']
