// How a live connection of the core was routed: the routing step it
// matched and the way it left.
import { codeInName, nameWithoutFlags } from './countries'
import { translate } from './i18n'
import { ruleDisplayName, sceneLabel } from './routing'
import { serviceName } from './services'

export interface ConnMatch {
  source?: string
  scene?: string
  name?: string
  app?: string
  kind?: string
  values?: string[] | null
  count?: number
}

export interface Connection {
  id: string
  metadata?: { host?: string; destinationIP?: string; destinationPort?: string | number; processPath?: string; network?: string }
  rule?: string
  chains?: string[] | null
  upload?: number
  download?: number
  start?: string
  match?: ConnMatch
}

export interface Connections {
  uploadTotal?: number
  downloadTotal?: number
  connections?: Connection[] | null
}

export interface StepLabel {
  text: string
  // "规则集" for a rule set, "场景" for a scene.
  tag: string
}

export function stepLabel(c: Connection): StepLabel {
  const m = c.match ?? {}
  switch (m.source) {
    case 'rule': {
      const values = m.values ?? []
      const rule = { kind: m.kind ?? '', values, name: m.name, app: m.app }
      const text = m.kind || m.name || m.app ? ruleDisplayName(rule, serviceName, m.count ?? values.length) : '—'
      return { text, tag: m.kind === 'set' ? translate('规则集') : '' }
    }
    case 'scene':
      return { text: m.scene ? sceneLabel(m.scene) : '—', tag: translate('场景') }
    case 'private':
      return { text: translate('局域网和本机地址'), tag: '' }
    case 'excluded':
      return { text: translate('TUN 排除网段'), tag: '' }
    case 'dns':
      return { text: translate('DNS 查询'), tag: '' }
    case 'final':
      return { text: translate('其余流量'), tag: '' }
  }
  const rule = (c.rule ?? '').split(' => ')[0]!.trim()
  return { text: rule || '—', tag: '' }
}

export interface ExitLabel {
  text: string
  direct: boolean
  country: string
}

export function exitLabel(c: Connection): ExitLabel {
  const hops = (c.chains ?? []).filter((t) => !t.startsWith('tvk-step:') && t !== 'proxy')
  const last = hops[hops.length - 1]
  if (!last || last === 'direct') return { text: translate('直连'), direct: true, country: '' }
  return { text: hops.map(nameWithoutFlags).join(' → '), direct: false, country: codeInName(last) }
}
