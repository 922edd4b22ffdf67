import { describe, expect, it } from 'vitest'
import {
  codeInName,
  countryExplanation,
  countryMatches,
  countryName,
  countryQuery,
  flagOf,
  guessCode,
  nameWithoutFlags,
  nodeCountry,
  pinyinInitials,
  regionChoices,
  searchKeys,
} from './countries'
import type { ProfileView } from './types'

describe('flags', () => {
  it('draws a code as its two regional indicators, and nothing for no code', () => {
    expect(flagOf('jp')).toBe('🇯🇵')
    expect(flagOf('')).toBe('')
    expect(flagOf('JPN')).toBe('')
  })

  it('reads the flag a name carries, and shows the name without leading flags', () => {
    expect(codeInName('🇭🇰 香港 01')).toBe('HK')
    expect(codeInName('香港 01')).toBe('')
    expect(nameWithoutFlags('🇭🇰 🇯🇵 IPLC')).toBe('IPLC')
    expect(nameWithoutFlags('🇭🇰')).toBe('🇭🇰')
  })

  it('names a country in the page language, with the own names of three places', () => {
    expect(countryName('HK', 'en')).toBe('Hong Kong')
    expect(countryName('MO', 'zh-TW')).toBe('澳門')
    expect(countryName('uk', 'en')).toBe('United Kingdom')
  })
})

describe('guessing a country from a name', () => {
  it.each([
    ['a flag wins over the words', '🇸🇬 香港 01', 'SG'],
    ['Chinese keyword with a number', '香港01 IPLC', 'HK'],
    ['Chinese keywords in table order', '新加坡 → 东京', 'SG'],
    ['English city with a dash and suffix', 'Tokyo-02 Premium', 'JP'],
    ['English keyword inside a word does not count', 'Seoulless Bridge', ''],
    ['standalone UK means GB', 'UK 03', 'GB'],
    ['standalone known code', 'Node DE-1', 'DE'],
    ['a number directly followed by GB is a volume', '剩余流量 100GB', ''],
    ['a volume is skipped, the next pair wins', 'Plan 50 GB US', 'US'],
    ['unknown pairs are skipped', 'XX ZZ relay', ''],
    ['lower-case pairs are no codes', 'jp node', ''],
  ])('%s', (_, name, code) => {
    expect(guessCode(name)).toBe(code)
  })
})

function node(over: Partial<ProfileView>): ProfileView {
  return { id: 1, groupId: 1, name: '', type: 'vless', ...over }
}

describe('the country a node is shown with', () => {
  it('takes the measured country only from the chosen source', () => {
    const n = node({ name: '东京 01', country: 'US', countrySource: 'server', countryIp: '1.2.3.4' })
    expect(nodeCountry(n, 'server')).toEqual({ code: 'US', how: 'detected', ip: '1.2.3.4', at: undefined })
    expect(nodeCountry(n, 'exit')).toEqual({ code: 'JP', how: 'guessed' })
  })

  it('shows a chain with its last hop: measured, else guessed from its name', () => {
    const members = [
      { id: 2, name: '香港 01', country: 'HK', countrySource: 'exit' },
      { id: 3, name: '日本 02', country: 'JP', countrySource: 'exit' },
    ]
    expect(nodeCountry(node({ type: 'chain', name: 'my chain', members }), 'exit')).toEqual({ code: 'JP', how: 'detected' })
    expect(nodeCountry(node({ type: 'chain', name: 'my chain', members }), 'server')).toEqual({ code: 'JP', how: 'guessed' })
    const lastGone = [members[0]!, { id: 9, missing: true }]
    expect(nodeCountry(node({ type: 'chain', name: 'my chain', members: lastGone }), 'exit')).toEqual({ code: 'HK', how: 'guessed' })
  })

  it('explains how the country was found', () => {
    expect(countryExplanation({ code: '', how: '' }, 'exit', 'zh-CN')).toBe('地区未知：URL 测试后显示')
    expect(countryExplanation({ code: 'HK', how: 'guessed' }, 'exit', 'zh-CN')).toBe('香港（根据名称推测）')
    expect(countryExplanation({ code: 'JP', how: 'detected', ip: '1.2.3.4' }, 'exit', 'zh-CN')).toBe('日本 · 落地 IP 1.2.3.4')
    expect(countryExplanation({ code: 'JP', how: 'detected' }, 'server', 'zh-CN')).toBe('日本（按服务器 IP判断）')
  })
})

describe('searching by country', () => {
  it('finds a country by its names in every language, its keywords and its code', () => {
    for (const q of ['港', 'hong kong', '香港', 'hk', 'kowloon', '九龍']) expect(countryMatches('HK', countryQuery(q)), q).toBe(true)
    expect(searchKeys('JP')).toContain('日本')
    expect(searchKeys('JP')).toContain('japan')
  })

  it('ignores an empty query and a single Latin letter', () => {
    expect(countryQuery('  ')).toBe('')
    expect(countryQuery('j')).toBe('')
    expect(countryMatches('JP', countryQuery('j'))).toBe(false)
    expect(countryQuery(' JA ')).toBe('ja')
  })
})

describe('region choices', () => {
  it('reads Han characters as the initials of their pinyin, keeping letters and digits', () => {
    expect(pinyinInitials('香港 01')).toBe('xg01')
    expect(pinyinInitials('中国大陆')).toBe('zgdl')
    expect(pinyinInitials('日本·Tokyo!')).toBe('rbtokyo')
  })

  it('puts the common regions first and the others after, sorted by name', () => {
    const list = regionChoices('zh-CN')
    expect(list.slice(0, 5).map((c) => c.label)).toEqual(['中国大陆', '中国香港', '中国台湾', '中国澳门', '日本'])
    expect(list.find((c) => c.value === 'jp')).toMatchObject({ initials: 'rb' })
    expect(list.find((c) => c.value === 'hk')?.keywords).toContain('hong kong')
    const rest = list.slice(23).map((c) => c.label)
    expect(rest).toEqual([...rest].sort(new Intl.Collator('zh-CN').compare))
    expect(new Set(list.map((c) => c.value)).size).toBe(list.length)
  })
})
