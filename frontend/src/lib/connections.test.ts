import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { exitLabel, stepLabel, type Connection } from './connLabels'
import {
  ConnectionTable,
  addToSet,
  filterRows,
  openFor,
  processName,
  sortRows,
  suggestMatches,
  withNewRule,
  withNewSet,
  type Suggestion,
} from './connections'
import { setLanguage } from './i18n'
import { startPoller } from './poller'
import { defaultSteps, type Rule } from './routing'

beforeEach(() => setLanguage('zh-CN'))

function conn(id: string, over: Partial<Connection> = {}): Connection {
  return {
    id,
    metadata: { host: 'www.example.com', destinationIP: '', destinationPort: '443', processPath: '', network: 'tcp' },
    chains: ['🇯🇵 东京 01', 'proxy'],
    rule: 'final',
    upload: 0,
    download: 0,
    start: '2026-01-01T00:00:00Z',
    ...over,
  }
}

describe('labels', () => {
  it.each([
    [['direct', 'tvk-step:rule:0'], '直连', true],
    [['tvk-step:rule:1', 'proxy'], '直连', true],
    [['🇯🇵 东京 01', 'tvk-step:scene:ai', 'proxy'], '东京 01', false],
    [['🇺🇸 落地', '🇭🇰 入口', 'proxy'], '落地 → 入口', false],
  ])('exit of the chain %j', (chains, text, direct) => {
    expect(exitLabel(conn('1', { chains }))).toMatchObject({ text, direct })
  })

  it.each([
    [{ source: 'rule', kind: 'suffix', values: ['a.com', 'b.com', 'c.com'], count: 5 }, '域名 a.com, b.com 等 5 个', ''],
    [{ source: 'rule', kind: 'set', name: '工作', count: 3 }, '工作', '规则集'],
    [{ source: 'rule', kind: 'geosite', app: 'netflix', values: ['netflix'], count: 1 }, 'Netflix', ''],
    [{ source: 'scene', scene: 'cn' }, '绕过中国大陆', '场景'],
    [{ source: 'final' }, '其余流量', ''],
  ])('step of %j', (match, text, tag) => {
    expect(stepLabel(conn('1', { match }))).toEqual({ text, tag })
  })

  it('takes the process file name without its trailing description', () => {
    expect(processName('C:\\Program Files\\Google\\chrome.exe')).toBe('chrome.exe')
    expect(processName('/usr/bin/curl (1234)')).toBe('curl')
    expect(processName(undefined)).toBe('')
  })
})

describe('the table of live connections', () => {
  it('gives each connection the bytes moved since the previous poll', () => {
    const t = new ConnectionTable()
    t.update({ uploadTotal: 10, downloadTotal: 100, connections: [conn('a', { upload: 10, download: 100 })] })
    expect(t.rows.map((r) => [r.upRate, r.downRate])).toEqual([[0, 0]])
    t.update({ connections: [conn('a', { upload: 30, download: 1100 }), conn('b', { upload: 5, download: 7 })] })
    expect(t.rows.map((r) => [r.id, r.upRate, r.downRate])).toEqual([
      ['a', 20, 1000],
      ['b', 0, 0],
    ])
  })

  it('filters by host, address, process, core rule, step label and chain, in any case', () => {
    const t = new ConnectionTable()
    t.update({
      connections: [
        conn('host', { metadata: { host: 'API.GitHub.com' } }),
        conn('ip', { metadata: { host: '', destinationIP: '10.9.8.7' } }),
        conn('proc', { metadata: { host: 'x.test', processPath: 'C:\\Apps\\Steam.exe' } }),
        conn('rule', { rule: 'ip_is_private=true => route(direct)' }),
        conn('step', { match: { source: 'rule', kind: 'set', name: '办公规则' } }),
        conn('chain', { chains: ['🇸🇬 Singapore Edge', 'proxy'] }),
      ],
    })
    const ids = (q: string) => filterRows(t.rows, q).map((r) => r.id)
    expect(ids('github')).toEqual(['host'])
    expect(ids('10.9.8')).toEqual(['ip'])
    expect(ids('steam')).toEqual(['proc'])
    expect(ids('IP_IS_PRIVATE')).toEqual(['rule'])
    expect(ids('办公')).toEqual(['step'])
    expect(ids('singapore')).toEqual(['chain'])
    expect(ids('  ')).toHaveLength(6)
  })

  it('sorts newest first, or by rate, download or upload', () => {
    const t = new ConnectionTable()
    const rows = [
      conn('old', { start: '2026-01-01T00:00:00Z', upload: 1, download: 900 }),
      conn('new', { start: '2026-01-01T00:05:00Z', upload: 50, download: 10 }),
    ]
    t.update({ connections: rows })
    t.update({ connections: [{ ...rows[0]!, download: 1000 }, { ...rows[1]!, upload: 500 }] })
    expect(sortRows(t.rows, 'start').map((r) => r.id)).toEqual(['new', 'old'])
    expect(sortRows(t.rows, 'speed').map((r) => r.id)).toEqual(['new', 'old'])
    expect(sortRows(t.rows, 'download').map((r) => r.id)).toEqual(['old', 'new'])
    expect(sortRows(t.rows, 'upload').map((r) => r.id)).toEqual(['new', 'old'])
  })

  it('counts the open time from the clock of the last poll', () => {
    const c = conn('a', { start: '2026-01-01T00:00:00Z' })
    expect(openFor(c, Date.parse('2026-01-01T01:02:03Z'))).toBe(3723000)
    expect(openFor(conn('b', { start: 'garbage' }), 5)).toBe(0)
  })
})

describe('polling', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('polls at once and every second only while active, never overlapping itself', async () => {
    let active = true
    let pending: (() => void) | null = null
    const run = vi.fn(() => new Promise<void>((r) => (pending = r)))
    const stop = startPoller(run, 1000, () => active)
    expect(run).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(3000)
    expect(run).toHaveBeenCalledTimes(1)
    pending!()
    await vi.advanceTimersByTimeAsync(1000)
    expect(run).toHaveBeenCalledTimes(2)
    pending!()
    active = false
    await vi.advanceTimersByTimeAsync(5000)
    expect(run).toHaveBeenCalledTimes(2)
    active = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(run).toHaveBeenCalledTimes(3)
    pending!()
    stop()
    await vi.advanceTimersByTimeAsync(5000)
    expect(run).toHaveBeenCalledTimes(3)
  })
})

describe('rules from a connection', () => {
  const root = (map: Record<string, string>) => async (host: string) => {
    if (!(host in map)) throw new Error('无法识别')
    return map[host]!
  }

  it.each([
    ['a name below its root', { host: 'img.cdn.example.co.uk', processPath: 'C:\\x\\chrome.exe' }, { 'img.cdn.example.co.uk': 'example.co.uk' }, [
      ['suffix', 'example.co.uk', 'example.co.uk 及子域名'],
      ['domain', 'img.cdn.example.co.uk', '只有 img.cdn.example.co.uk'],
      ['process', 'chrome.exe', '程序 chrome.exe'],
    ]],
    ['a root itself', { host: 'example.com' }, { 'example.com': 'example.com' }, [['suffix', 'example.com', 'example.com 及子域名']]],
    ['a name whose root is unknown', { host: 'intranet' }, {}, [['suffix', 'intranet', 'intranet 及子域名']]],
    ['an IPv4 host', { host: '1.2.3.4' }, {}, [['cidr', '1.2.3.4', 'IP 1.2.3.4']]],
    ['an IPv6 destination without host', { host: '', destinationIP: '2001:db8::1' }, {}, [['cidr', '2001:db8::1', 'IP 2001:db8::1']]],
  ])('for %s', async (_, metadata, roots, want) => {
    const got = await suggestMatches(conn('1', { metadata }), root(roots))
    expect(got.map((s) => [s.kind, s.value, s.label])).toEqual(want)
  })

  const s: Suggestion = { kind: 'suffix', value: 'example.com', label: '' }
  const withSet = (): Rule[] => [
    { kind: 'set', name: '工作', target: 'direct', items: [{ kind: 'process', values: ['a.exe'] }] },
    ...defaultSteps(),
  ]

  it('adds a value to a set, making its item of that kind, without touching the original', () => {
    const rules = withSet()
    const before = JSON.stringify(rules)
    const next = addToSet(rules, 0, s)!
    expect(next[0]!.items).toEqual([
      { kind: 'process', values: ['a.exe'] },
      { kind: 'suffix', values: ['example.com'] },
    ])
    expect(JSON.stringify(rules)).toBe(before)
    expect(addToSet(next, 0, s)).toBeNull()
    expect(addToSet(rules, 1, s)).toBeNull()
  })

  it('puts a new rule and a new set just before the cn scene, or at the end without it', () => {
    const rules = withSet()
    const cn = rules.findIndex((r) => r.kind === 'scene' && r.values?.[0] === 'cn')
    const rule = withNewRule(rules, s, 'policy:4')
    expect(rule[cn]).toEqual({ kind: 'suffix', values: ['example.com'], target: 'policy:4' })
    expect(rule[cn + 1]!.values).toEqual(['cn'])
    const set = withNewSet(rules, { kind: 'process', value: 'steam.exe', label: '' })
    expect(set[cn]).toMatchObject({ kind: 'set', name: 'steam.exe', target: 'proxy', items: [{ kind: 'process', values: ['steam.exe'] }] })
    const noCn = rules.filter((r) => !(r.kind === 'scene' && r.values?.[0] === 'cn'))
    expect(withNewRule(noCn, s, 'direct').at(-1)).toEqual({ kind: 'suffix', values: ['example.com'], target: 'direct' })
  })
})
