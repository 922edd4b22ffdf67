import { beforeEach, describe, expect, it } from 'vitest'
import { setLanguage } from './i18n'
import { carryNames, classifyValue, readRuleText, writeRuleText } from './ruleText'
import type { PolicyRef, Rule } from './routing'

const policies: PolicyRef[] = [
  { id: 7, name: '美国' },
  { id: 9, name: 'Work VPN' },
]

function read(text: string) {
  return readRuleText(text, policies)
}

beforeEach(() => setLanguage('zh-CN'))

describe('classifyValue', () => {
  it.each([
    ['example.com', 'suffix', 'example.com'],
    ['10.0.0.0/8', 'cidr', '10.0.0.0/8'],
    ['2001:db8::/32', 'cidr', '2001:db8::/32'],
    ['::1', 'cidr', '::1'],
    ['Steam.EXE', 'process', 'Steam.EXE'],
    ['HTTPS://x.test/a.srs', 'url', 'HTTPS://x.test/a.srs'],
    ['example.com:8443', 'suffix', 'example.com:8443'],
    ['DOMAIN_SUFFIX: a.com ', 'suffix', 'a.com'],
    ['full:www.a.com', 'domain', 'www.a.com'],
    ['ip:1.2.3.4/32', 'cidr', '1.2.3.4/32'],
    ['app:com.x', 'package', 'com.x'],
    ['dst_port:443', 'port', '443'],
    ['src_ip:10.1.0.0/16', 'srcip', '10.1.0.0/16'],
    ['regexp:^a,b$', 'regex', '^a,b$'],
  ])('%s is %s', (text, kind, value) => {
    expect(classifyValue(text)).toEqual({ kind, value })
  })

  it('names the prefix of a kind that does not exist', () => {
    expect(classifyValue('foo:bar')).toEqual({ kind: '', prefix: 'foo' })
  })
})

describe('readRuleText', () => {
  it('reads the forms of each line', () => {
    const r = read(
      [
        '# a comment',
        'example.com, direct',
        'suffix:a.com, proxy',
        'suffix:b.com, proxy',
        '!suffix:c.com, proxy',
        '10.0.0.0/8, block',
        'steam.exe, policy:美国',
        'geoip:jp, policy: Work VPN ',
        'ads',
        '!scene:AI, direct',
        'scene:cn, proxy',
        'scene:media',
        'set:工作, direct',
        '  suffix:corp.test',
        '',
        '  # inside the set',
        '  https://x.test/r.srs',
        '  suffix:corp.test',
        '  cidr:10.9.0.0/16',
        'keyword:ads, block',
        '  keyword:track, block',
        'node:12',
        'domain:x.test, node:12',
      ].join('\n'),
    )
    // The last-but-one line has no target.
    expect(r.errors).toEqual(['第 22 行：缺少去向，例如 “node:12, direct”'])
    expect(r.sceneTargets).toEqual({ ai: 'direct' })
    expect(r.rules).toEqual([
      { kind: 'suffix', values: ['example.com'], target: 'direct' },
      { kind: 'suffix', values: ['a.com', 'b.com'], target: 'proxy' },
      { kind: 'suffix', values: ['c.com'], target: 'proxy', disabled: true },
      { kind: 'cidr', values: ['10.0.0.0/8'], target: 'block' },
      { kind: 'process', values: ['steam.exe'], target: 'policy:7' },
      { kind: 'geoip', values: ['jp'], target: 'policy:9' },
      { kind: 'ads', values: null, target: '' },
      { kind: 'scene', values: ['ai'], target: '' },
      { kind: 'scene', values: ['cn'], target: '' },
      { kind: 'scene', values: ['media'], target: '' },
      {
        kind: 'set',
        values: [],
        target: 'direct',
        name: '工作',
        items: [
          { kind: 'suffix', values: ['corp.test'] },
          { kind: 'url', values: ['https://x.test/r.srs'] },
          { kind: 'cidr', values: ['10.9.0.0/16'] },
        ],
      },
      // An indented line after a rule that is not a set is a rule of its own.
      { kind: 'keyword', values: ['ads', 'track'], target: 'block' },
      { kind: 'domain', values: ['x.test'], target: 'node:12' },
    ])
  })

  it.each([
    ['foo:bar, direct', '第 1 行：不认识的类型“foo”'],
    ['suffix:, direct', '第 1 行：缺少值'],
    ['example.com', '第 1 行：缺少去向，例如 “example.com, direct”'],
    ['example.com, elsewhere', '第 1 行：不认识的去向“elsewhere”'],
    ['example.com, policy:美国2', '第 1 行：没有叫“美国2”的分组代理'],
    ['example.com, policy:work vpn', '第 1 行：没有叫“work vpn”的分组代理'],
    ['scene:Games2, direct', '第 1 行：没有叫“Games2”的常用场景'],
    ['scene:media, block', '第 1 行：常用场景不能设为拦截'],
    ['scene:media, nowhere', '第 1 行：不认识的去向“nowhere”'],
    ['set:, direct', '第 1 行：规则集需要名称'],
    ['https://x.test/r.srs, direct', '第 1 行：规则集网址只能写在规则集里'],
    ['url:x, direct', '第 1 行：规则集网址只能写在规则集里'],
    ['set:a, direct\n  what:x', '第 2 行：不认识的类型“what”'],
    ['set:a, direct\n  suffix:', '第 2 行：缺少值'],
  ])('refuses %j', (text, message) => {
    expect(read(text).errors).toEqual([message])
  })

  it('lists every error of a text', () => {
    expect(read('a.com, x\nb.com\nok.com, direct\nfoo:1, direct').errors).toHaveLength(3)
  })

  it('gives errors in the page language', () => {
    setLanguage('en')
    expect(read('a.com').errors[0]).toMatch(/^Line 1: /)
  })

  it('ignores a target after the cn scene', () => {
    const r = read('scene:cn, block')
    expect(r.errors).toEqual([])
    expect(r.sceneTargets).toEqual({})
  })
})

describe('writeRuleText', () => {
  it('writes steps, sets and rules with their targets', () => {
    const rules: Rule[] = [
      { kind: 'ads', values: null, target: '' },
      { kind: 'scene', values: ['cn'], target: '' },
      { kind: 'scene', values: ['media'], target: '' },
      { kind: 'scene', values: ['games'], target: '' },
      { kind: 'suffix', values: ['a.com', 'b.com'], target: 'policy:7', disabled: true },
      { kind: 'cidr', values: [], target: 'direct' },
      { kind: 'set', name: 'S', target: 'policy:99', items: [{ kind: 'url', values: ['https://x/r.srs'] }] },
    ]
    const text = writeRuleText(rules, { cn: 'direct', media: 'policy:9' }, policies)
    const lines = text.split('\n')
    expect(lines.slice(0, 3).every((l) => l.startsWith('# '))).toBe(true)
    expect(lines.slice(3)).toEqual([
      'ads',
      'scene:cn',
      'scene:media, policy:Work VPN',
      'scene:games, proxy',
      '!suffix:a.com, policy:美国',
      '!suffix:b.com, policy:美国',
      'set:S, proxy',
      '  url:https://x/r.srs',
    ])
  })
})

// ---- Write, read, write: the text is stable ----

function rng(seed: number): () => number {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const kinds = ['geosite', 'suffix', 'domain', 'keyword', 'regex', 'geoip', 'cidr', 'process', 'port', 'network', 'srcip', 'package']
const valueChars = 'abcxyz019.-_*^$|,:/![]#'

function randomRules(next: () => number): { rules: Rule[]; scenes: Record<string, string> } {
  const pick = <T>(list: readonly T[]): T => list[Math.floor(next() * list.length)]!
  const value = () => {
    let v = pick(['a', 'b', 'x.test', '10.0.0.0/8'])
    const n = Math.floor(next() * 6)
    for (let i = 0; i < n; i++) v += pick([...valueChars])
    return v.trim()
  }
  const target = () => pick(['proxy', 'direct', 'block', 'policy:7', 'policy:9', 'node:3'])
  const rules: Rule[] = []
  const n = Math.floor(next() * 12)
  for (let i = 0; i < n; i++) {
    const roll = next()
    if (roll < 0.1) rules.push({ kind: 'ads', values: null, target: '' })
    else if (roll < 0.25) rules.push({ kind: 'scene', values: [pick(['cn', 'ai', 'media', 'games'])], target: '' })
    else if (roll < 0.4) {
      const itemKinds = [...new Set(Array.from({ length: Math.floor(next() * 3) + 1 }, () => pick([...kinds, 'url'])))]
      rules.push({
        kind: 'set',
        values: [],
        target: target(),
        name: pick(['工作', 'a,b', 'S 1']),
        items: itemKinds.map((k) => ({ kind: k, values: [...new Set(Array.from({ length: 2 }, value))] })),
        ...(next() < 0.3 ? { disabled: true } : {}),
      })
    } else {
      rules.push({
        kind: pick(kinds),
        values: Array.from({ length: Math.floor(next() * 3) }, value),
        target: target(),
        ...(next() < 0.3 ? { disabled: true } : {}),
      })
    }
  }
  const scenes = { ai: pick(['proxy', 'direct', 'policy:9']), media: 'proxy', games: 'direct', cn: 'direct' }
  return { rules, scenes }
}

describe('the text of any rule list', () => {
  it('reads back to the same text', () => {
    const next = rng(20261217)
    for (let round = 0; round < 500; round++) {
      const { rules, scenes } = randomRules(next)
      const first = writeRuleText(rules, scenes, policies)
      const back = read(first)
      expect(back.errors, first).toEqual([])
      const second = writeRuleText(back.rules, { ...scenes, ...back.sceneTargets }, policies)
      expect(second).toBe(first)
      expect(read(second).rules).toEqual(back.rules)
    }
  })
})

describe('carryNames', () => {
  it('gives names and services to the rules read from the text', () => {
    const old: Rule[] = [
      { kind: 'suffix', values: ['b.com', 'a.com'], target: 'proxy', name: 'Mine', app: 'github', from: 3 },
      { kind: 'set', values: [], target: 'proxy', name: 'S', items: [] },
    ]
    const read: Rule[] = [
      { kind: 'suffix', values: ['a.com', 'b.com'], target: 'proxy' },
      { kind: 'suffix', values: ['a.com'], target: 'proxy' },
      { kind: 'suffix', values: ['a.com', 'b.com'], target: 'direct' },
    ]
    expect(carryNames(read, old)).toEqual([
      { kind: 'suffix', values: ['a.com', 'b.com'], target: 'proxy', name: 'Mine', app: 'github' },
      { kind: 'suffix', values: ['a.com'], target: 'proxy' },
      { kind: 'suffix', values: ['a.com', 'b.com'], target: 'direct' },
    ])
  })
})
