import { createApp, h, KeepAlive, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../lib/actions'
import { setLanguage } from '../lib/i18n'
import { pageState, resetPageState } from '../lib/pageState'
import { resetRouteData } from '../lib/routeData'
import { defaultSteps, type Rule } from '../lib/routing'
import { FakeHost, removeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import ConnectionsView from './ConnectionsView.vue'

let app: VueApp | null = null
let root: HTMLElement

function mount(): void {
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({ render: () => h(KeepAlive, null, [h(ConnectionsView)]) })
  app.mount(root)
}

function all(test: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(`[data-test=${test}]`)]
}

function menuItem(label: string): HTMLElement {
  const found = [...document.querySelectorAll<HTMLElement>('.menu-item')].find((b) => b.querySelector('.menu-label')?.textContent === label)
  if (!found) throw new Error(`no menu item ${label}`)
  return found
}

const startRules = (): Rule[] => [{ kind: 'set', name: '工作', target: 'direct', items: [{ kind: 'suffix', values: ['example.com'] }] }, ...defaultSteps()]

const connection = {
  id: 'c1',
  metadata: { host: 'www.example.com', destinationIP: '93.184.216.34', destinationPort: '443', processPath: 'C:\\Apps\\chrome.exe', network: 'tcp' },
  chains: ['🇯🇵 东京 01', 'proxy'],
  rule: 'final',
  upload: 100,
  download: 2000,
  start: '2026-01-01T00:00:00Z',
}

function host(): FakeHost {
  return new FakeHost({
    GetConnections: () => ({ uploadTotal: 100, downloadTotal: 2000, connections: [connection] }),
    GetPolicies: () => [{ id: 4, name: '香港 自动', match: 'country', mode: 'auto', nodes: [], now: 0, rules: 0 }],
    RootDomain: (h) => String(h).replace(/^www\./, ''),
    SaveSettings: () => null,
    CloseConnection: () => null,
  }).install()
}

function savedRules(h: FakeHost): Rule[][] {
  return h.calls.filter((c) => c.name === 'SaveSettings').map((c) => (c.args[0] as { rules: Rule[] }).rules)
}

async function openMenu(): Promise<void> {
  all('conn-row')[0]!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 10 }))
  await vi.waitFor(() => expect(document.querySelector('.context-menu')).not.toBeNull())
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(Date.parse('2026-01-01T00:01:05Z'))
  resetPageState()
  resetRouteData()
  toasts.splice(0)
  setLanguage('zh-CN')
  pageState.app = makeState({ running: true, settings: { language: 'zh-CN', routeMode: 'rule', rules: startRules() } })
})
afterEach(() => {
  app?.unmount()
  app = null
  root.remove()
  document.querySelectorAll('.context-menu').forEach((e) => e.remove())
  removeHost()
  vi.useRealTimers()
})

describe('the connections view', () => {
  it('polls every second only while the window is shown and not paused; a pause keeps the durations', async () => {
    const h = host()
    mount()
    await vi.waitFor(() => expect(all('conn-row')).toHaveLength(1))
    const polls = () => h.names().filter((n) => n === 'GetConnections').length
    expect(root.querySelector('.conn-age')?.textContent).toBe('01:05')
    await vi.advanceTimersByTimeAsync(1000)
    expect(polls()).toBe(2)
    expect(root.querySelector('.conn-age')?.textContent).toBe('01:06')

    pageState.windowVisible = false
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(2)
    pageState.windowVisible = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(polls()).toBe(3)

    all('conn-pause')[0]!.click()
    await nextTick()
    const age = root.querySelector('.conn-age')?.textContent
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(3)
    expect(root.querySelector('.conn-age')?.textContent).toBe(age)
    expect(all('conn-pause')[0]!.textContent?.trim()).toBe('继续')
  })

  it('turns a connection into a rule before the cn scene, and undo saves exactly the previous list', async () => {
    const h = host()
    mount()
    await vi.waitFor(() => expect(all('conn-row')).toHaveLength(1))
    await openMenu()
    // The host's root is preselected; the host alone is chosen instead.
    menuItem('只有 www.example.com').click()
    await nextTick()
    menuItem('新建规则').click()
    await nextTick()
    menuItem('香港 自动').click()
    await vi.waitFor(() => expect(savedRules(h)).toHaveLength(1))
    const saved = savedRules(h)[0]!
    const cn = saved.findIndex((r) => r.kind === 'scene' && r.values?.[0] === 'cn')
    expect(saved[cn - 1]).toEqual({ kind: 'domain', values: ['www.example.com'], target: 'policy:4' })
    expect(saved).toHaveLength(startRules().length + 1)
    await vi.waitFor(() => expect(toasts.map((t) => t.text)).toEqual(['已新建规则：完整域名 www.example.com → 香港 自动']))

    toasts[0]!.action!.run()
    await vi.waitFor(() => expect(savedRules(h)).toHaveLength(2))
    expect(savedRules(h)[1]).toEqual(startRules())
    expect(pageState.app?.settings.rules).toEqual(startRules())
  })

  it('says so and saves nothing when the set already holds the value', async () => {
    const h = host()
    mount()
    await vi.waitFor(() => expect(all('conn-row')).toHaveLength(1))
    await openMenu()
    menuItem('加入规则集').click()
    await nextTick()
    menuItem('工作').click()
    await settle()
    expect(savedRules(h)).toEqual([])
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['info', '「工作」里已经有 example.com']])

    await openMenu()
    menuItem('程序 chrome.exe').click()
    await nextTick()
    menuItem('加入规则集').click()
    await nextTick()
    menuItem('工作').click()
    await vi.waitFor(() => expect(savedRules(h)).toHaveLength(1))
    expect(savedRules(h)[0]![0]!.items).toEqual([
      { kind: 'suffix', values: ['example.com'] },
      { kind: 'process', values: ['chrome.exe'] },
    ])
  })
})
