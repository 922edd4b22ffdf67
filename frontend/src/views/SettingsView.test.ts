import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../lib/actions'
import { resetDialogs } from '../lib/dialogs'
import { setLanguage } from '../lib/i18n'
import { pageState, resetPageState } from '../lib/pageState'
import { saveDelayMs } from '../lib/settingsForm'
import { FakeHost, removeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import { lastSection } from './settings/lastSection'
import SettingsView from './SettingsView.vue'

let app: VueApp | null = null
let root: HTMLElement
let host: FakeHost

function mount(): void {
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({ render: () => h(SettingsView) })
  app.mount(root)
}

function el(test: string): HTMLElement {
  return root.querySelector<HTMLElement>(`[data-test=${test}]`)!
}

function saves(): Array<Record<string, unknown>> {
  return host.calls.filter((c) => c.name === 'SaveSettings').map((c) => c.args[0] as Record<string, unknown>)
}

const settings = { language: 'zh-CN', closeToTray: true, systemProxy: true, theme: 'auto', rules: [] }

beforeEach(() => {
  vi.useFakeTimers()
  resetPageState()
  toasts.splice(0)
  setLanguage('zh-CN')
  lastSection.value = 'general'
  pageState.app = makeState({ settings: { ...settings } })
  host = new FakeHost({ SaveSettings: () => null }).install()
})
afterEach(() => {
  resetDialogs()
  app?.unmount()
  app = null
  root.remove()
  removeHost()
  vi.useRealTimers()
})

describe('saving', () => {
  it('keeps a tray switch changed during an unsaved edit', async () => {
    mount()
    el('switch-closeToTray').click()
    await nextTick()
    // The tray switched the system proxy off meanwhile (a state event).
    pageState.app = makeState({ settings: { ...settings, systemProxy: false } })
    await nextTick()
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(saves()).toEqual([{ ...settings, closeToTray: false, systemProxy: false }])
    expect(el('switch-closeToTray').getAttribute('aria-checked')).toBe('false')
  })

  it('sends nothing for a switch turned back within the pause', async () => {
    mount()
    el('switch-closeToTray').click()
    await vi.advanceTimersByTimeAsync(saveDelayMs - 50)
    el('switch-closeToTray').click()
    await vi.advanceTimersByTimeAsync(saveDelayMs * 3)
    expect(saves()).toEqual([])
  })

  it('previews the look while open and stops when left', async () => {
    pageState.settingsSection = 'appearance'
    mount()
    await nextTick()
    root.querySelector<HTMLButtonElement>('[data-test=choice-theme] [role=radio]:last-child')!.click()
    await nextTick()
    expect(pageState.look?.theme).toBe('dark')
    app!.unmount()
    app = null
    expect(pageState.look).toBeNull()
    // The pending save still goes out after the view is gone.
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(saves().map((s) => s.theme)).toEqual(['dark'])
  })
})

describe('search', () => {
  it('finds a row by its label or hint and opens its section', async () => {
    mount()
    const box = el('settings-search') as HTMLInputElement
    box.value = 'ipv6'
    box.dispatchEvent(new Event('input'))
    await nextTick()
    expect([...root.querySelectorAll('.search-hit')].map((e) => e.textContent)).toEqual(['启用 IPv6DNS'])
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await settle()
    await nextTick()
    expect(root.querySelector('.section-title')?.textContent).toBe('DNS')
    expect(root.querySelector('[data-row=enableIpv6]')).not.toBeNull()
    expect(lastSection.value).toBe('dns')
  })

  it('says when nothing matches', async () => {
    mount()
    const box = el('settings-search') as HTMLInputElement
    box.value = 'zzz'
    box.dispatchEvent(new Event('input'))
    await nextTick()
    expect(root.querySelector('.search-none')?.textContent).toBe('没有找到相关设置')
  })
})
