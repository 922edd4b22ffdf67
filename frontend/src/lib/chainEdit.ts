// The chain editor's rules: the name a new chain gets, each hop's role,
// the warnings about hops that cannot work in their place, and the first
// problem that keeps the chain from being saved.
import { nameWithoutFlags } from './countries'
import { protocolName } from './formats'
import { translate } from './i18n'
import type { ProfileView } from './types'

export const minHops = 2
export const maxHops = 8

// A hop as the editor holds it: the node, or undefined when it is gone.
export type HopNode = ProfileView | undefined

export function autoName(hops: readonly HopNode[]): string {
  if (hops.length < minHops) return ''
  const first = hops[0]
  const last = hops[hops.length - 1]
  if (!first || !last) return ''
  return `${nameWithoutFlags(first.name)} → ${nameWithoutFlags(last.name)}`
}

export function hopRole(index: number, count: number): string {
  if (index === 0) return translate('入口')
  if (index === count - 1) return translate('落地')
  return translate('中转')
}

const udpTypes = new Set(['hysteria2', 'hysteria', 'tuic', 'wireguard'])

function outboundOf(n: ProfileView): Record<string, unknown> {
  const o = n.outbound
  return o !== null && typeof o === 'object' && !Array.isArray(o) ? (o as Record<string, unknown>) : {}
}

// An HTTP proxy, or a SOCKS proxy other than version 5, carries no UDP.
function noUdp(n: ProfileView): string {
  if (n.type === 'http') return 'HTTP'
  if (n.type === 'socks') {
    const version = String(outboundOf(n).version ?? '5') || '5'
    if (version !== '5') return `SOCKS${version}`
  }
  return ''
}

export function chainWarnings(hops: readonly HopNode[]): string[] {
  const out: string[] = []
  hops.forEach((hop, i) => {
    if (!hop || !udpTypes.has(hop.type)) return
    for (let j = 0; j < i; j++) {
      const before = hops[j]
      const kind = before ? noUdp(before) : ''
      if (!before || !kind) continue
      out.push(
        translate(
          '第 {0} 跳 {1}（{2}）基于 UDP，但第 {3} 跳 {4} 是 {5} 代理，不能转发 UDP，这条链路会连不上。把它放到 {4} 前面，或换一个节点。',
          i + 1,
          nameWithoutFlags(hop.name),
          protocolName(hop.type),
          j + 1,
          nameWithoutFlags(before.name),
          kind,
        ),
      )
      break
    }
  })
  for (const hop of hops) {
    const detour = hop ? outboundOf(hop).detour : undefined
    if (hop && typeof detour === 'string' && detour) out.push(translate('“{0}”自己设置了 detour，在链路里会被忽略。', nameWithoutFlags(hop.name)))
  }
  return out
}

// The first thing that keeps the chain from being saved, or "".
export function chainProblem(hops: readonly HopNode[], groupId: number): string {
  const missing = hops.findIndex((h) => !h)
  if (missing >= 0) return translate('第 {0} 跳的节点已不存在，请替换或移除', missing + 1)
  if (hops.length < minHops) return translate('至少需要 {0} 个节点', minHops)
  if (groupId === 0) return translate('请选择保存到哪个分组')
  return ''
}
