// The routing records as the settings hold them, and what the routing
// views share about them: kinds, scenes, targets and their labels.
import { translate } from './i18n'

export interface RuleItem {
  kind: string
  values: string[] | null
}

// One rule, or one step of the list: "ads" marks the ad-blocking step and
// "scene" (with the scene id as its one value) a scene step.
export interface Rule {
  kind: string
  values?: string[] | null
  target?: string
  disabled?: boolean
  app?: string
  name?: string
  items?: RuleItem[] | null
  from?: number
  [key: string]: unknown
}

export interface Scene {
  id: string
  enabled: boolean
  target: string
}

// What the routing views need of a policy group.
export interface PolicyRef {
  id: number
  name: string
}

// Plain kinds in the order the kind choice offers them.
export const plainKinds = [
  'geosite',
  'suffix',
  'domain',
  'keyword',
  'regex',
  'geoip',
  'cidr',
  'process',
  'port',
  'network',
  'srcip',
] as const

export function kindLabel(kind: string): string {
  switch (kind) {
    case 'geosite':
      return translate('网站分类')
    case 'suffix':
      return translate('域名')
    case 'domain':
      return translate('完整域名')
    case 'keyword':
      return translate('域名关键词')
    case 'regex':
      return translate('域名正则')
    case 'geoip':
      return translate('IP 归属地')
    case 'cidr':
      return translate('IP / IP 段')
    case 'process':
      return translate('程序')
    case 'port':
      return translate('端口')
    case 'network':
      return translate('网络协议')
    case 'srcip':
      return translate('来源 IP')
    case 'package':
      return translate('安卓应用')
    case 'url':
      return translate('规则集网址')
    default:
      return kind
  }
}

// Two example values of a kind (none for the kinds picked from a list).
export function kindPlaceholder(kind: string): string {
  const examples: Record<string, string> = {
    suffix: 'example.com, example.org',
    domain: 'www.example.com, api.example.com',
    keyword: 'example, test',
    regex: '^ads?\\..+\\.com$',
    cidr: '192.168.0.0/16, 10.0.0.1',
    process: 'chrome.exe, steam.exe',
    port: '443, 8000-9000',
    network: 'tcp, udp',
    srcip: '192.168.1.10, 10.0.0.0/8',
    package: 'com.example.app, org.example.mail',
    url: 'https://example.com/rules.srs',
  }
  return examples[kind] ?? ''
}

export const sceneIds = ['cn', 'ai', 'media', 'games'] as const

export function sceneLabel(id: string): string {
  switch (id) {
    case 'cn':
      return translate('绕过中国大陆')
    case 'ai':
      return translate('AI 服务')
    case 'media':
      return translate('流媒体')
    case 'games':
      return translate('游戏下载直连')
    default:
      return id
  }
}

export function sceneDescription(id: string): string {
  switch (id) {
    case 'cn':
      return translate('国内网站和国内 IP')
    case 'ai':
      return 'ChatGPT · Claude · Gemini'
    case 'media':
      return 'YouTube · Netflix · Disney+'
    case 'games':
      return translate('Steam 等国内下载节点')
    default:
      return ''
  }
}

// The routing as a new installation has it.
export function defaultSteps(): Rule[] {
  return [
    { kind: 'ads', values: null, target: '' },
    { kind: 'scene', values: ['ai'], target: '' },
    { kind: 'scene', values: ['media'], target: '' },
    { kind: 'scene', values: ['games'], target: '' },
    { kind: 'scene', values: ['cn'], target: '' },
  ]
}

export function defaultScenes(): Scene[] {
  return [
    { id: 'cn', enabled: true, target: 'direct' },
    { id: 'ai', enabled: false, target: 'proxy' },
    { id: 'media', enabled: false, target: 'proxy' },
    { id: 'games', enabled: false, target: 'direct' },
  ]
}

export function isStep(r: Rule): boolean {
  return r.kind === 'ads' || r.kind === 'scene'
}

export function sceneOf(r: Rule): string {
  return r.kind === 'scene' ? (r.values?.[0] ?? '').toLowerCase() : ''
}

// A user's rule with something to match: values, or a set with at least
// one item with values. Steps always count.
export function hasContent(r: Rule): boolean {
  if (isStep(r)) return true
  if (r.kind === 'set') return (r.items ?? []).some((i) => (i.values ?? []).length > 0)
  return (r.values ?? []).length > 0
}

// Splits a field's text into values: at ASCII or full-width commas and
// white space.
export function splitValues(text: string): string[] {
  return text.split(/[,，\s]+/u).filter((v) => v !== '')
}

export function targetPolicyId(target: string | undefined): number {
  const m = /^policy:(\d+)$/.exec(target ?? '')
  return m ? Number(m[1]) : 0
}

export function targetNodeId(target: string | undefined): number {
  const m = /^node:(-?\d+)$/.exec(target ?? '')
  return m ? Number(m[1]) : 0
}

export type TargetClass = 'direct' | 'block' | 'proxy'

export function targetClass(target: string | undefined): TargetClass {
  if (target === 'direct') return 'direct'
  if (target === 'block') return 'block'
  return 'proxy'
}

// The label of a target; node names come from the routing's node cache.
export function targetLabel(
  target: string | undefined,
  policies: readonly PolicyRef[],
  nodeName: (id: number) => string,
): string {
  const t = target || 'proxy'
  if (t === 'proxy') return translate('当前节点')
  if (t === 'direct') return translate('直连')
  if (t === 'block') return translate('拦截')
  const pid = targetPolicyId(t)
  if (t.startsWith('policy:')) return policies.find((p) => p.id === pid)?.name ?? translate('已删除的分组代理')
  if (t.startsWith('node:')) return nodeName(targetNodeId(t))
  return t
}

// Where unmatched traffic goes: direct in direct mode, proxy in global
// mode; in rule mode the final target when it is direct or an existing
// policy group, else proxy.
export function effectiveFinal(mode: string, finalTarget: string | undefined, policies: readonly PolicyRef[]): string {
  if (mode === 'direct') return 'direct'
  if (mode === 'global') return 'proxy'
  const t = finalTarget ?? ''
  if (t === 'direct') return 'direct'
  const pid = targetPolicyId(t)
  if (pid && policies.some((p) => p.id === pid)) return t
  return 'proxy'
}

// A rule's display name: its name, its service's name, "规则集" for a
// set, else its kind and first two values. The value count is given when
// only the first values are at hand.
export function ruleDisplayName(r: Rule, serviceName: (id: string) => string, count = (r.values ?? []).length): string {
  if (r.name) return r.name
  const service = r.app ? serviceName(r.app) : ''
  if (service) return service
  if (r.kind === 'set') return translate('规则集')
  const values = r.values ?? []
  let text = `${kindLabel(r.kind)} ${values.slice(0, 2).join(', ')}`
  if (count > 2) text += translate(' 等 {0} 个', count)
  return text
}

// A set's items as "label count" joined by " · ".
export function setSummary(r: Rule): string {
  const parts = (r.items ?? []).filter((i) => (i.values ?? []).length > 0).map((i) => `${kindLabel(i.kind)} ${(i.values ?? []).length}`)
  return parts.length ? parts.join(' · ') : translate('还没有内容')
}

// The values a kind starts with when chosen.
export function valuesForKind(kind: string): string[] {
  if (kind === 'geosite') return ['google']
  if (kind === 'geoip') return ['cn']
  return []
}
