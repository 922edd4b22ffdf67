// What the tray menu page writes: escaped markup, figures, uptime, flags.
// Pure functions, so that the page's script stays about drawing.

export interface TrayNode {
  id: number
  name: string
  latency: number
  country?: string
}
export interface TrayGroup {
  id: number
  name: string
  count: number
  nodes: TrayNode[] | null
}
export interface TrayPolicy {
  id: number
  name: string
  auto: boolean
  now: string
}
export interface TrayLive {
  up: number
  down: number
  sessionUp: number
  sessionDown: number
}
export interface TrayView {
  theme: string
  dark: boolean
  accent: string
  accent2?: string
  parts: Record<string, boolean>
  running: boolean
  testing: boolean
  since: number
  mode: string
  sysProxy: boolean
  tun: boolean
  current: string
  via: string
  latency: number
  version: string
  groups: TrayGroup[] | null
  folded: boolean
  policies: TrayPolicy[] | null
  l: Record<string, string>
  groupId: number
  policyId: number
  selectedId: number
  live: TrayLive
}

// Every text from the program goes through this before it enters markup.
export function esc(text: unknown): string {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
}

const units = ['B', 'KB', 'MB', 'GB', 'TB']

// 1536 -> "1.5 KB", 10240 -> "10 KB", 1023 -> "1023 B".
export function bytes(n: number): string {
  let v = Number.isFinite(n) && n > 0 ? n : 0
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  const shown = u > 0 && v < 10 ? (Math.round(v * 10) / 10).toFixed(1) : String(Math.round(v))
  return `${shown} ${units[u]}`
}

// Whole seconds since the start: "00:59", "1:01:01".
export function uptime(sinceMs: number, nowMs: number): string {
  const total = Math.max(0, Math.floor((nowMs - sinceMs) / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const two = (x: number) => String(x).padStart(2, '0')
  return (h > 0 ? `${h}:` : '') + `${two(m)}:${two(s)}`
}

// The colour class of a latency, and its text ("" when not measured).
export function latency(ms: number): { cls: string; text: string } {
  if (ms < 0) return { cls: 'bad', text: '—' }
  if (ms === 0) return { cls: '', text: '' }
  return { cls: ms < 300 ? 'good' : ms < 800 ? 'mid' : 'bad', text: `${ms} ms` }
}

// The regional-indicator flag of a two-letter country code, "" when the
// code is not two Latin letters or the name already begins with a flag.
export function flag(country: string | undefined, name: string): string {
  if (!country || !/^[A-Za-z]{2}$/.test(country)) return ''
  const first = [...name].slice(0, 2).map((c) => c.codePointAt(0) ?? 0)
  if (first.length === 2 && first.every((c) => c >= 0x1f1e6 && c <= 0x1f1ff)) return ''
  return [...country.toUpperCase()].map((c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join('')
}

// The nodes whose name holds the trimmed query, ignoring case.
export function matching(nodes: TrayNode[], query: string): TrayNode[] {
  const q = query.trim().toLowerCase()
  if (!q) return nodes
  return nodes.filter((n) => n.name.toLowerCase().includes(q))
}

// A label in the view's language; a missing key shows as itself.
export function label(view: Pick<TrayView, 'l'> | null, key: string): string {
  return view?.l?.[key] ?? key
}
