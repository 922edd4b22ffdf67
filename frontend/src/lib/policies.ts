// What the page decides about policy groups: how a group is described,
// which nodes the editor lists as its members, the name it derives, the
// test schedule it offers and what it sends; and the local order of listed
// nodes shared by the policy views and the pickers.
import { countryName, nodeCountry, type CountrySource } from './countries'
import { translate } from './i18n'
import type { ProfileView, SpeedResult } from './types'

export type MatchKind = 'manual' | 'country' | 'keyword'
export type PolicyMode = 'auto' | 'speed' | 'fallback' | 'select'

export interface Policy {
  id: number
  name: string
  match: string
  country?: string
  keyword?: string
  members?: number[] | null
  groupId?: number
  mode: string
  selected?: number
  interval?: number
  schedule?: string
  times?: string[] | null
  speedTop?: number
  from?: number
  [key: string]: unknown
}

export interface PolicyMember {
  id: number
  name: string
  type: string
  latency: number
  country: string
}

export interface PolicyView extends Policy {
  nodes: PolicyMember[] | null
  now: number
  rules: number
}

export const maxMembers = 100
export const defaultTime = '21:00'

export function newPolicy(): Policy {
  return { id: 0, name: '', match: 'manual', country: '', keyword: '', members: [], groupId: 0, mode: 'auto', interval: 0, schedule: '', times: [], speedTop: 0 }
}

export const matchKinds: readonly MatchKind[] = ['manual', 'country', 'keyword']
export const modes: readonly PolicyMode[] = ['auto', 'speed', 'fallback', 'select']

export function matchLabel(match: string): string {
  switch (match) {
    case 'manual':
      return translate('手动挑选')
    case 'country':
      return translate('按地区')
    case 'keyword':
      return translate('按关键词')
    default:
      return match
  }
}

export function modeLabel(mode: string): string {
  switch (mode) {
    case 'auto':
      return translate('延迟最低')
    case 'speed':
      return translate('下载最快')
    case 'fallback':
      return translate('按顺序')
    case 'select':
      return translate('手动选择')
    default:
      return mode
  }
}

// The word a derived name ends with.
function modeWord(mode: string): string {
  switch (mode) {
    case 'speed':
      return translate('下载最快')
    case 'fallback':
      return translate('按顺序')
    case 'select':
      return translate('手选')
    default:
      return translate('自动')
  }
}

// Keywords as the back end reads them: split at blanks, ASCII or
// full-width commas and "|", lower-cased, empty pieces dropped.
export function splitKeywords(text: string | undefined): string[] {
  return (text ?? '')
    .split(/[\s,，|]+/u)
    .map((k) => k.trim().toLowerCase())
    .filter((k) => k !== '')
}

// Where the members come from: the node group (when one is set) and the
// rule.
export function sourceText(p: Policy, groupLabel: (id: number) => string, language: string): string {
  const prefix = p.groupId ? `${groupLabel(p.groupId)} · ` : ''
  if (p.match === 'country') return prefix + translate('地区：{0}', countryName(p.country ?? '', language))
  if (p.match === 'keyword') return prefix + translate('名称包含：{0}', p.keyword ?? '')
  return prefix + translate('手动挑选')
}

export function minInterval(mode: string): number {
  return mode === 'speed' ? 30 : 1
}

// The interval the editor shows: the stored one (10 when unset), at least
// the mode's minimum.
export function shownInterval(p: Pick<Policy, 'mode' | 'interval'>): number {
  return Math.max(minInterval(p.mode), p.interval || 10)
}

// A typed interval: rounded, within the minimum and 1440, 10 when it
// cannot be read.
export function typedInterval(text: string, mode: string): number {
  const n = Number(text.trim())
  if (text.trim() === '' || !Number.isFinite(n)) return 10
  return Math.min(1440, Math.max(minInterval(mode), Math.round(n)))
}

export function intervalChoices(mode: string): number[] {
  return mode === 'speed' ? [30, 60, 120, 180, 360, 720] : [1, 3, 5, 10, 15, 30, 60]
}

export function scheduleText(p: Policy): string {
  if (p.mode === 'select') return translate('手动选择')
  if (p.schedule === 'daily') {
    const times = (p.times ?? []).length ? (p.times ?? []) : [defaultTime]
    return translate('{0} · 每天 {1}', modeLabel(p.mode), times.join('、'))
  }
  return translate('{0} · 每 {1} 分钟', modeLabel(p.mode), shownInterval(p))
}

// The member the group uses: the one the core names, else the stored
// pick, else for select groups the first member.
export function currentMember(p: PolicyView): PolicyMember | undefined {
  const nodes = p.nodes ?? []
  const id = p.now || p.selected || 0
  return nodes.find((n) => n.id === id) ?? (p.mode === 'select' ? nodes[0] : undefined)
}

// ---- The editor ----

// The nodes a group's members are drawn from: all, or those of its group.
export function candidates(all: readonly ProfileView[], groupId: number | undefined): ProfileView[] {
  const list = all.filter((n) => !n.info)
  return groupId ? list.filter((n) => n.groupId === groupId) : list
}

// The members the editor lists: the hand list in its order (gone nodes
// dropped), or the candidates of the country or with a keyword.
export function editorMembers(p: Policy, all: readonly ProfileView[], source: CountrySource): ProfileView[] {
  if (p.match === 'manual') {
    const byId = new Map(all.map((n) => [n.id, n]))
    return (p.members ?? []).flatMap((id) => {
      const n = byId.get(id)
      return n ? [n] : []
    })
  }
  const list = candidates(all, p.groupId)
  if (p.match === 'country') return p.country ? list.filter((n) => nodeCountry(n, source).code === p.country) : []
  if (p.match === 'keyword') {
    const words = splitKeywords(p.keyword)
    return words.length ? list.filter((n) => words.some((w) => n.name.toLowerCase().includes(w))) : []
  }
  return []
}

// The countries of the candidates, most frequent first (ties by code).
export function countryCounts(list: readonly ProfileView[], source: CountrySource): Array<{ code: string; count: number }> {
  const counts = new Map<string, number>()
  for (const n of list) {
    const code = nodeCountry(n, source).code
    if (code) counts.set(code, (counts.get(code) ?? 0) + 1)
  }
  return [...counts.entries()].map(([code, count]) => ({ code, count })).sort((a, b) => b.count - a.count || a.code.localeCompare(b.code))
}

// The name a new group gets from its choices (none for hand-picked ones).
export function derivedName(p: Policy, language: string): string {
  if (p.match === 'country') return p.country ? `${countryName(p.country, language)} ${modeWord(p.mode)}` : ''
  if (p.match === 'keyword') {
    const k = (p.keyword ?? '').trim()
    return k ? `${k} ${modeWord(p.mode)}` : ''
  }
  return ''
}

// Applies a change of the editor's record; the name of a new group follows
// while it is empty or still the derived one.
export function changePolicy(p: Policy, change: Partial<Policy>, language: string): Policy {
  const before = derivedName(p, language)
  const next: Policy = { ...p, ...change }
  if (change.mode === 'speed' && next.schedule !== 'daily') {
    next.schedule = 'daily'
    if (!(next.times ?? []).length) next.times = [defaultTime]
  }
  if (change.schedule === 'daily' && !(next.times ?? []).length) next.times = [defaultTime]
  if (next.id === 0 && change.name === undefined && (p.name === '' || p.name === before)) next.name = derivedName(next, language)
  return next
}

// A typed time "HH:MM" added to the list, kept sorted; anything else, or a
// time already there, changes nothing.
export function addTime(times: readonly string[] | null | undefined, value: string): string[] {
  const list = [...(times ?? [])]
  const v = value.trim()
  if (!/^\d{2}:\d{2}$/.test(v) || list.includes(v)) return list
  return [...list, v].sort()
}

// What the editor sends: only the fields of the chosen rule.
export function savePayload(p: Policy): Policy {
  const { nodes: _nodes, now: _now, rules: _rules, ...record } = p as Partial<PolicyView> & Policy
  return {
    ...record,
    name: p.name.trim(),
    members: p.match === 'manual' ? [...(p.members ?? [])] : [],
    country: p.match === 'country' ? (p.country ?? '') : '',
    keyword: p.match === 'keyword' ? (p.keyword ?? '') : '',
  }
}

// ---- Local order of listed nodes ----

export type OrderKey = 'latency' | 'speed'
export type OrderDir = '' | 'asc' | 'desc'

export interface LocalOrder {
  key: OrderKey
  dir: OrderDir
}

// A click on a chip: latency cycles none, ascending, descending; speed
// none, descending, ascending; another key starts its own cycle.
export function nextOrder(current: LocalOrder, key: OrderKey): LocalOrder {
  const cycle: OrderDir[] = key === 'latency' ? ['', 'asc', 'desc'] : ['', 'desc', 'asc']
  if (current.key !== key || current.dir === '') return { key, dir: cycle[1]! }
  return { key, dir: cycle[(cycle.indexOf(current.dir) + 1) % cycle.length]! }
}

export function orderTitle(label: string, dir: OrderDir): string {
  const d = dir === 'asc' ? translate('从低到高') : dir === 'desc' ? translate('从高到低') : translate('正常顺序')
  return `${label} · ${d}`
}

// Nodes with a positive value first, in the direction; the others after
// them in their order. Without a direction the list keeps its order.
export function orderNodes<T extends { id: number; latency?: number }>(list: readonly T[], order: LocalOrder, speeds: ReadonlyMap<number, SpeedResult>): T[] {
  if (!order.dir) return [...list]
  const value = (n: T) => (order.key === 'latency' ? (n.latency ?? 0) : (speeds.get(n.id)?.speed ?? 0))
  const valued = list.filter((n) => value(n) > 0)
  const rest = list.filter((n) => !(value(n) > 0))
  const sign = order.dir === 'asc' ? 1 : -1
  valued.sort((a, b) => sign * (value(a) - value(b)))
  return [...valued, ...rest]
}
