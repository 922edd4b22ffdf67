import { describe, expect, it } from 'vitest'
import { bytes, esc, flag, label, latency, matching, uptime } from './format'

describe('tray menu figures', () => {
  it('writes bytes in steps of 1024', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1536, '1.5 KB'],
      [10240, '10 KB'],
      [1024 * 1024 * 3.25, '3.3 MB'],
      [1024 ** 4 * 12, '12 TB'],
      [1024 ** 5 * 2, '2048 TB'],
      [-5, '0 B'],
    ]
    for (const [n, want] of cases) expect(bytes(n), String(n)).toBe(want)
  })

  it('counts the uptime in whole seconds', () => {
    expect(uptime(1000, 1000 + 59_000)).toBe('00:59')
    expect(uptime(0, 3661_999)).toBe('1:01:01')
    expect(uptime(5000, 0)).toBe('00:00')
  })

  it('colours latencies by their band', () => {
    const cases: [number, string, string][] = [
      [-1, 'bad', '—'],
      [0, '', ''],
      [299, 'good', '299 ms'],
      [300, 'mid', '300 ms'],
      [799, 'mid', '799 ms'],
      [800, 'bad', '800 ms'],
    ]
    for (const [ms, cls, text] of cases) expect(latency(ms), String(ms)).toEqual({ cls, text })
  })

  it('puts a flag only for two Latin letters and names without one', () => {
    expect(flag('jp', 'Tokyo')).toBe('🇯🇵')
    expect(flag('US', '🇺🇸 New York')).toBe('')
    expect(flag('USA', 'x')).toBe('')
    expect(flag('日本', 'x')).toBe('')
    expect(flag(undefined, 'x')).toBe('')
    expect(flag('', 'x')).toBe('')
  })

  it('escapes markup and quotes', () => {
    expect(esc('<img src=x onerror="a()">&')).toBe('&lt;img src=x onerror=&quot;a()&quot;&gt;&amp;')
    expect(esc(undefined)).toBe('')
  })

  it('matches the trimmed query ignoring case', () => {
    const nodes = [1, 2, 3].map((id) => ({ id, name: ['HK One', 'hk two', 'JP'][id - 1] ?? '', latency: 0 }))
    expect(matching(nodes, ' Hk ').map((n) => n.id)).toEqual([1, 2])
    expect(matching(nodes, '   ').map((n) => n.id)).toEqual([1, 2, 3])
    expect(matching(nodes, 'x')).toEqual([])
  })

  it('shows a missing label as its key', () => {
    expect(label({ l: { 退出: 'Quit' } }, '退出')).toBe('Quit')
    expect(label({ l: {} }, '返回')).toBe('返回')
    expect(label(null, '返回')).toBe('返回')
  })
})
