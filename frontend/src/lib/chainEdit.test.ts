import { describe, expect, it } from 'vitest'
import { autoName, chainProblem, chainWarnings, hopRole } from './chainEdit'
import type { ProfileView } from './types'

function node(name: string, type: string, outbound: Record<string, unknown> = {}): ProfileView {
  return { id: 1, groupId: 1, name, type, outbound }
}

const socks4 = node('S4', 'socks', { version: '4' })
const tuic = node('🇯🇵 T', 'tuic')

describe('chain rules', () => {
  it('warns of a UDP hop behind a proxy that carries no UDP, not the other way round', () => {
    expect(chainWarnings([socks4, tuic])).toEqual([
      '第 2 跳 T（TUIC）基于 UDP，但第 1 跳 S4 是 SOCKS4 代理，不能转发 UDP，这条链路会连不上。把它放到 S4 前面，或换一个节点。',
    ])
    expect(chainWarnings([tuic, socks4])).toEqual([])
    expect(chainWarnings([node('S5', 'socks'), tuic])).toEqual([])
    expect(chainWarnings([node('H', 'http'), node('Y', 'hysteria2')])[0]).toContain('是 HTTP 代理')
  })

  it('warns of a hop that sets its own detour', () => {
    expect(chainWarnings([node('A', 'vless', { detour: 'x' }), tuic])).toEqual(['“A”自己设置了 detour，在链路里会被忽略。'])
  })

  it('names a new chain after its first and last hop', () => {
    expect(autoName([node('🇭🇰 A', 'vless')])).toBe('')
    expect(autoName([node('🇭🇰 A', 'vless'), node('B', 'vless'), tuic])).toBe('A → T')
  })

  it('gives each hop its role', () => {
    expect([0, 1, 2].map((i) => hopRole(i, 3))).toEqual(['入口', '中转', '落地'])
  })

  it('reports the first problem: a missing hop, too few hops, no group', () => {
    expect(chainProblem([tuic, undefined], 1)).toBe('第 2 跳的节点已不存在，请替换或移除')
    expect(chainProblem([tuic], 1)).toBe('至少需要 2 个节点')
    expect(chainProblem([tuic, socks4], 0)).toBe('请选择保存到哪个分组')
    expect(chainProblem([tuic, socks4], -1)).toBe('')
  })
})
