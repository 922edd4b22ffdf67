import { beforeEach, describe, expect, it } from 'vitest'
import { exportProblem, nodesText, passwordStrength, ruleCount } from './backup'
import { setLanguage } from './i18n'
import { trayParts, withTrayPart } from './trayParts'

beforeEach(() => setLanguage('zh-CN'))

const all = { nodes: true, rules: true, appearance: true, settings: true }

describe('the export choices', () => {
  it.each([
    ['nothing chosen', { nodes: false, rules: false, appearance: false, settings: false }, true, '', '', '请至少选择一项内容'],
    ['a short password', all, true, '12345', '12345', '密码至少 6 位'],
    ['six characters, not bytes', all, true, '密码密码密码', '密码密码密码', ''],
    ['two passwords', all, true, '123456', '123457', '两次输入的密码不一致'],
    ['no password needed', all, false, '', 'x', ''],
  ])('%s', (_, parts, encrypt, pw, again, want) => {
    expect(exportProblem(parts, encrypt, pw, again)).toBe(want)
  })

  it.each([
    ['', 0],
    ['a', 1],
    ['abcdefgh', 1],
    ['abcdefghijkl', 2],
    ['Abcdefghijkl', 3],
    ['Abcdefghij1!', 4],
  ])('strength of %j is %d', (pw, marks) => {
    expect(passwordStrength(pw)).toBe(marks)
  })

  it('counts the rules a user wrote, not the steps', () => {
    expect(ruleCount([{ kind: 'ads' }, { kind: 'scene' }, { kind: 'domain' }, { kind: 'cidr' }])).toBe(2)
    expect(ruleCount(null)).toBe(0)
  })

  it('describes the nodes of a backup', () => {
    expect(nodesText({ subscriptions: 2, nodes: 5, chains: 1 })).toBe('2 个订阅、6 个节点')
    expect(nodesText({ subscriptions: 0, nodes: 1, policies: 3 })).toBe('0 个订阅、1 个节点、3 个分组代理')
  })
})

describe('tray parts', () => {
  it('keeps the shown parts in order and drops the key when all are shown', () => {
    expect(withTrayPart(undefined, 'speed', false)).toEqual(['quick', 'mode', 'traffic', 'nodes', 'policies', 'latency', 'restart'])
    expect(withTrayPart(['restart', 'quick'], 'mode', true)).toEqual(['quick', 'mode', 'restart'])
    const allButOne = trayParts.map((p) => p.id).filter((id) => id !== 'latency')
    expect(withTrayPart(allButOne, 'latency', true)).toBeUndefined()
    expect(withTrayPart(['quick'], 'quick', false)).toEqual([])
  })
})
