// The start at log-on as the program reports it.
import { translate } from '../../lib/i18n'

export interface AutoStartRecord {
  at: number
  result: string
  detail?: string
}

export interface AutoStartStatus {
  enabled: boolean
  ok: boolean
  method: string
  problem: string
  detail?: string
  location?: string
  records: AutoStartRecord[] | null
}

const two = (n: number) => String(n).padStart(2, '0')

// "今天 hh:mm", "昨天 hh:mm" or month-day and hh:mm.
export function recordTime(seconds: number, now: Date = new Date()): string {
  const d = new Date(seconds * 1000)
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime()
  const diff = Math.round((day(now) - day(d)) / 86_400_000)
  if (diff === 0) return translate('今天 {0}', hm)
  if (diff === 1) return translate('昨天 {0}', hm)
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`
}
