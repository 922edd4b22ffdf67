// The exit check's result as the home view shows it.
import { translate } from './i18n'

export interface ExitInfo {
  nodeId?: number
  checking?: boolean
  ip?: string
  country?: string
  asn?: number
  org?: string
  latency?: number
  error?: string
  failed?: string
  testError?: string
  at?: number
}

export type ExitDot = 'waiting' | 'bad' | 'middling' | 'good'

function isRecord(e: ExitInfo | null | undefined): e is ExitInfo {
  return !!e && (e.checking === true || !!e.ip || !!e.error || !!e.failed || (e.at ?? 0) > 0)
}

export function exitDot(e: ExitInfo | null | undefined): ExitDot {
  if (!isRecord(e) || e.checking) return 'waiting'
  if (e.failed === 'test' || (e.latency ?? 0) < 0) return 'bad'
  if (e.error || e.testError) return 'middling'
  return (e.latency ?? 0) < 300 ? 'good' : 'middling'
}

// The address with its middle hidden: IPv4 keeps its first two parts and
// the last, IPv6 its first two groups.
export function maskIp(ip: string): string {
  if (ip.includes(':')) {
    const groups = ip.split(':').filter((g) => g !== '')
    return `${groups.slice(0, 2).join(':')}:•••`
  }
  const parts = ip.split('.')
  if (parts.length !== 4) return ip
  return `${parts[0]}.${parts[1]}.•••.${parts[3]}`
}

export function exitText(e: ExitInfo | null | undefined, full: boolean): string {
  if (!isRecord(e) || e.checking) return translate('检测中…')
  if (e.failed === 'test') return translate('节点连不上')
  if (e.error) return translate('落地未知')
  const ip = e.ip ?? ''
  return full ? ip : maskIp(ip)
}

// The pill's title; countryName names the exit's country.
export function exitTitle(e: ExitInfo | null | undefined, countryName: string): string {
  if (!isRecord(e) || e.checking) return translate('正在通过节点检测延迟和落地 IP…')
  if (e.failed === 'test') return translate('测试地址和备用地址都无法通过节点访问：{0}。点击重新检测', e.error ?? '')
  if (e.error) return translate('节点可用，延迟 {0} ms，但查不到落地 IP：{1}。点击重新检测', e.latency ?? 0, e.error)
  const latency = e.latency ?? 0
  const slow = latency >= 300 ? translate('，延迟较高') : ''
  const text = translate('落地 IP {0}（{1}），延迟 {2} ms{3}。点击重新检测', e.ip ?? '', countryName || translate('未知地区'), latency, slow)
  if (!e.testError) return text
  const note = translate(
    '节点可用，但通过节点打不开测试地址（{0}），延迟按备用地址计算。可以在「设置 → 测速」换一个测试地址。',
    e.testError,
  )
  return `${note}\n${text}`
}

const legalForm = /[,.]\s+(?:inc|llc|ltd|limited|co|corp|corporation|gmbh|s\.a|b\.v|pte|plc|ag|oy|ab|srl|sas|kk)\b.*$/i

// The network's organisation without its legal form ("Example, Inc." is
// "Example").
export function orgName(org: string): string {
  return org.replace(legalForm, '').replace(/[\s,.;:]+$/, '')
}
