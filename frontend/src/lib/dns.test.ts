import { describe, expect, it } from 'vitest'
import { dnsRank, overrideProblem, pathRows, splitList, type DnsStep } from './dns'

describe('splitList', () => {
  it('splits at blanks, commas, "、" and semicolons of both widths', () => {
    expect(splitList('a.com、b.com，c.com; d.com；e.com\n f.com,,')).toEqual(['a.com', 'b.com', 'c.com', 'd.com', 'e.com', 'f.com'])
  })
})

describe('overrideProblem', () => {
  it.each([
    [{ domains: [] }, false, '至少填一个域名'],
    [{ domains: ['a'], server: '' }, false, '填写 DNS 服务器地址'],
    [{ domains: ['a'], ips: [] }, true, '至少填一个 IP'],
    [{ domains: ['a'], server: 'tls://1.1.1.1' }, false, ''],
  ])('%o (fixed %s) gives %j', (o, fixed, want) => {
    expect(overrideProblem(o, fixed)).toBe(want)
  })
})

describe('dnsRank', () => {
  const dns = { remote: 'https://r/dns-query' }
  it.each([
    [{ dns, clash: { subDns: true } }, 0],
    [{ suggestedDns: dns }, 0],
    [{ suggestedDns: dns, noSubDns: true }, 1],
    [{ dns }, 2],
    [{}, 3],
    [{ dns: { remote: '', resolver: '' } }, 3],
  ])('%o ranks %d', (g, rank) => {
    expect(dnsRank(g)).toBe(rank)
  })
})

describe('pathRows', () => {
  const entry = (server: string, index: number): DnsStep => ({ kind: 'entry', source: 'rule', index, server })
  it('joins neighbouring routing steps with the same server', () => {
    const rows = pathRows([
      { kind: 'hosts', index: 0, server: 'hosts', values: ['a'] },
      entry('direct', 1),
      entry('direct', 2),
      entry('remote', 3),
      entry('direct', 4),
      { kind: 'final', index: 0, server: 'remote' },
    ])
    expect(rows.map((r) => [r.step.kind, r.entries?.map((e) => e.index) ?? null])).toEqual([
      ['hosts', null],
      ['entry', [1, 2]],
      ['entry', [3]],
      ['entry', [4]],
      ['final', null],
    ])
  })
})
