import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../lib/actions'
import { dialogs, resetDialogs } from '../lib/dialogs'
import { setLanguage } from '../lib/i18n'
import { pageState, resetPageState } from '../lib/pageState'
import { FakeHost, removeHost, settle, type Answer } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import DialogHost from '../components/DialogHost.vue'
import HomeView from './HomeView.vue'

let app: VueApp | null = null
let root: HTMLElement

function mount(): void {
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({ render: () => [h(HomeView), h(DialogHost)] })
  app.mount(root)
}

function el(test: string): HTMLElement {
  return root.querySelector<HTMLElement>(`[data-test=${test}]`)!
}

function shown() {
  return toasts.map((t) => [t.kind, t.text])
}

function host(answers: Record<string, Answer>): FakeHost {
  return new FakeHost({ SaveSettings: () => null, ...answers }).install()
}

beforeEach(() => {
  resetPageState()
  toasts.splice(0)
  setLanguage('zh-CN')
  pageState.app = makeState({ selectedId: 1, settings: { routeMode: 'global', mixedPort: 2080, listenAddress: '127.0.0.1' } })
  pageState.profiles = [{ id: 1, groupId: 1, name: '🇯🇵 东京 01', type: 'vless', outbound: { server: 'jp.example', server_port: 443 } }]
})
afterEach(() => {
  resetDialogs()
  app?.unmount()
  app = null
  root.remove()
  removeHost()
})

describe('connect button', () => {
  it('shows it is working, ignores presses meanwhile, then tells how long it took', async () => {
    let finish!: () => void
    const h = host({ Connect: () => new Promise<void>((r) => (finish = r)) })
    mount()
    expect(el('connect').textContent?.trim()).toBe('连接')
    expect(el('connect-note').textContent?.trim()).toBe('东京 01')
    el('connect').click()
    await nextTick()
    expect(el('connect').textContent?.trim()).toBe('请稍候')
    el('connect').click()
    finish()
    await vi.waitFor(() => expect(shown()).toHaveLength(1))
    expect(h.names().filter((n) => n === 'Connect')).toHaveLength(1)
    expect(shown()[0]![0]).toBe('success')
    expect(shown()[0]![1]).toMatch(/^已连接 · 用时 \d+\.\d 秒$/)
  })

  it('reports a failed connect by its first line, with the way to the log', async () => {
    host({
      Connect: () => {
        throw '启动内核失败: outbound[0]: bad\nFATAL details'
      },
    })
    mount()
    el('connect').click()
    await vi.waitFor(() => expect(shown()).toEqual([['error', '连接失败：启动内核失败: outbound[0]: bad']]))
    expect(toasts[0]!.action?.label).toBe('查看日志')
    toasts[0]!.action!.run()
    expect(pageState.page).toBe('logs')
    expect(el('connect').textContent?.trim()).toBe('连接')
  })

  it('disconnects a running connection', async () => {
    const h = host({ Disconnect: () => null })
    pageState.app = makeState({ running: true, startedAt: Date.now() - 65_000, proxyMode: 'system', settings: { systemProxy: true } })
    mount()
    expect(el('connect').textContent?.trim()).toBe('断开连接')
    expect(el('connect-note').textContent?.trim()).toMatch(/^系统代理 · 已运行 01:0\d$/)
    el('connect').click()
    await vi.waitFor(() => expect(shown()).toEqual([['success', '已断开']]))
    expect(h.names()).toEqual(['Disconnect'])
  })
})

describe('route mode', () => {
  it('offers the rule tip the first time rule mode is chosen, and only then', async () => {
    const h = host({})
    mount()
    const rule = () => [...root.querySelectorAll<HTMLButtonElement>('.segment')].find((b) => b.textContent?.trim() === '规则分流')!
    const global = () => [...root.querySelectorAll<HTMLButtonElement>('.segment')].find((b) => b.textContent?.trim() === '全局代理')!

    rule().click()
    await vi.waitFor(() => expect(dialogs.current?.title).toBe('已切换到规则分流'))
    expect(h.calls[0]).toEqual({ name: 'SaveSettings', args: [expect.objectContaining({ routeMode: 'rule', ruleTipShown: true })] })
    dialogs.current!.answer(false)
    await settle()

    global().click()
    await settle()
    rule().click()
    await settle()
    await nextTick()
    expect(dialogs.current).toBeNull()
    expect(h.calls.map((c) => (c.args[0] as { routeMode: string }).routeMode)).toEqual(['rule', 'global', 'rule'])
  })
})

describe('quick actions', () => {
  it('says a feature is not available yet when the program lacks its operation', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const h = host({})
    mount()
    const update = [...root.querySelectorAll<HTMLButtonElement>('.action')].find((b) => b.textContent?.trim() === '更新全部订阅')!
    update.click()
    await vi.waitFor(() => expect(shown()).toEqual([['error', '这项功能还不可用']]))
    expect(h.names()).toEqual(['UpdateAllSubscriptions'])
    vi.mocked(console.warn).mockRestore()
  })
})
