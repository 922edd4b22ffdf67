import { describe, expect, it } from 'vitest'
import { codeInName, countryName, flagOf, nameWithoutFlags } from './countries'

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
