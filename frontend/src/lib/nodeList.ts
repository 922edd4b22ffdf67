// What the nodes view decides about its list: which nodes a search finds,
// which can only be tested by URL, which chains are broken, the sort keys,
// and the window of rows a long list draws.
import { countryMatches, countryQuery, nodeCountry, type CountrySource } from './countries'
import { serverAddress } from './formats'
import { translate } from './i18n'
import type { ChainHop, ProfileView } from './types'

export function hopsOf(node: Pick<ProfileView, 'members'>): ChainHop[] {
  return Array.isArray(node.members) ? node.members : []
}

// The numbers (from 1) of a chain's hops whose node is gone.
export function missingHops(node: Pick<ProfileView, 'type' | 'members'>): number[] {
  if (node.type !== 'chain') return []
  return hopsOf(node).flatMap((h, i) => (h.missing ? [i + 1] : []))
}

export function isBroken(node: Pick<ProfileView, 'type' | 'members'>): boolean {
  return missingHops(node).length > 0
}

type Outbound = Record<string, unknown>

function outboundOf(node: Pick<ProfileView, 'outbound'>): Outbound {
  const o = node.outbound
  return o !== null && typeof o === 'object' && !Array.isArray(o) ? (o as Outbound) : {}
}

const urlOnlyTypes = new Set(['hysteria', 'hysteria2', 'tuic', 'wireguard', 'chain'])

// Nodes a TCP test says nothing about: UDP-based protocols, chains, nodes
// dialling through another, and QUIC transports.
export function urlOnly(node: Pick<ProfileView, 'type' | 'outbound'>): boolean {
  if (urlOnlyTypes.has(node.type)) return true
  const o = outboundOf(node)
  if (node.type === 'naive' && o.quic === true) return true
  const via = o.corvane_via
  if (via !== undefined && via !== null && via !== '' && via !== 0) return true
  const transport = o.transport as Outbound | undefined
  return transport?.type === 'quic'
}

// The nodes a search lists, in the back end's order: by name, type,
// server address, country, or a chain hop's name.
export function filterNodes(list: readonly ProfileView[], search: string, source: CountrySource): ProfileView[] {
  const q = search.trim().toLowerCase()
  if (!q) return list as ProfileView[]
  const cq = countryQuery(q)
  return list.filter((n) => {
    if (n.name.toLowerCase().includes(q) || n.type.toLowerCase().includes(q)) return true
    if (serverAddress(n.outbound).toLowerCase().includes(q)) return true
    if (cq && countryMatches(nodeCountry(n, source).code, cq)) return true
    return hopsOf(n).some((h) => (h.name ?? '').toLowerCase().includes(q))
  })
}

export type SortKey = 'name' | 'type' | 'latency' | 'region' | 'speed'

export const sortKeys: ReadonlyArray<{ key: SortKey; label: () => string }> = [
  { key: 'name', label: () => translate('名称') },
  { key: 'type', label: () => translate('协议') },
  { key: 'latency', label: () => translate('延迟') },
  { key: 'region', label: () => translate('地区') },
  { key: 'speed', label: () => translate('下载速度') },
]

export function firstDirection(key: string): 'asc' | 'desc' {
  return key === 'speed' ? 'desc' : 'asc'
}

// The key and direction a choice in the sort menu leads to: the active key
// again turns sorting off, another starts with its first direction.
export function sortChoice(active: string, key: SortKey): { by: string; dir: string } {
  if (active === key) return { by: '', dir: '' }
  return { by: key, dir: firstDirection(key) }
}

// The rows of a list of fixed-height rows to draw: those in view and a few
// beyond, so scrolling never shows a gap before the next frame.
export function visibleRange(scrollTop: number, viewHeight: number, rowHeight: number, count: number, overscan = 6): { start: number; end: number } {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 }
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight)
  const shown = Math.ceil(Math.max(0, viewHeight) / rowHeight) + 1
  const start = Math.max(0, Math.min(count - 1, first - overscan))
  const end = Math.min(count, first + shown + overscan)
  return { start, end: Math.max(start, end) }
}

// The toast after copying the share links of several nodes.
export function linksCopiedText(lines: number, chainsSkipped: number, withoutFormat: number): string {
  let text = translate('已复制 {0} 个节点的链接', lines)
  if (chainsSkipped > 0) text += translate('（跳过 {0} 个链式代理，它们没有分享链接）', chainsSkipped)
  if (withoutFormat > 0) text += translate('（跳过 {0} 个没有分享链接格式的节点）', withoutFormat)
  return text
}

// The ids from the last toggled row to this one (both included), in list
// order, for a Shift click in multi-select.
export function rangeIds(list: readonly ProfileView[], from: number, to: number): number[] {
  if (from < 0) return list[to] ? [list[to].id] : []
  const [a, b] = from <= to ? [from, to] : [to, from]
  return list.slice(a, b + 1).map((n) => n.id)
}

// Moves one id within the order (the drag of a row).
export function moved(ids: readonly number[], from: number, to: number): number[] {
  const out = [...ids]
  const [id] = out.splice(from, 1)
  if (id !== undefined) out.splice(to, 0, id)
  return out
}
