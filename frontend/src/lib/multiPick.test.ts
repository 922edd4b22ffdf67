import { describe, expect, it } from 'vitest'
import { pickSummary, rankChoices, type PickChoice } from './multiPick'

const choices: PickChoice[] = [
  { value: 'us', label: '美国', initials: 'mg', keywords: ['united states', 'america'] },
  { value: 'jp', label: '日本', initials: 'rb', keywords: ['japan'] },
  { value: 'google', label: 'Google' },
  { value: 'youtube', label: 'YouTube', keywords: ['google video'] },
  { value: 'gb', label: '英国', initials: 'yg', keywords: ['united kingdom', 'britain'] },
]

describe('rankChoices', () => {
  it.each([
    ['goo', ['google', 'youtube']],
    ['mg', ['us']],
    ['yg', ['gb']],
    ['united', ['us', 'gb']],
    ['ingdom', ['gb']],
    ['ube', ['youtube']],
    ['xyz', []],
    ['', ['us', 'jp', 'google', 'youtube', 'gb']],
  ])('%j finds %o', (q, want) => {
    expect(rankChoices(choices, q as string).map((c) => c.value)).toEqual(want)
  })
})

describe('pickSummary', () => {
  const more = (first: string, n: number) => `${first} 等 ${n} 项`
  it('shows two labels and the count of more', () => {
    expect(pickSummary([], '请选择', more)).toBe('请选择')
    expect(pickSummary(['a', 'b'], '', more)).toBe('a、b')
    expect(pickSummary(['a', 'b', 'c'], '', more)).toBe('a、b 等 3 项')
  })
})
