import { afterEach, describe, expect, it } from 'vitest'
import {
  formatDuration,
  formatRate,
  formatShortDateTime,
  formatSize,
  groupName,
  latencyClass,
  latencyText,
  protocolName,
  relativeTime,
  serverAddress,
  transportSummary,
} from './formats'
import { setLanguage } from './i18n'

afterEach(() => setLanguage('zh-CN'))

describe('sizes and rates', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10 * 1024, '10.0 KB'],
    [99.94 * 1024, '99.9 KB'],
    [150 * 1024, '150 KB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d bytes are %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })

  it('writes a rate as a size per second', () => {
    expect(formatRate(1536)).toBe('1.50 KB/s')
  })
})

describe('times', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [36_061_000, '10:01:01'],
  ])('%d ms last %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text)
  })

  it('gives the year only for another year', () => {
    const now = new Date(2026, 5, 15, 12, 0)
    expect(formatShortDateTime(new Date(2026, 0, 2, 3, 4).getTime() / 1000, now)).toBe('1/2 03:04')
    expect(formatShortDateTime(new Date(2025, 11, 31, 23, 59).getTime() / 1000, now)).toBe('2025/12/31')
  })

  it.each([
    [59, '刚刚'],
    [60, '1 分钟前'],
    [3599, '59 分钟前'],
    [3600, '1 小时前'],
    [86_399, '23 小时前'],
    [86_400 * 3, '3 天前'],
  ])('%d s ago is %s', (ago, text) => {
    const now = 1_800_000_000_000
    expect(relativeTime(now / 1000 - ago, now)).toBe(text)
  })

  it('says relative times in the page language', () => {
    setLanguage('en')
    expect(relativeTime(1000 - 120, 1000 * 1000)).toBe('2 minutes ago')
  })
})

describe('latencies', () => {
  it.each([
    [120, undefined, '120 ms', 'good'],
    [299, undefined, '299 ms', 'good'],
    [300, undefined, '300 ms', 'middling'],
    [799, undefined, '799 ms', 'middling'],
    [800, undefined, '800 ms', 'slow'],
    [0, undefined, '未测试', 'none'],
    [undefined, undefined, '未测试', 'none'],
    [-1, '解析失败', '解析失败', 'bad'],
    [-1, 'connection refused', '超时', 'bad'],
  ])('%s (%s) reads %s and is %s', (latency, error, text, cls) => {
    expect(latencyText(latency, error)).toBe(text)
    expect(latencyClass(latency)).toBe(cls)
  })
})

describe('nodes', () => {
  it('names protocols, and keeps unknown ones', () => {
    expect(['shadowsocks', 'hysteria2', 'naive', 'mystery'].map(protocolName)).toEqual([
      'Shadowsocks',
      'Hysteria2',
      'NaiveProxy',
      'mystery',
    ])
  })

  it.each([
    [{ type: 'vless', transport: { type: 'ws' }, tls: { enabled: true } }, 'WS · TLS'],
    [{ type: 'vless', tls: { enabled: true, reality: { enabled: true } } }, 'Reality'],
    [{ type: 'trojan', transport: { type: 'grpc' }, tls: { enabled: true }, corvane_via: 7 }, 'gRPC · TLS · 中转'],
    [{ type: 'hysteria2', tls: { enabled: true } }, ''],
    [{ type: 'shadowsocks', shadowtls: { version: 3 } }, 'ShadowTLS'],
    [{ type: 'vmess', transport: { type: 'xhttp' } }, 'xhttp'],
    [null, ''],
  ])('%j is summed up as %j', (outbound, text) => {
    expect(transportSummary(outbound)).toBe(text)
  })

  it.each([
    [{ server: 'example.com', server_port: 443 }, 'example.com:443'],
    [{ server: '2001:db8::1', server_port: 8443 }, '[2001:db8::1]:8443'],
    [{ server: '10.0.0.1' }, '10.0.0.1'],
    [{}, ''],
  ])('%j is at %s', (outbound, text) => {
    expect(serverAddress(outbound)).toBe(text)
  })

  it('names the default group by its role', () => {
    expect(groupName({ name: 'Default', default: true })).toBe('默认分组')
    expect(groupName({ name: '机场 A' })).toBe('机场 A')
  })
})
