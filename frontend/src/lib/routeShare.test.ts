import { describe, expect, it } from 'vitest'
import type { Connection } from './connLabels'
import { RouteShare } from './routeShare'

function conn(id: string, bytes: number, chains: string[], match: Connection['match']): Connection {
  return { id, chains, download: bytes, upload: 0, match }
}

const viaNode = ['🇯🇵 东京 01', 'proxy']
const final = { source: 'final' }
const cn = { source: 'rule', kind: 'set', name: '国内网站' }

describe('where traffic went', () => {
  it('keeps the bytes of closed connections, adds the open ones on top', () => {
    const share = new RouteShare()
    share.update({ connections: [conn('a', 100, viaNode, final), conn('b', 50, ['direct'], cn)] })
    share.update({ connections: [conn('b', 80, ['direct'], cn), conn('c', 30, viaNode, final)] })
    const v = share.view()
    expect(v.top.map((e) => [e.step, e.tag, e.exit, e.direct, e.bytes])).toEqual([
      ['其余流量', '', '东京 01', false, 130],
      ['国内网站', '规则集', '直连', true, 80],
    ])
    expect(v.top[0]!.country).toBe('JP')
    expect([v.proxy, v.direct, v.percent]).toEqual([130, 80, 62])
  })

  it('lists the five pairs with the most bytes', () => {
    const share = new RouteShare()
    share.update({
      connections: [1, 2, 3, 4, 5, 6].map((n) => conn(String(n), n * 10, viaNode, { source: 'rule', name: `规则 ${n}` })),
    })
    expect(share.view().top.map((e) => e.step)).toEqual(['规则 6', '规则 5', '规则 4', '规则 3', '规则 2'])
  })

  it('shows a chain of only the step selector and proxy as direct, and nothing without traffic', () => {
    const share = new RouteShare()
    share.update({ connections: [conn('a', 0, ['tvk-step:rule:2', 'proxy'], final)] })
    expect(share.view()).toMatchObject({ top: [], total: 0, percent: 0 })
    share.update({ connections: [conn('a', 10, ['tvk-step:rule:2', 'proxy'], final)] })
    expect(share.view().top[0]).toMatchObject({ exit: '直连', direct: true })
  })
})
