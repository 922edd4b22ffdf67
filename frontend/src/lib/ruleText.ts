// The routing steps as lines of text: the writer and the reader of the
// routing section's text mode. The text lives on the page only.
import { translate } from './i18n'
import type { PolicyRef, Rule, RuleItem } from './routing'

// Prefixes before the first colon and the kind each gives.
const aliases: Record<string, string> = {
  geosite: 'geosite',
  suffix: 'suffix',
  domain_suffix: 'suffix',
  domain: 'domain',
  full: 'domain',
  keyword: 'keyword',
  domain_keyword: 'keyword',
  regex: 'regex',
  regexp: 'regex',
  geoip: 'geoip',
  cidr: 'cidr',
  ip: 'cidr',
  ip_cidr: 'cidr',
  process: 'process',
  process_name: 'process',
  package: 'package',
  package_name: 'package',
  app: 'package',
  url: 'url',
  port: 'port',
  dst_port: 'port',
  network: 'network',
  srcip: 'srcip',
  source_ip_cidr: 'srcip',
  src_ip: 'srcip',
}

// An IPv4 or IPv6 address with an optional prefix length.
export const addressPattern = /^(\d{1,3}(\.\d{1,3}){3}|[0-9a-f]*:[0-9a-f:]+)(\/\d{1,3})?$/i

const sceneNames = ['ai', 'media', 'games', 'cn']

export type Classified = { kind: string; value: string } | { kind: ''; prefix: string }

// The kind and value of a trimmed text; kind "" with the prefix when the
// text names a kind that does not exist.
export function classifyValue(raw: string): Classified {
  const text = raw.trim()
  if (/^https?:\/\//i.test(text)) return { kind: 'url', value: text }
  const colon = text.indexOf(':')
  if (colon > 0) {
    const prefix = text.slice(0, colon)
    const kind = aliases[prefix.toLowerCase()]
    if (kind) return { kind, value: text.slice(colon + 1).trim() }
    if (!addressPattern.test(text) && !prefix.includes('.')) return { kind: '', prefix }
  }
  if (/\.exe$/i.test(text)) return { kind: 'process', value: text }
  if (addressPattern.test(text)) return { kind: 'cidr', value: text }
  return { kind: 'suffix', value: text }
}

function targetText(target: string | undefined, policies: readonly PolicyRef[]): string {
  const t = target ?? ''
  if (t.startsWith('policy:')) {
    const id = Number(t.slice('policy:'.length))
    const p = policies.find((x) => x.id === id)
    return p ? `policy:${p.name}` : 'proxy'
  }
  return t || 'proxy'
}

export function headerLines(): string[] {
  return [
    translate('# 每行一条：类型:值, 去向（proxy 当前节点 / direct 直连 / block 拦截 / policy:分组代理名称）'),
    translate('# ads 是屏蔽广告的位置，scene:… 是常用场景的位置，可以上下移动'),
    translate('# 规则集：set:名称, 去向，下面缩进的行是它的内容；行首加 ! 表示停用'),
  ]
}

// The rules as text; sceneTargets maps a scene id to its target.
export function writeRuleText(
  rules: readonly Rule[],
  sceneTargets: Readonly<Record<string, string>>,
  policies: readonly PolicyRef[],
): string {
  const lines = headerLines()
  for (const r of rules) {
    const off = r.disabled ? '!' : ''
    if (r.kind === 'ads') {
      lines.push('ads')
    } else if (r.kind === 'scene') {
      const id = r.values?.[0] ?? ''
      if (id === 'cn') lines.push('scene:cn')
      else lines.push(`scene:${id}, ${targetText(sceneTargets[id] ?? 'proxy', policies)}`)
    } else if (r.kind === 'set') {
      lines.push(`${off}set:${r.name ?? ''}, ${targetText(r.target, policies)}`)
      for (const item of r.items ?? []) {
        for (const v of item.values ?? []) lines.push(`  ${item.kind}:${v}`)
      }
    } else {
      for (const v of r.values ?? []) lines.push(`${off}${r.kind}:${v}, ${targetText(r.target, policies)}`)
    }
  }
  return lines.join('\n')
}

export interface ReadResult {
  rules: Rule[]
  errors: string[]
  // Scene id to the target the text gives it.
  sceneTargets: Record<string, string>
}

type Target = { target: string } | { error: string }

function readTarget(raw: string, line: number, policies: readonly PolicyRef[]): Target {
  const text = raw.trim()
  const lower = text.toLowerCase()
  if (lower === 'proxy' || lower === 'direct' || lower === 'block') return { target: lower }
  if (lower.startsWith('policy:')) {
    const name = text.slice('policy:'.length).trim()
    const p = policies.find((x) => x.name === name)
    if (p) return { target: `policy:${p.id}` }
    return { error: translate('第 {0} 行：没有叫“{1}”的分组代理', line, name) }
  }
  // A single node keeps its id: the text names it as it is stored.
  const node = /^node:(\d+)$/.exec(lower)
  if (node) return { target: `node:${node[1]}` }
  return { error: translate('第 {0} 行：不认识的去向“{1}”', line, text) }
}

// Reads the text back into rules. With any error nothing of it should be
// applied: the caller gets every error of the text at once.
export function readRuleText(text: string, policies: readonly PolicyRef[]): ReadResult {
  const rules: Rule[] = []
  const errors: string[] = []
  const sceneTargets: Record<string, string> = {}
  let openSet: Rule | null = null
  const lines = text.split('\n')

  lines.forEach((rawLine, i) => {
    const n = i + 1
    const raw = rawLine.replace(/\r$/, '')
    const trimmed = raw.trim()
    if (openSet && /^\s/.test(raw) && trimmed !== '' && !trimmed.startsWith('#')) {
      const c = classifyValue(trimmed)
      if (c.kind === '') {
        errors.push(translate('第 {0} 行：不认识的类型“{1}”', n, (c as { prefix: string }).prefix))
        return
      }
      const { kind, value } = c as { kind: string; value: string }
      if (value === '') {
        errors.push(translate('第 {0} 行：缺少值', n))
        return
      }
      const items = (openSet.items ??= [])
      let item = items.find((it) => it.kind === kind)
      if (!item) items.push((item = { kind, values: [] }))
      const values = (item.values ??= [])
      if (!values.includes(value)) values.push(value)
      return
    }
    if (trimmed === '' || trimmed.startsWith('#')) return
    openSet = null

    let body = trimmed
    let disabled = false
    if (body.startsWith('!')) {
      disabled = true
      body = body.slice(1).trim()
    }
    if (body.toLowerCase() === 'ads') {
      rules.push({ kind: 'ads', values: null, target: '' })
      return
    }
    if (body.toLowerCase().startsWith('scene:')) {
      const pieces = body.slice('scene:'.length).split(',')
      const written = pieces[0]!.trim()
      const id = written.toLowerCase()
      if (!sceneNames.includes(id)) {
        errors.push(translate('第 {0} 行：没有叫“{1}”的常用场景', n, written))
        return
      }
      const second = (pieces[1] ?? '').trim()
      if (second !== '' && id !== 'cn') {
        const t = readTarget(second, n, policies)
        if ('error' in t) {
          errors.push(t.error)
          return
        }
        if (t.target === 'block') {
          errors.push(translate('第 {0} 行：常用场景不能设为拦截', n))
          return
        }
        sceneTargets[id] = t.target
      }
      rules.push({ kind: 'scene', values: [id], target: '' })
      return
    }

    const comma = body.lastIndexOf(',')
    if (comma < 0) {
      errors.push(translate('第 {0} 行：缺少去向，例如 “{1}, direct”', n, body))
      return
    }
    const t = readTarget(body.slice(comma + 1), n, policies)
    if ('error' in t) {
      errors.push(t.error)
      return
    }
    const ruleText = body.slice(0, comma).trim()
    if (ruleText.toLowerCase().startsWith('set:')) {
      const name = ruleText.slice('set:'.length).trim()
      if (name === '') {
        errors.push(translate('第 {0} 行：规则集需要名称', n))
        return
      }
      const set: Rule = { kind: 'set', values: [], target: t.target, name, items: [] }
      if (disabled) set.disabled = true
      rules.push(set)
      openSet = set
      return
    }
    const c = classifyValue(ruleText)
    if (c.kind === '') {
      errors.push(translate('第 {0} 行：不认识的类型“{1}”', n, (c as { prefix: string }).prefix))
      return
    }
    const { kind, value } = c as { kind: string; value: string }
    if (kind === 'url') {
      errors.push(translate('第 {0} 行：规则集网址只能写在规则集里', n))
      return
    }
    if (value === '') {
      errors.push(translate('第 {0} 行：缺少值', n))
      return
    }
    const last = rules[rules.length - 1]
    if (last && last.kind === kind && last.target === t.target && !!last.disabled === disabled) {
      last.values = [...(last.values ?? []), value]
      return
    }
    const rule: Rule = { kind, values: [value], target: t.target }
    if (disabled) rule.disabled = true
    rules.push(rule)
  })
  return { rules, errors, sceneTargets }
}

function sameValues(a: readonly string[] | null | undefined, b: readonly string[] | null | undefined): boolean {
  const x = [...(a ?? [])].sort()
  const y = [...(b ?? [])].sort()
  return x.length === y.length && x.every((v, i) => v === y[i])
}

// Names and application ids survive a trip through the text: a new plain
// rule takes them from an old named rule of the same kind, target and
// values.
export function carryNames(read: Rule[], old: readonly Rule[]): Rule[] {
  const donors = old.filter((r) => r.kind !== 'set' && (r.name || r.app))
  return read.map((r) => {
    if (r.kind === 'set') return r
    const d = donors.find((o) => o.kind === r.kind && o.target === r.target && sameValues(o.values, r.values))
    if (!d) return r
    const out = { ...r }
    if (d.name) out.name = d.name
    if (d.app) out.app = d.app
    return out
  })
}

// Copies of items so the editor's changes never reach the stored lists.
export function copyItems(items: readonly RuleItem[] | null | undefined): RuleItem[] {
  return (items ?? []).map((i) => ({ kind: i.kind, values: [...(i.values ?? [])] }))
}
