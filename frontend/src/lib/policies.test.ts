import { beforeEach, describe, expect, it } from 'vitest'
import { setLanguage } from './i18n'
import {
  addTime,
  candidates,
  changePolicy,
  countryCounts,
  currentMember,
  editorMembers,
  newPolicy,
  nextOrder,
  orderNodes,
  savePayload,
  scheduleText,
  shownInterval,
  sourceText,
  splitKeywords,
  typedInterval,
  type LocalOrder,
  type Policy,
  type PolicyView,
} from './policies'
import type { ProfileView, SpeedResult } from './types'

beforeEach(() => setLanguage('zh-CN'))

function node(id: number, name: string, over: Partial<ProfileView> = {}): ProfileView {
  return { id, groupId: 1, name, type: 'vless', ...over }
}

const nodes: ProfileView[] = [
  node(1, '🇭🇰 香港 01'),
  node(2, 'HK Premium', { groupId: 2 }),
  node(3, '日本 东京'),
  // Its exit says Singapore, whatever the name says.
  node(4, '香港 中转', { country: 'SG', countrySource: 'exit' }),
  node(5, 'Taiwan TW 02', { groupId: 2 }),
  node(6, '订阅到期：2030-01-01', { info: true }),
]

function policy(over: Partial<Policy>): Policy {
  return { ...newPolicy(), ...over }
}

describe('members the editor lists', () => {
  it.each([
    ['by hand, in the picked order, gone ids dropped', policy({ match: 'manual', members: [3, 99, 1] }), 'exit', [3, 1]],
    ['by country, as the chosen source says', policy({ match: 'country', country: 'HK' }), 'exit', [1, 2]],
    ['by country, with the stored country of another source ignored', policy({ match: 'country', country: 'HK' }), 'server', [1, 2, 4]],
    ['by country within one node group', policy({ match: 'country', country: 'HK', groupId: 2 }), 'exit', [2]],
    ['by keywords split at a bar, a comma and a blank, in any case', policy({ match: 'keyword', keyword: 'hk|东京,TW 中转' }), 'exit', [2, 3, 4, 5]],
    ['by a keyword text of separators only', policy({ match: 'keyword', keyword: ' ,，| ' }), 'exit', []],
    ['by country without a country', policy({ match: 'country', country: '' }), 'exit', []],
  ] as const)('%s', (_, p, source, want) => {
    expect(editorMembers(p, nodes, source).map((n) => n.id)).toEqual(want)
  })

  it('splits keywords as the program does', () => {
    expect(splitKeywords(' HK|日本，新加坡  tw,')).toEqual(['hk', '日本', '新加坡', 'tw'])
  })

  it('offers the candidates countries, most frequent first, information entries left out', () => {
    expect(countryCounts(candidates(nodes, 0), 'exit')).toEqual([
      { code: 'HK', count: 2 },
      { code: 'JP', count: 1 },
      { code: 'SG', count: 1 },
      { code: 'TW', count: 1 },
    ])
  })
})

describe('the editor record', () => {
  it('names a new country group after its country and mode until the user types a name', () => {
    let p = changePolicy(newPolicy(), { match: 'country', country: 'HK' }, 'zh-CN')
    expect(p.name).toBe('香港 自动')
    p = changePolicy(p, { mode: 'fallback' }, 'zh-CN')
    expect(p.name).toBe('香港 按顺序')
    p = changePolicy(p, { country: 'JP' }, 'zh-CN')
    expect(p.name).toBe('日本 按顺序')
    p = changePolicy(p, { name: '我的日本' }, 'zh-CN')
    p = changePolicy(p, { country: 'SG', mode: 'select' }, 'zh-CN')
    expect(p.name).toBe('我的日本')
  })

  it('names keyword groups after the trimmed keyword text, and leaves stored groups alone', () => {
    expect(changePolicy(newPolicy(), { match: 'keyword', keyword: '  IPLC ' }, 'zh-CN').name).toBe('IPLC 自动')
    const stored = policy({ id: 7, name: '香港 自动', match: 'country', country: 'HK' })
    expect(changePolicy(stored, { country: 'JP' }, 'zh-CN').name).toBe('香港 自动')
  })

  it('turns on the daily schedule at 21:00 when speed mode is chosen', () => {
    const p = changePolicy(policy({ mode: 'auto', interval: 5 }), { mode: 'speed' }, 'zh-CN')
    expect([p.schedule, p.times]).toEqual(['daily', ['21:00']])
    const kept = changePolicy(policy({ schedule: 'daily', times: ['08:30'] }), { mode: 'speed' }, 'zh-CN')
    expect(kept.times).toEqual(['08:30'])
    expect(changePolicy(policy({}), { schedule: 'daily' }, 'zh-CN').times).toEqual(['21:00'])
  })

  it('sends only the fields of the chosen member rule', () => {
    const view = {
      ...policy({ id: 3, name: ' 港 ', match: 'keyword', keyword: 'hk', members: [1, 2], country: 'HK' }),
      nodes: [],
      now: 1,
      rules: 2,
    }
    const sent = savePayload(view)
    expect(sent).toMatchObject({ id: 3, name: '港', match: 'keyword', keyword: 'hk', members: [], country: '' })
    expect(Object.keys(sent)).not.toContain('nodes')
    expect(Object.keys(sent)).not.toContain('rules')
  })

  it('adds a typed time once, in order, and ignores anything else', () => {
    expect(addTime(['21:00'], '08:05')).toEqual(['08:05', '21:00'])
    expect(addTime(['21:00'], '21:00')).toEqual(['21:00'])
    expect(addTime(['21:00'], '8:05')).toEqual(['21:00'])
    expect(addTime(null, ' 23:59 ')).toEqual(['23:59'])
  })

  it.each([
    ['auto', 0, '', 10],
    ['auto', 3, '', 3],
    ['speed', 10, '', 30],
    ['auto', 0, '2.6', 3],
    ['auto', 0, '0', 1],
    ['speed', 0, '5', 30],
    ['auto', 0, '9999', 1440],
    ['auto', 0, 'abc', 10],
  ] as const)('interval of a %s group: stored %d, typed %j, gives %d', (mode, stored, typed, want) => {
    expect(typed ? typedInterval(typed, mode) : shownInterval({ mode, interval: stored })).toBe(want)
  })
})

describe('descriptions', () => {
  const groupLabel = (id: number) => (id === 2 ? '机场 B' : '默认分组')

  it.each([
    [policy({ match: 'country', country: 'JP', groupId: 2 }), '机场 B · 地区：日本'],
    [policy({ match: 'keyword', keyword: 'IPLC' }), '名称包含：IPLC'],
    [policy({ match: 'manual' }), '手动挑选'],
  ])('source %#', (p, want) => {
    expect(sourceText(p, groupLabel, 'zh-CN')).toBe(want)
  })

  it.each([
    [policy({ mode: 'select', schedule: 'daily' }), '手动选择'],
    [policy({ mode: 'speed', schedule: 'daily', times: ['08:00', '21:00'] }), '下载最快 · 每天 08:00、21:00'],
    [policy({ mode: 'fallback', schedule: 'daily', times: [] }), '按顺序 · 每天 21:00'],
    [policy({ mode: 'auto' }), '延迟最低 · 每 10 分钟'],
    [policy({ mode: 'speed', interval: 10 }), '下载最快 · 每 30 分钟'],
  ])('schedule %#', (p, want) => {
    expect(scheduleText(p)).toBe(want)
  })

  it('finds the member in use: the core first, then the pick, then the first of a select group', () => {
    const members = [1, 2, 3].map((id) => ({ id, name: `n${id}`, type: 'vless', latency: 0, country: '' }))
    const view = (over: Partial<PolicyView>): PolicyView => ({ ...policy({}), nodes: members, now: 0, rules: 0, ...over })
    expect(currentMember(view({ now: 3, selected: 2 }))?.id).toBe(3)
    expect(currentMember(view({ selected: 2 }))?.id).toBe(2)
    expect(currentMember(view({ mode: 'select' }))?.id).toBe(1)
    expect(currentMember(view({ mode: 'auto' }))).toBeUndefined()
  })
})

describe('local order of listed nodes', () => {
  it('cycles latency up, down, off and speed down, up, off; another key starts afresh', () => {
    let o: LocalOrder = { key: 'latency', dir: '' }
    const seen: string[] = []
    for (let i = 0; i < 3; i++) seen.push((o = nextOrder(o, 'latency')).dir)
    for (let i = 0; i < 3; i++) seen.push((o = nextOrder(o, 'speed')).dir)
    expect(seen).toEqual(['asc', 'desc', '', 'desc', 'asc', ''])
    expect(nextOrder({ key: 'speed', dir: 'asc' }, 'latency')).toEqual({ key: 'latency', dir: 'asc' })
  })

  it('puts measured nodes first in the direction and the rest after them as they were', () => {
    const list = [
      { id: 1, latency: 0 },
      { id: 2, latency: 300 },
      { id: 3, latency: -1 },
      { id: 4, latency: 80 },
      { id: 5, latency: 0 },
    ]
    const speeds = new Map<number, SpeedResult>([
      [3, { id: 3, speed: 5e6, bytes: 1, at: 0 }],
      [5, { id: 5, speed: 9e6, bytes: 1, at: 0 }],
      [1, { id: 1, speed: 0, bytes: 0, error: '超时', at: 0 }],
    ])
    const ids = (o: LocalOrder) => orderNodes(list, o, speeds).map((n) => n.id)
    expect(ids({ key: 'latency', dir: 'asc' })).toEqual([4, 2, 1, 3, 5])
    expect(ids({ key: 'latency', dir: 'desc' })).toEqual([2, 4, 1, 3, 5])
    expect(ids({ key: 'speed', dir: 'desc' })).toEqual([5, 3, 1, 2, 4])
    expect(ids({ key: 'speed', dir: '' })).toEqual([1, 2, 3, 4, 5])
  })
})
