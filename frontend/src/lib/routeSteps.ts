// The routing steps as the routing section shows them: which are active,
// where new rules go, how a drag moves a step, and what the route
// tester's answer means on the page.
import { translate } from './i18n'
import { hasContent, isStep, sceneLabel, sceneOf, type Rule, type Scene } from './routing'

export interface StepContext {
  mode: string
  blockAds: boolean
  scenes: readonly Scene[]
}

export function sceneEnabled(scenes: readonly Scene[], id: string): boolean {
  return scenes.some((s) => s.id === id && s.enabled)
}

// Why a step does nothing now, or '' when it is active.
export function inactiveNote(r: Rule, ctx: StepContext): string {
  if (r.kind === 'ads') return ctx.blockAds ? '' : translate('已关闭')
  if (ctx.mode === 'global') return translate('全局代理下跳过')
  if (ctx.mode === 'direct') return translate('全部直连下跳过')
  if (r.kind === 'scene') return sceneEnabled(ctx.scenes, sceneOf(r)) ? '' : translate('已关闭')
  if (r.kind === 'package') return translate('安卓应用，只在 Android 版生效')
  if (r.disabled) return translate('已停用')
  if (!hasContent(r)) return translate('还没填内容')
  return ''
}

export function stepActive(r: Rule, ctx: StepContext): boolean {
  return inactiveNote(r, ctx) === ''
}

// Steps hidden by "hide steps that are off": scene steps that are off and
// the ads step while ad blocking is off.
export function hiddenStep(r: Rule, ctx: StepContext): boolean {
  if (r.kind === 'ads') return !ctx.blockAds
  if (r.kind === 'scene') return !sceneEnabled(ctx.scenes, sceneOf(r))
  return false
}

// Inserts a rule just before the cn scene step (at the end without one);
// gives its index.
export function insertBeforeCn(rules: Rule[], rule: Rule): number {
  const cn = rules.findIndex((r) => sceneOf(r) === 'cn')
  const at = cn < 0 ? rules.length : cn
  rules.splice(at, 0, rule)
  return at
}

// Moves the step at full index from onto the place of the step at full
// index to: after it when moving down, before it when moving up.
export function moveStep(rules: Rule[], from: number, to: number): void {
  if (from === to || from < 0 || to < 0 || from >= rules.length || to >= rules.length) return
  const [r] = rules.splice(from, 1)
  rules.splice(to, 0, r!)
}

export function ownRules(rules: readonly Rule[]): Rule[] {
  return rules.filter((r) => !isStep(r))
}

export interface RouteAnswer {
  input: string
  source: string
  index: number
  scene?: string
  target: string
  note?: string
  resolved?: string
}

// The answer's place in [LAN, ...rules, rest]: -1 for the TUN exclusion
// entry before them all.
export function hitPosition(a: RouteAnswer, rules: readonly Rule[]): number {
  switch (a.source) {
    case 'excluded':
      return -1
    case 'private':
      return 0
    case 'final':
      return rules.length + 1
    case 'rule':
      return a.index + 1
    case 'ads':
      return (a.index >= 0 ? a.index : rules.findIndex((r) => r.kind === 'ads')) + 1
    default:
      return (a.index >= 0 ? a.index : rules.findIndex((r) => sceneOf(r) === a.scene)) + 1
  }
}

export interface VerdictContext {
  cards: boolean
  tun: boolean
  rules: readonly Rule[]
  // The answer's target (or the effective final target) as a label.
  targetLabel: string
  // The shown number and label of the step at a position (path style).
  step: (position: number) => { number: number; label: string }
  ruleName: (r: Rule) => string
  serviceName: (id: string) => string
}

export function verdictText(a: RouteAnswer, ctx: VerdictContext): string {
  const target = ctx.targetLabel
  if (a.source === 'excluded') {
    return translate('在 TUN 排除网段里，不经过分流 → {0}', ctx.tun ? translate('Windows 路由') : translate('直连'))
  }
  if (!ctx.cards) {
    if (a.source === 'final') return translate('前面都没有命中，走最后一步「其余流量」 → {0}', target)
    const s = ctx.step(hitPosition(a, ctx.rules))
    return translate('在第 {0} 步「{1}」命中 → {2}', s.number, s.label, target)
  }
  switch (a.source) {
    case 'ads':
      return translate('命中「屏蔽广告」 → 拦截')
    case 'private':
      return translate('局域网 / 本机地址 → 直连')
    case 'rule': {
      const r = ctx.rules[a.index]
      if (!r) return translate('没有命中任何规则 → {0}', target)
      const service = r.app ? ctx.serviceName(r.app) : ''
      if (service) return translate('命中单独指定的服务「{0}」 → {1}', service, target)
      if (r.name) return translate('命中「{0}」 → {1}', r.name, target)
      const n = ownRules(ctx.rules.slice(0, a.index + 1)).length
      return translate('命中第 {0} 条规则 → {1}', n, target)
    }
    case 'scene':
      return translate('命中常用场景「{0}」 → {1}', sceneLabel(a.scene ?? ''), target)
    default:
      return translate('没有命中任何规则 → {0}', target)
  }
}
