import { describe, expect, it } from 'vitest'
import { countWarnings, filterLogs, logLevel } from './logLevel'

describe('log levels', () => {
  it.each([
    ['+0800 2025-01-02 15:04:05 ERROR dns: timeout', 'error'],
    ['FATAL[0000] start service', 'error'],
    ['12:00:00 [GUI] ERROR in the page', 'error'],
    ['panic: PANIC here', 'error'],
    ['WARN outbound/vless[a]: slow', 'warn'],
    ['WARNING deprecated field', 'warn'],
    ['DEBUG router: match', 'debug'],
    ['TRACE conn', 'debug'],
    ['STACKTRACE follows', 'info'],
    ['ERRORS counted: 3', 'info'],
    ['12:00:00 [GUI] 内核已启动', 'gui'],
    ['INFO inbound/mixed: accepted', 'info'],
  ])('%s is %s', (line, level) => {
    expect(logLevel(line)).toBe(level)
  })

  const lines = ['INFO a', 'WARN b', 'ERROR c', '[GUI] 连接 d', 'DEBUG e']

  it.each([
    ['all', '', lines],
    ['warn', '', ['WARN b', 'ERROR c']],
    ['error', '', ['ERROR c']],
    ['all', '  d ', ['[GUI] 连接 d', 'DEBUG e']],
    ['warn', 'B', ['WARN b']],
    ['error', 'b', []],
  ] as const)('filter %s with search %j', (filter, search, want) => {
    expect(filterLogs(lines, filter, search)).toEqual(want)
  })

  it('counts the lines that need attention', () => {
    expect(countWarnings(['WARN x', 'ERROR y', 'FATAL z', '订阅更新失败', '连接错误', 'INFO fine'])).toBe(5)
  })
})
