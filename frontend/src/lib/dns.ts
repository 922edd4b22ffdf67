// The DNS records the DNS settings edit, and the checks of its editors.
import { translate } from './i18n'

export interface DnsOverride {
  domains: string[] | null
  server?: string
  viaProxy?: boolean
  ips?: string[] | null
  disabled?: boolean
  from?: number
}

export interface OverrideHits {
  count: number
  names: string[] | null
}

export interface GroupDns {
  remote?: string
  resolver?: string
}

export interface DnsStep {
  kind: string
  source?: string
  index: number
  scene?: string
  values?: string[] | null
  server: string
  addr?: string
  proxy?: boolean
  sub?: boolean
  otherTypes?: boolean
}

// Lists typed by the user split at white space, ASCII and full-width
// commas, "、" and ASCII and full-width semicolons.
export function splitList(text: string): string[] {
  return text.split(/[\s,，、;；]+/u).filter((v) => v !== '')
}

// The first problem of an override being edited, or ''.
export function overrideProblem(o: DnsOverride, fixed: boolean): string {
  if ((o.domains ?? []).length === 0) return translate('至少填一个域名')
  if (!fixed && !o.server) return translate('填写 DNS 服务器地址')
  if (fixed && (o.ips ?? []).length === 0) return translate('至少填一个 IP')
  return ''
}

export function hasDns(d: GroupDns | null | undefined): boolean {
  return !!d && (!!d.remote || !!d.resolver)
}

interface DnsGroup {
  dns?: GroupDns | null
  suggestedDns?: GroupDns | null
  noSubDns?: boolean
  clash?: { subDns?: boolean; subRemote?: boolean } | null
}

// Whether a group takes its subscription's DNS by itself.
export function usesSuggestion(g: DnsGroup): boolean {
  return !hasDns(g.dns) && !g.noSubDns && hasDns(g.suggestedDns)
}

// 0: own DNS from the import switches or the suggestion used; 1: a
// suggestion not used; 2: set by hand; 3: nothing offered.
export function dnsRank(g: DnsGroup): number {
  const fromImport = hasDns(g.dns) && !!(g.clash?.subDns || g.clash?.subRemote)
  if (fromImport || usesSuggestion(g)) return 0
  if (hasDns(g.dns)) return 2
  if (hasDns(g.suggestedDns)) return 1
  return 3
}

// Consecutive routing-step entries with the same server form one row.
export type PathRow = { step: DnsStep; entries?: DnsStep[] }

export function pathRows(steps: readonly DnsStep[]): PathRow[] {
  const rows: PathRow[] = []
  for (const s of steps) {
    const last = rows[rows.length - 1]
    if (s.kind === 'entry' && last?.entries && last.step.server === s.server) last.entries.push(s)
    else rows.push(s.kind === 'entry' ? { step: s, entries: [s] } : { step: s })
  }
  return rows
}

export function firstValues(values: readonly string[] | null | undefined): string {
  const v = values ?? []
  return v.slice(0, 2).join('、') + (v.length > 2 ? translate(' 等 {0} 个', v.length) : '')
}
