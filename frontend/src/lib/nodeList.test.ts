import { describe, expect, it } from 'vitest'
import { filterNodes, linksCopiedText, missingHops, moved, rangeIds, sortChoice, urlOnly, visibleRange } from './nodeList'
import type { ProfileView } from './types'

let nextId = 1
function node(over: Partial<ProfileView>): ProfileView {
  return { id: nextId++, groupId: 1, name: '', type: 'vless', outbound: { server: '10.0.0.1', server_port: 443 }, ...over }
}

describe('search', () => {
  const hk = node({ name: '🇭🇰 IPLC 01' })
  const tokyo = node({ name: 'Tokyo-02', type: 'trojan', outbound: { server: 'jp.example.net', server_port: 8443 } })
  const chain = node({ name: 'Relay', type: 'chain', members: [{ id: 90, name: 'Backbone A' }, { id: 91, name: 'Edge B' }] })
  const measured = node({ name: 'Plain', country: 'SG', countrySource: 'exit' })
  const list = [hk, tokyo, chain, measured]

  it.each([
    ['', [hk, tokyo, chain, measured]],
    ['iplc', [hk]],
    ['TROJAN', [tokyo]],
    ['example.net:8443', [tokyo]],
    ['香港', [hk]],
    ['日本', [tokyo]],
    ['新加坡', [measured]],
    ['edge', [chain]],
    ['zz-nothing', []],
  ])('%j lists the nodes that match', (q, want) => {
    expect(filterNodes(list, q, 'exit')).toEqual(want)
  })

  it('matches countries by the chosen source only', () => {
    expect(filterNodes(list, '新加坡', 'server')).toEqual([])
  })

  it('keeps results that arrived while a row was filtered out', () => {
    const shown = filterNodes(list, 'iplc', 'exit')
    tokyo.latency = 120
    expect(shown).not.toContain(tokyo)
    expect(filterNodes(list, '', 'exit').find((n) => n.id === tokyo.id)?.latency).toBe(120)
  })
})

describe('what a row is', () => {
  it.each([
    [{ type: 'hysteria2' }, true],
    [{ type: 'chain' }, true],
    [{ type: 'naive', outbound: { quic: true } }, true],
    [{ type: 'naive', outbound: {} }, false],
    [{ type: 'vless', outbound: { corvane_via: 7 } }, true],
    [{ type: 'vmess', outbound: { transport: { type: 'quic' } } }, true],
    [{ type: 'vmess', outbound: { transport: { type: 'ws' } } }, false],
  ])('%j can only be tested by URL: %s', (over, want) => {
    expect(urlOnly(node(over))).toBe(want)
  })

  it('names the missing hops of a chain from 1', () => {
    const members = [{ id: 1, name: 'a' }, { id: 2, missing: true }, { id: 3, missing: true }]
    expect(missingHops(node({ type: 'chain', members }))).toEqual([2, 3])
    expect(missingHops(node({ type: 'vless', members }))).toEqual([])
  })
})

describe('sorting', () => {
  it('turns the active key off and starts another with its first direction', () => {
    expect(sortChoice('latency', 'latency')).toEqual({ by: '', dir: '' })
    expect(sortChoice('latency', 'speed')).toEqual({ by: 'speed', dir: 'desc' })
    expect(sortChoice('', 'name')).toEqual({ by: 'name', dir: 'asc' })
  })
})

describe('the rows drawn', () => {
  it.each([
    [0, 460, 46, 10_000, { start: 0, end: 17 }],
    [46 * 5000, 460, 46, 10_000, { start: 4994, end: 5017 }],
    [46 * 9999, 460, 46, 10_000, { start: 9993, end: 10_000 }],
    [0, 460, 46, 3, { start: 0, end: 3 }],
    [0, 460, 46, 0, { start: 0, end: 0 }],
  ])('scrolled to %d', (top, height, row, count, want) => {
    expect(visibleRange(top, height, row, count)).toEqual(want)
  })
})

describe('multi-select and ordering', () => {
  const list = [node({}), node({}), node({}), node({})]
  it('picks the range from the last toggled row, either way', () => {
    expect(rangeIds(list, 1, 3)).toEqual([list[1]!.id, list[2]!.id, list[3]!.id])
    expect(rangeIds(list, 2, 0)).toEqual([list[0]!.id, list[1]!.id, list[2]!.id])
    expect(rangeIds(list, -1, 2)).toEqual([list[2]!.id])
  })

  it('moves one id within the order', () => {
    expect(moved([1, 2, 3, 4], 0, 2)).toEqual([2, 3, 1, 4])
    expect(moved([1, 2, 3, 4], 3, 0)).toEqual([4, 1, 2, 3])
  })

  it('says what a copy of several links skipped', () => {
    expect(linksCopiedText(3, 0, 0)).toBe('已复制 3 个节点的链接')
    expect(linksCopiedText(3, 2, 1)).toBe('已复制 3 个节点的链接（跳过 2 个链式代理，它们没有分享链接）（跳过 1 个没有分享链接格式的节点）')
  })
})
