import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setLanguage } from '../lib/i18n'
import { pageState, resetPageState } from '../lib/pageState'
import { FakeHost, removeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import TitleBar from './TitleBar.vue'

// The host's window functions, recorded.
class WindowHost extends FakeHost {
  readonly shellCalls: string[] = []
  maximised = false
  readonly window = {
    minimise: async () => void this.shellCalls.push('minimise'),
    toggleMaximise: async () => {
      this.shellCalls.push('toggleMaximise')
      this.maximised = !this.maximised
    },
    isMaximised: async () => this.maximised,
  }
  resizable = true

  async shell(name: string): Promise<unknown> {
    this.shellCalls.push(name)
    return null
  }
}

let app: VueApp | null = null
let root: HTMLElement
let host: WindowHost

function press(target: Element, x: number, y: number): void {
  target.dispatchEvent(new PointerEvent('pointerdown', { button: 0, buttons: 1, clientX: x, clientY: y, bubbles: true }))
}

function move(target: Element, x: number, y: number, buttons = 1): void {
  target.dispatchEvent(new PointerEvent('pointermove', { buttons, clientX: x, clientY: y, bubbles: true }))
}

function release(target: Element): void {
  target.dispatchEvent(new PointerEvent('pointerup', { button: 0, bubbles: true }))
}

function bar(): HTMLElement {
  return root.querySelector<HTMLElement>('.brand-name')!
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['performance', 'setTimeout', 'clearTimeout'] })
  resetPageState()
  setLanguage('zh-CN')
  pageState.app = makeState()
  host = new WindowHost({ CloseWindow: () => null }).install()
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({ render: () => h(TitleBar) })
  app.mount(root)
  await settle()
  host.shellCalls.length = 0
})
afterEach(() => {
  app?.unmount()
  app = null
  root.remove()
  removeHost()
  vi.useRealTimers()
})

describe('title bar', () => {
  it('moves the window once the held pointer has moved more than 4 px', () => {
    press(bar(), 100, 20)
    move(bar(), 103, 22)
    expect(host.shellCalls).toEqual([])
    move(bar(), 106, 20)
    move(bar(), 120, 20)
    expect(host.shellCalls).toEqual(['drag'])
  })

  it('toggles maximised on a second press within 450 ms and 6 px, and then allows no edge resizing', async () => {
    press(bar(), 100, 20)
    release(bar())
    vi.advanceTimersByTime(449)
    press(bar(), 104, 22)
    await settle()
    expect(host.shellCalls).toEqual(['toggleMaximise'])
    expect(host.resizable).toBe(false)

    // Too late, or too far: a new first press.
    vi.advanceTimersByTime(1000)
    press(bar(), 100, 20)
    vi.advanceTimersByTime(451)
    press(bar(), 100, 20)
    release(bar())
    vi.advanceTimersByTime(100)
    press(bar(), 110, 20)
    await settle()
    expect(host.shellCalls).toEqual(['toggleMaximise'])
  })

  it('leaves tabs and window buttons to their own clicks', async () => {
    const tab = root.querySelector<HTMLElement>('[data-test=tab-logs]')!
    press(tab, 300, 20)
    move(tab, 340, 20)
    press(tab, 340, 20)
    expect(host.shellCalls).toEqual([])
    tab.click()
    expect(pageState.page).toBe('logs')
    root.querySelector<HTMLButtonElement>('.win-btn.close')!.click()
    await settle()
    expect(host.names()).toEqual(['CloseWindow'])
  })

  it('shows the connection in its dot', async () => {
    const dot = () => root.querySelector('[data-test=status-dot]')!
    expect(dot().getAttribute('title')).toBe('未连接')
    pageState.app = makeState({ running: true, proxyMode: 'tun' })
    await nextTick()
    expect(dot().getAttribute('title')).toBe('TUN 模式')
    expect(dot().classList.contains('on')).toBe(true)
  })
})
