// What the connections view decides: the rates between two polls, the
// filter and the sort, the matches a connection suggests for a rule, and
// how a suggestion becomes a rule, a rule set or part of one.
import { exitLabel, stepLabel, type Connection, type Connections } from './connLabels'
import { translate } from './i18n'
import { sceneOf, type Rule } from './routing'

export interface ConnRow extends Connection {
  // Bytes since the previous poll (0 for a connection seen the first time).
  upRate: number
  downRate: number
}

export type ConnSort = 'start' | 'speed' | 'download' | 'upload'

// Keeps the previous poll's records by id to give each connection its
// rates.
export class ConnectionTable {
  rows: ConnRow[] = []
  uploadTotal = 0
  downloadTotal = 0
  private previous = new Map<string, Connection>()

  update(list: Connections): void {
    const next = new Map<string, Connection>()
    this.rows = (list.connections ?? []).map((c) => {
      next.set(c.id, c)
      const before = this.previous.get(c.id)
      return {
        ...c,
        upRate: before ? Math.max(0, (c.upload ?? 0) - (before.upload ?? 0)) : 0,
        downRate: before ? Math.max(0, (c.download ?? 0) - (before.download ?? 0)) : 0,
      }
    })
    this.previous = next
    this.uploadTotal = list.uploadTotal ?? 0
    this.downloadTotal = list.downloadTotal ?? 0
  }

  clear(): void {
    this.rows = []
    this.previous = new Map()
    this.uploadTotal = 0
    this.downloadTotal = 0
  }
}

export function targetText(c: Connection): string {
  const m = c.metadata ?? {}
  const host = m.host || m.destinationIP || ''
  return m.destinationPort !== undefined && m.destinationPort !== '' ? `${host}:${m.destinationPort}` : host
}

// The program's file name without a trailing " (…)" part.
export function processName(path: string | undefined): string {
  const file = (path ?? '').split(/[\\/]/).pop() ?? ''
  return file.replace(/\s*\([^()]*\)\s*$/u, '').trim()
}

export function filterRows(rows: readonly ConnRow[], text: string): ConnRow[] {
  const q = text.trim().toLowerCase()
  if (!q) return [...rows]
  return rows.filter((c) => {
    const m = c.metadata ?? {}
    const fields = [m.host, m.destinationIP, m.processPath, c.rule, stepLabel(c).text, (c.chains ?? []).join(' ')]
    return fields.some((f) => (f ?? '').toLowerCase().includes(q))
  })
}

function startMs(c: Connection): number {
  const t = Date.parse(c.start ?? '')
  return Number.isNaN(t) ? 0 : t
}

export function sortRows(rows: readonly ConnRow[], sort: ConnSort): ConnRow[] {
  const key: Record<ConnSort, (c: ConnRow) => number> = {
    start: startMs,
    speed: (c) => c.upRate + c.downRate,
    download: (c) => c.download ?? 0,
    upload: (c) => c.upload ?? 0,
  }
  const k = key[sort]
  return [...rows].sort((a, b) => k(b) - k(a))
}

// How long a connection has been open at the last poll's clock.
export function openFor(c: Connection, clockMs: number): number {
  const t = startMs(c)
  return t ? Math.max(0, clockMs - t) : 0
}

// ---- Rules from connections ----

export interface Suggestion {
  kind: 'suffix' | 'domain' | 'cidr' | 'process'
  value: string
  label: string
}

// Only digits and points, or any colon: an address, not a name.
export function isAddress(host: string): boolean {
  return /^[\d.]+$/.test(host) || host.includes(':')
}

// The matches a connection offers: its root domain and the host alone for
// a name, the address for an address, and the program when known.
export async function suggestMatches(c: Connection, rootDomain: (host: string) => Promise<string>): Promise<Suggestion[]> {
  const m = c.metadata ?? {}
  const out: Suggestion[] = []
  const host = m.host ?? ''
  if (host && !isAddress(host)) {
    let root = host
    try {
      root = (await rootDomain(host)) || host
    } catch {
      // The host itself stands for its root.
    }
    out.push({ kind: 'suffix', value: root, label: translate('{0} 及子域名', root) })
    if (root !== host) out.push({ kind: 'domain', value: host, label: translate('只有 {0}', host) })
  } else if (host || m.destinationIP) {
    const ip = host || m.destinationIP || ''
    out.push({ kind: 'cidr', value: ip, label: translate('IP {0}', ip) })
  }
  const program = processName(m.processPath)
  if (program) out.push({ kind: 'process', value: program, label: translate('程序 {0}', program) })
  return out
}

function cloneRules(rules: readonly Rule[]): Rule[] {
  return JSON.parse(JSON.stringify(rules)) as Rule[]
}

// Where a new rule goes: just before the cn scene step, else at the end.
function insertionPoint(rules: readonly Rule[]): number {
  const cn = rules.findIndex((r) => sceneOf(r) === 'cn')
  return cn < 0 ? rules.length : cn
}

// The suggestion added to the set rule at index; null when the set
// already holds it.
export function addToSet(rules: readonly Rule[], index: number, s: Suggestion): Rule[] | null {
  const next = cloneRules(rules)
  const set = next[index]
  if (!set || set.kind !== 'set') return null
  const items = set.items ?? []
  let item = items.find((i) => i.kind === s.kind)
  if (!item) {
    item = { kind: s.kind, values: [] }
    items.push(item)
  }
  set.items = items
  const values = item.values ?? []
  if (values.includes(s.value)) return null
  item.values = [...values, s.value]
  return next
}

export function withNewRule(rules: readonly Rule[], s: Suggestion, target: string): Rule[] {
  const next = cloneRules(rules)
  next.splice(insertionPoint(next), 0, { kind: s.kind, values: [s.value], target })
  return next
}

export function withNewSet(rules: readonly Rule[], s: Suggestion): Rule[] {
  const next = cloneRules(rules)
  next.splice(insertionPoint(next), 0, { kind: 'set', values: null, name: s.value, target: 'proxy', items: [{ kind: s.kind, values: [s.value] }] })
  return next
}

// The label of a connection's way out, with the routing step, for the
// filter and the table.
export function routeLabels(c: Connection): { step: ReturnType<typeof stepLabel>; exit: ReturnType<typeof exitLabel> } {
  return { step: stepLabel(c), exit: exitLabel(c) }
}
