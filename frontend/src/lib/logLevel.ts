// The level of a log line, for its colour and the view's level filter.
export type LogLevel = 'error' | 'warn' | 'debug' | 'gui' | 'info'
export type LogFilter = 'all' | 'warn' | 'error'

const errorWord = /\b(?:FATAL|ERROR|PANIC)\b/
const warnWord = /\b(?:WARN|WARNING)\b/
const debugWord = /\b(?:DEBUG|TRACE)\b/

// The first that matches: error, warn, debug, the program's own line, info.
export function logLevel(line: string): LogLevel {
  if (errorWord.test(line)) return 'error'
  if (warnWord.test(line)) return 'warn'
  if (debugWord.test(line)) return 'debug'
  if (line.includes('[GUI]')) return 'gui'
  return 'info'
}

// The lines the level filter and the search (trimmed, case-blind) keep.
export function filterLogs(lines: readonly string[], filter: LogFilter, search: string): string[] {
  const needle = search.trim().toLowerCase()
  return lines.filter((line) => {
    if (filter !== 'all') {
      const level = logLevel(line)
      if (level !== 'error' && (filter === 'error' || level !== 'warn')) return false
    }
    return needle === '' || line.toLowerCase().includes(needle)
  })
}

// Lines the home view counts as warnings.
const warningMark = /WARN|ERROR|FATAL|失败|错误/

export function countWarnings(lines: readonly string[]): number {
  let n = 0
  for (const line of lines) if (warningMark.test(line)) n++
  return n
}
