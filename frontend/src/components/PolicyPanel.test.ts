import { createApp, h, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../lib/actions'
import { dialogs, resetDialogs } from '../lib/dialogs'
import { setLanguage } from '../lib/i18n'
import { pageState, resetPageState } from '../lib/pageState'
import type { PolicyView } from '../lib/policies'
import { usePolicyList } from '../lib/policyList'
import { resetRouteData } from '../lib/routeData'
import { FakeHost, removeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import DialogHost from './DialogHost.vue'
import PolicyPanel from './PolicyPanel.vue'

let app: VueApp | null = null
let root: HTMLElement

function mount(): void {
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({
    setup() {
      const policies = usePolicyList()
      return () => [h(PolicyPanel, { policies }), h(DialogHost)]
    },
  })
  app.mount(root)
}

function all(test: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(`[data-test=${test}]`)]
}

const member = (id: number, name: string, latency = 0) => ({ id, name, type: 'vless', latency, country: 'HK' })
let stored: PolicyView[]

function host(): FakeHost {
  return new FakeHost({
    GetPolicies: () => stored,
    UsePolicy: (id) => {
      pageState.app = makeState({ selectedPolicy: Number(id) })
      return null
    },
    SelectPolicyNode: () => null,
    DeletePolicy: (id) => {
      stored = stored.filter((p) => p.id !== id)
      return null
    },
    TestLatency: () => null,
  }).install()
}

beforeEach(() => {
  resetPageState()
  resetRouteData()
  toasts.splice(0)
  setLanguage('zh-CN')
  pageState.app = makeState()
  stored = [
    { id: 1, name: '香港 自动', match: 'country', country: 'HK', mode: 'auto', nodes: [member(2, '🇭🇰 香港 01', 90), member(3, '🇭🇰 香港 02', 40)], now: 3, rules: 2 },
    { id: 2, name: '手选', match: 'manual', members: [2, 4], mode: 'select', selected: 4, nodes: [member(2, '🇭🇰 香港 01'), member(4, '🇯🇵 东京')], now: 0, rules: 1 },
    { id: 3, name: '空组', match: 'keyword', keyword: 'zzz', mode: 'auto', nodes: [], now: 0, rules: 0 },
  ]
})
afterEach(() => {
  resetDialogs()
  app?.unmount()
  app = null
  root.remove()
  removeHost()
})

describe('the policy groups of the nodes view', () => {
  it('connects through a group from its card, and back to the node from the card in use', async () => {
    const h = host()
    mount()
    await vi.waitFor(() => expect(all('policy-card')).toHaveLength(3))
    expect(all('policy-status').map((e) => e.textContent)).toEqual(['用它连接', '用它连接', '没有可用节点'])
    all('policy-use')[2]!.click()
    all('policy-use')[0]!.click()
    await vi.waitFor(() => expect(all('policy-status')[0]!.textContent).toBe('正在使用'))
    all('policy-use')[0]!.click()
    await vi.waitFor(() => expect(toasts.map((t) => t.text)).toEqual(['已改用分组代理“香港 自动”', '已改回单个节点']))
    expect(h.calls.filter((c) => c.name === 'UsePolicy').map((c) => c.args)).toEqual([[1], [0]])
  })

  it('marks the member in use and picks one by hand only in select groups', async () => {
    const h = host()
    mount()
    await vi.waitFor(() => expect(all('policy-member')).toHaveLength(4))
    const current = all('policy-member').filter((e) => e.classList.contains('current')).map((e) => e.textContent)
    expect(current).toEqual([expect.stringContaining('香港 02'), expect.stringContaining('东京')])
    all('policy-member')[0]!.click()
    all('policy-member')[2]!.click()
    await settle()
    expect(h.calls.filter((c) => c.name === 'SelectPolicyNode').map((c) => c.args)).toEqual([[2, 2]])
  })

  it('deletes the picked groups after saying how many rules use them', async () => {
    const h = host()
    mount()
    await vi.waitFor(() => expect(all('policy-card')).toHaveLength(3))
    ;[...root.querySelectorAll<HTMLButtonElement>('.pp-actions .btn')].find((b) => b.textContent?.includes('多选'))!.click()
    await settle()
    all('policy-use')[0]!.click()
    all('policy-use')[1]!.click()
    await settle()
    ;[...root.querySelectorAll<HTMLButtonElement>('.selection-bar .btn')].find((b) => b.textContent?.includes('删除'))!.click()
    await vi.waitFor(() => expect(dialogs.current?.message).toBe('有 3 条规则在使用选中的 2 个分组代理，删除后它们会改走当前节点。确定删除吗？'))
    dialogs.current!.answer(true)
    await vi.waitFor(() => expect(all('policy-card')).toHaveLength(1))
    expect(h.calls.filter((c) => c.name === 'DeletePolicy').map((c) => c.args)).toEqual([[1], [2]])
    expect(h.names()).not.toContain('UsePolicy')
  })
})
