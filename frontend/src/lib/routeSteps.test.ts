import { beforeEach, describe, expect, it } from 'vitest'
import { setLanguage } from './i18n'
import { hitPosition, inactiveNote, insertBeforeCn, moveStep, verdictText, type RouteAnswer, type StepContext } from './routeSteps'
import { defaultScenes, defaultSteps, effectiveFinal, ruleDisplayName, targetLabel, type Rule } from './routing'

beforeEach(() => setLanguage('zh-CN'))

const newRule = (): Rule => ({ kind: 'suffix', values: [], target: 'proxy' })

describe('placing rules', () => {
  it('inserts a new rule just above the cn scene, wherever that stands', () => {
    const steps = defaultSteps()
    expect(insertBeforeCn(steps, newRule())).toBe(4)
    expect(steps[5]).toEqual({ kind: 'scene', values: ['cn'], target: '' })

    const top = defaultSteps()
    moveStep(top, 4, 0)
    expect(insertBeforeCn(top, newRule())).toBe(0)
    expect(top[1]!.values).toEqual(['cn'])

    const none: Rule[] = [{ kind: 'ads' }]
    expect(insertBeforeCn(none, newRule())).toBe(1)
  })

  it('moves a step after its drop target going down and before it going up', () => {
    const list: Rule[] = ['a', 'b', 'c', 'd'].map((v) => ({ kind: 'suffix', values: [v] }))
    moveStep(list, 0, 2)
    expect(list.map((r) => r.values![0])).toEqual(['b', 'c', 'a', 'd'])
    moveStep(list, 3, 1)
    expect(list.map((r) => r.values![0])).toEqual(['b', 'd', 'c', 'a'])
  })
})

describe('step activity', () => {
  const ctx = (mode: string, blockAds = true): StepContext => ({ mode, blockAds, scenes: defaultScenes() })
  const rule: Rule = { kind: 'suffix', values: ['a.com'], target: 'proxy' }

  it('skips every step but the ads step outside rule mode', () => {
    expect(inactiveNote({ kind: 'ads' }, ctx('global'))).toBe('')
    expect(inactiveNote({ kind: 'scene', values: ['cn'] }, ctx('global'))).toBe('全局代理下跳过')
    expect(inactiveNote(rule, ctx('direct'))).toBe('全部直连下跳过')
  })

  it.each([
    [{ kind: 'ads' }, '已关闭'],
    [{ kind: 'scene', values: ['ai'] }, '已关闭'],
    [{ kind: 'scene', values: ['cn'] }, ''],
    [{ kind: 'package', values: ['com.x'], target: 'proxy' }, '安卓应用，只在 Android 版生效'],
    [{ ...rule, disabled: true }, '已停用'],
    [{ kind: 'suffix', values: [], target: 'proxy' }, '还没填内容'],
    [{ kind: 'set', items: [{ kind: 'suffix', values: [] }] }, '还没填内容'],
    [rule, ''],
  ])('in rule mode %o is %j', (r, note) => {
    expect(inactiveNote(r as Rule, ctx('rule', false))).toBe(note)
  })
})

describe('targets', () => {
  const policies = [{ id: 4, name: '美国' }]

  it('treat a final target naming a deleted policy group as proxy', () => {
    expect(effectiveFinal('rule', 'policy:9', policies)).toBe('proxy')
    expect(effectiveFinal('rule', 'policy:4', policies)).toBe('policy:4')
    expect(effectiveFinal('rule', 'direct', policies)).toBe('direct')
    expect(effectiveFinal('global', 'direct', policies)).toBe('proxy')
    expect(effectiveFinal('direct', '', policies)).toBe('direct')
  })

  it('label node and policy targets', () => {
    const names = (id: number) => (id === 3 ? '东京' : '已删除的节点')
    expect(targetLabel('', policies, names)).toBe('当前节点')
    expect(targetLabel('policy:4', policies, names)).toBe('美国')
    expect(targetLabel('policy:5', policies, names)).toBe('已删除的分组代理')
    expect(targetLabel('node:3', policies, names)).toBe('东京')
    expect(targetLabel('node:8', policies, names)).toBe('已删除的节点')
  })

  it('name rules by name, service, set or content', () => {
    const svc = (id: string) => (id === 'github' ? 'GitHub' : '')
    expect(ruleDisplayName({ kind: 'suffix', values: ['a', 'b', 'c'], name: 'Mine' }, svc)).toBe('Mine')
    expect(ruleDisplayName({ kind: 'suffix', values: ['a'], app: 'github' }, svc)).toBe('GitHub')
    expect(ruleDisplayName({ kind: 'set', items: [] }, svc)).toBe('规则集')
    expect(ruleDisplayName({ kind: 'suffix', values: ['a', 'b', 'c'] }, svc)).toBe('域名 a, b 等 3 个')
  })
})

describe('route tester answers', () => {
  const rules: Rule[] = [
    { kind: 'ads' },
    { kind: 'suffix', values: ['x.com'], target: 'direct' },
    { kind: 'suffix', values: ['y.com'], target: 'proxy', name: '工作' },
    { kind: 'scene', values: ['cn'] },
  ]
  const answer = (over: Partial<RouteAnswer>): RouteAnswer => ({ input: 'x.com', source: 'rule', index: 1, target: 'direct', ...over })

  it('place the answer among the steps', () => {
    expect(hitPosition(answer({ source: 'excluded' }), rules)).toBe(-1)
    expect(hitPosition(answer({ source: 'private' }), rules)).toBe(0)
    expect(hitPosition(answer({ source: 'rule', index: 2 }), rules)).toBe(3)
    expect(hitPosition(answer({ source: 'scene', index: -1, scene: 'cn' }), rules)).toBe(4)
    expect(hitPosition(answer({ source: 'final', index: -1 }), rules)).toBe(5)
  })

  it.each([
    [true, answer({}), '命中第 1 条规则 → 直连'],
    [true, answer({ index: 2, target: 'proxy' }), '命中「工作」 → 直连'],
    [true, answer({ source: 'scene', index: 3, scene: 'cn' }), '命中常用场景「绕过中国大陆」 → 直连'],
    [true, answer({ source: 'final', index: -1 }), '没有命中任何规则 → 直连'],
    [true, answer({ source: 'excluded', index: -1 }), '在 TUN 排除网段里，不经过分流 → 直连'],
    [false, answer({}), '在第 3 步「x.com」命中 → 直连'],
    [false, answer({ source: 'final', index: -1 }), '前面都没有命中，走最后一步「其余流量」 → 直连'],
  ])('read in cards %s: %o', (cards, a, want) => {
    expect(
      verdictText(a, {
        cards,
        tun: false,
        rules,
        targetLabel: '直连',
        step: (p) => ({ number: p + 1, label: p === 2 ? 'x.com' : '?' }),
        ruleName: (r) => r.name ?? '',
        serviceName: () => '',
      }),
    ).toBe(want)
  })
})
