// The hotkey, tray and backup sections inside the settings view, with the
// program faked.
import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../../lib/actions'
import { dialogs, resetDialogs } from '../../lib/dialogs'
import { setLanguage } from '../../lib/i18n'
import { pageState, resetPageState } from '../../lib/pageState'
import { saveDelayMs } from '../../lib/settingsForm'
import { FakeHost, removeHost, settle } from '../../testing/fakeHost'
import { makeState } from '../../testing/state'
import SettingsView from '../SettingsView.vue'
import { lastSection } from './lastSection'

let app: VueApp | null = null
let root: HTMLElement
let host: FakeHost

async function open(section: string): Promise<void> {
  lastSection.value = section
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({ render: () => h(SettingsView) })
  app.mount(root)
  await settle()
  await nextTick()
}

function q(selector: string): HTMLElement {
  const el = root.querySelector<HTMLElement>(selector)
  if (!el) throw new Error(`no ${selector}`)
  return el
}

function saves(): Array<Record<string, unknown>> {
  return host.calls.filter((c) => c.name === 'SaveSettings').map((c) => c.args[0] as Record<string, unknown>)
}

function key(code: string, mods: KeyboardEventInit = {}): void {
  window.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true, ...mods }))
}

beforeEach(() => {
  vi.useFakeTimers()
  resetPageState()
  toasts.splice(0)
  setLanguage('zh-CN')
  host = new FakeHost({ SaveSettings: () => null, TestHotkey: () => null }).install()
})
afterEach(() => {
  resetDialogs()
  app?.unmount()
  app = null
  root.remove()
  removeHost()
  vi.useRealTimers()
})

describe('hotkeys', () => {
  beforeEach(() => {
    pageState.app = makeState({ settings: { language: 'zh-CN', hotkeys: { toggleProxy: 'Ctrl+Alt+K' } } })
  })

  it('stores Ctrl, Shift and P after the program found them free', async () => {
    await open('hotkeys')
    q('[data-test=hotkey-tun] [data-test=hotkey-record]').click()
    await nextTick()
    expect(q('[data-test=hotkey-tun] [data-test=hotkey-hint]').textContent).toBe('请按下组合键，Esc 取消')
    key('ShiftLeft', { shiftKey: true, ctrlKey: true })
    key('KeyP', { shiftKey: true, ctrlKey: true })
    await settle()
    expect(host.calls.filter((c) => c.name === 'TestHotkey').map((c) => c.args)).toEqual([['Ctrl+Shift+P']])
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(saves().map((s) => s.hotkeys)).toEqual([{ toggleProxy: 'Ctrl+Alt+K', tun: 'Ctrl+Shift+P' }])
  })

  it('refuses a combination of another action without asking the program', async () => {
    await open('hotkeys')
    q('[data-test=hotkey-tun] [data-test=hotkey-record]').click()
    key('KeyK', { ctrlKey: true, altKey: true })
    await settle()
    const hint = q('[data-test=hotkey-tun] [data-test=hotkey-hint]')
    expect(hint.textContent).toBe('已用于「连接 / 断开」')
    expect(hint.classList.contains('hint-error')).toBe(true)
    expect(host.names()).not.toContain('TestHotkey')
  })

  it('shows the program\'s refusal in red and stores nothing', async () => {
    host.answers.TestHotkey = () => Promise.reject('快捷键已被其他程序占用')
    await open('hotkeys')
    q('[data-test=hotkey-showWindow] [data-test=hotkey-record]').click()
    key('F5')
    await settle()
    expect(q('[data-test=hotkey-showWindow] [data-test=hotkey-hint]').textContent).toBe('快捷键已被其他程序占用')
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(saves()).toEqual([])
  })

  it('clears with Backspace', async () => {
    await open('hotkeys')
    q('[data-test=hotkey-toggleProxy] [data-test=hotkey-record]').click()
    key('Backspace')
    await settle()
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(saves().map((s) => s.hotkeys)).toEqual([{}])
  })
})

describe('tray menu', () => {
  it('saves the shown parts, and no key once all eight are on again', async () => {
    pageState.app = makeState({ settings: { language: 'zh-CN', trayItems: ['quick', 'mode', 'speed', 'traffic', 'nodes', 'policies', 'latency'] } })
    await open('tray')
    q('[data-test=tray-speed]').click()
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(saves().at(-1)?.trayItems).toEqual(['quick', 'mode', 'traffic', 'nodes', 'policies', 'latency'])
    q('[data-test=tray-speed]').click()
    q('[data-test=tray-restart]').click()
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect('trayItems' in saves().at(-1)!).toBe(false)
  })
})

describe('data and backup', () => {
  it('moves from the password to Windows protection without asking, and asks before plain text', async () => {
    host.answers.SetEncryption = () => null
    pageState.app = makeState({ encryption: 'password' })
    await open('backup')
    q('[data-test=encryption-mode] [role=radio]').click()
    await settle()
    expect(dialogs.current).toBeNull()
    expect(host.calls.filter((c) => c.name === 'SetEncryption').map((c) => c.args)).toEqual([['windows', '']])

    q('[data-test=switch-encryption]').click()
    await settle()
    expect(dialogs.current?.title).toBe('改为明文保存')
    dialogs.current!.answer(true)
    await settle()
    expect(host.calls.filter((c) => c.name === 'SetEncryption').map((c) => c.args)).toEqual([['windows', ''], ['', '']])
    expect(pageState.app.encryption).toBe('')
  })

  it('asks for the password of a sealed backup and keeps a wrong one\'s error in the dialog', async () => {
    host.answers.ChooseBackup = () => '/tmp/b.json'
    host.answers.InspectBackup = (_path, password) => {
      if (!password) return { encrypted: true, needPassword: true }
      if (password !== 'secret1') return Promise.reject('密码错误')
      return { encrypted: true, platform: 'windows', version: 2, hasNodes: true, summary: { subscriptions: 1, nodes: 3 } }
    }
    pageState.app = makeState()
    await open('backup')
    q('[data-test=backup-import]').click()
    await settle()
    expect(root.querySelector('[data-test=backup-nodes]')).toBeNull()
    const field = q('[data-test=backup-password]') as HTMLInputElement
    field.value = 'wrong'
    field.dispatchEvent(new Event('input'))
    await nextTick()
    q('[data-test=backup-open]').click()
    await settle()
    expect(q('[data-test=backup-error]').textContent).toBe('密码错误')
    expect(root.querySelector('[data-test=import-dialog]')).not.toBeNull()

    field.value = 'secret1'
    field.dispatchEvent(new Event('input'))
    await nextTick()
    q('[data-test=backup-open]').click()
    await settle()
    expect(q('[data-test=backup-nodes]').textContent).toBe('1 个订阅、3 个节点')
  })
})
