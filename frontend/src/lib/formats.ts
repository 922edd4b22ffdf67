// The display formats every view shares: sizes, rates, times, latencies,
// protocol names and addresses.
import { translate } from './i18n'
import type { Group } from './types'

const units = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '0 B'
  let v = bytes
  let unit = 0
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024
    unit++
  }
  let text: string
  if (unit === 0) text = String(Math.round(v))
  else if (v < 10) text = v.toFixed(2)
  else if (v < 100) text = v.toFixed(1)
  else text = String(Math.round(v))
  return `${text} ${units[unit]}`
}

export function formatRate(bytesPerSecond: number): string {
  return `${formatSize(bytesPerSecond)}/s`
}

function two(n: number): string {
  return String(n).padStart(2, '0')
}

// Unix seconds; the year only when it is not this one.
export function formatShortDateTime(seconds: number, now: Date = new Date()): string {
  const d = new Date(seconds * 1000)
  if (d.getFullYear() !== now.getFullYear()) return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`
}

// Milliseconds as hours:mm:ss from one hour on, else mm:ss.
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`
}

export function latencyText(latency: number | undefined, error?: string): string {
  const v = latency ?? 0
  if (v > 0) return `${v} ms`
  if (v < 0) return error === '解析失败' ? translate('解析失败') : translate('超时')
  return translate('未测试')
}

export type LatencyClass = 'bad' | 'none' | 'good' | 'middling' | 'slow'

export function latencyClass(latency: number | undefined): LatencyClass {
  const v = latency ?? 0
  if (v < 0) return 'bad'
  if (v === 0) return 'none'
  if (v < 300) return 'good'
  if (v < 800) return 'middling'
  return 'slow'
}

// Unix seconds, against now.
export function relativeTime(seconds: number, nowMs: number = Date.now()): string {
  const ago = Math.max(0, Math.floor(nowMs / 1000 - seconds))
  if (ago < 60) return translate('刚刚')
  if (ago < 3600) return translate('{0} 分钟前', Math.floor(ago / 60))
  if (ago < 86400) return translate('{0} 小时前', Math.floor(ago / 3600))
  return translate('{0} 天前', Math.floor(ago / 86400))
}

const protocols: Record<string, string> = {
  shadowsocks: 'Shadowsocks',
  vmess: 'VMess',
  vless: 'VLESS',
  trojan: 'Trojan',
  hysteria2: 'Hysteria2',
  hysteria: 'Hysteria',
  tuic: 'TUIC',
  anytls: 'AnyTLS',
  socks: 'SOCKS',
  http: 'HTTP',
  wireguard: 'WireGuard',
  ssh: 'SSH',
  shadowtls: 'ShadowTLS',
  naive: 'NaiveProxy',
}

export function protocolName(type: string): string {
  return protocols[type] ?? type
}

const transports: Record<string, string> = {
  ws: 'WS',
  grpc: 'gRPC',
  http: 'HTTP',
  httpupgrade: 'HTTPUpgrade',
  quic: 'QUIC',
}

// Protocols whose own handshake carries TLS: "TLS" says nothing there.
const tlsBuiltIn = new Set(['hysteria', 'hysteria2', 'tuic', 'anytls', 'naive', 'shadowtls'])

type Outbound = Record<string, unknown>

function obj(v: unknown): Outbound | undefined {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Outbound) : undefined
}

export function transportSummary(outbound: unknown): string {
  const o = obj(outbound)
  if (!o) return ''
  const parts: string[] = []
  const transport = obj(o.transport)
  if (transport && typeof transport.type === 'string' && transport.type) {
    parts.push(transports[transport.type] ?? transport.type)
  }
  const tls = obj(o.tls)
  if (obj(o.shadowtls) !== undefined) parts.push('ShadowTLS')
  else if (obj(tls?.reality)?.enabled === true) parts.push('Reality')
  else if (tls?.enabled === true && !tlsBuiltIn.has(String(o.type ?? ''))) parts.push('TLS')
  if (o.corvane_via !== undefined && o.corvane_via !== null && o.corvane_via !== '' && o.corvane_via !== 0) {
    parts.push(translate('中转'))
  }
  return parts.join(' · ')
}

export function serverAddress(outbound: unknown): string {
  const o = obj(outbound)
  const server = typeof o?.server === 'string' ? o.server : ''
  if (!server) return ''
  const host = server.includes(':') ? `[${server}]` : server
  const port = Number(o?.server_port ?? 0)
  return port ? `${host}:${port}` : host
}

export function groupName(group: Pick<Group, 'name' | 'default'> | undefined | null): string {
  if (!group) return ''
  return group.default ? translate('默认分组') : group.name
}
