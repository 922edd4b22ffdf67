// Backups on the page: the choices of the export dialog and their checks,
// the password's strength, and how a backup's contents are described.
import { translate } from './i18n'

export const minPasswordLength = 6

// Lengths count characters, not UTF-16 units or bytes.
export function charCount(text: string): number {
  return [...text].length
}

// Marks out of four: 8 characters, 12 characters, both cases, a digit and
// another sign. Any password shows at least one.
export function passwordStrength(password: string): number {
  if (!password) return 0
  const n = charCount(password)
  let marks = 0
  if (n >= 8) marks++
  if (n >= 12) marks++
  if (/\p{Ll}/u.test(password) && /\p{Lu}/u.test(password)) marks++
  if (/\p{Nd}/u.test(password) && /[^\p{L}\p{Nd}]/u.test(password)) marks++
  return Math.max(1, marks)
}

export interface BackupParts {
  nodes: boolean
  rules: boolean
  appearance: boolean
  settings: boolean
}

// The first reason the export cannot go ahead; '' when it can.
export function exportProblem(parts: BackupParts, encrypt: boolean, password: string, again: string): string {
  if (!parts.nodes && !parts.rules && !parts.appearance && !parts.settings) return translate('请至少选择一项内容')
  if (encrypt) {
    if (charCount(password) < minPasswordLength) return translate('密码至少 6 位')
    if (password !== again) return translate('两次输入的密码不一致')
  }
  return ''
}

// The routing rules a user wrote: steps (ads, scenes) do not count.
export function ruleCount(rules: unknown): number {
  if (!Array.isArray(rules)) return 0
  return rules.filter((r) => {
    const kind = (r as { kind?: unknown } | null)?.kind
    return kind !== 'ads' && kind !== 'scene'
  }).length
}

export interface BackupSummary {
  groups?: number
  subscriptions?: number
  nodes?: number
  chains?: number
  policies?: number
}

export interface BackupInfo {
  encrypted?: boolean
  needPassword?: boolean
  platform?: string
  version?: number
  hasNodes?: boolean
  hasRules?: boolean
  hasAppearance?: boolean
  hasSettings?: boolean
  summary?: BackupSummary
  rules?: number
  androidRules?: number
}

export function nodesText(s: BackupSummary | undefined): string {
  const text = translate('{0} 个订阅、{1} 个节点', s?.subscriptions ?? 0, (s?.nodes ?? 0) + (s?.chains ?? 0))
  return s?.policies ? text + translate('、{0} 个分组代理', s.policies) : text
}

export function platformName(platform: string | undefined): string {
  switch (platform) {
    case 'android':
      return 'Android'
    case 'windows':
      return 'Windows'
    default:
      return translate('未知')
  }
}

// The file's name without its folder.
export function baseName(path: string): string {
  return path.split(/[\\/]/u).pop() ?? path
}
