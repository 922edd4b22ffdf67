import { createApp, h, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toasts } from '../lib/actions'
import { setLanguage } from '../lib/i18n'
import { applySnapshot, receiveLogs, resetLogFeed } from '../lib/logFeed'
import { pageState, resetPageState } from '../lib/pageState'
import { FakeHost, removeHost } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import LogView from './LogView.vue'

let app: VueApp | null = null
let root: HTMLElement

function lines(): string[] {
  return [...root.querySelectorAll('.log-line')].map((el) => el.textContent ?? '')
}

function paused(): string {
  return root.querySelector('[data-test=log-paused]')?.textContent?.replace(/\s+/g, ' ').trim() ?? ''
}

beforeEach(() => {
  resetPageState()
  resetLogFeed()
  toasts.splice(0)
  setLanguage('zh-CN')
  pageState.app = makeState()
  applySnapshot({ lines: ['+0800 10:00:00 INFO a', '10:00:01 [GUI] b', 'WARN c'], next: 3 })
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({ render: () => h(LogView) })
  app.mount(root)
})
afterEach(() => {
  app?.unmount()
  app = null
  root.remove()
  removeHost()
})

describe('log view', () => {
  it('shows each line with its level', () => {
    expect(lines()).toEqual(['10:00:00 INFO a', '10:00:01 [GUI] b', 'WARN c'])
    expect([...root.querySelectorAll('.log-line')].map((el) => el.className)).toEqual(['log-line info', 'log-line gui', 'log-line warn'])
  })

  it('stands still while the user selects, counts what arrived, and goes on when asked', async () => {
    root.querySelector('[data-test=log-box]')!.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }))
    receiveLogs({ lines: ['INFO d', 'ERROR e'], next: 5 })
    await nextTick()
    expect(lines()).toHaveLength(3)
    expect(paused()).toBe('选择时暂停刷新，2 条新日志继续')
    root.querySelector<HTMLButtonElement>('[data-test=log-paused]')!.click()
    await nextTick()
    expect(paused()).toBe('')
    expect(lines()).toEqual(['10:00:00 INFO a', '10:00:01 [GUI] b', 'WARN c', 'INFO d', 'ERROR e'])
  })

  it('goes on by itself when the press ends without a selection', async () => {
    root.querySelector('[data-test=log-box]')!.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }))
    await nextTick()
    expect(paused()).toBe('选择时暂停刷新继续')
    window.dispatchEvent(new PointerEvent('pointerup', { button: 0 }))
    receiveLogs({ lines: ['INFO d'], next: 4 })
    await nextTick()
    expect(paused()).toBe('')
    expect(lines()).toHaveLength(4)
  })

  it('clears the program’s log and its own list', async () => {
    const host = new FakeHost({ ClearLogs: () => null }).install()
    root.querySelector<HTMLButtonElement>('[data-test=log-clear]')!.click()
    await vi.waitFor(() => expect(pageState.logs).toEqual([]))
    expect(host.names()).toEqual(['ClearLogs'])
    await nextTick()
    expect(root.querySelector('.log-empty')?.textContent).toBe('暂无日志')
  })
})
