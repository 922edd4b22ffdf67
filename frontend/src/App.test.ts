import { createApp, nextTick, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import { toasts } from './lib/actions'
import { setLanguage } from './lib/i18n'
import { resetLogFeed } from './lib/logFeed'
import { pageState, resetPageState } from './lib/pageState'
import { resetStartup, startup } from './lib/startup'
import { FakeHost, removeHost, type Answer } from './testing/fakeHost'
import { makeState } from './testing/state'

let app: VueApp | null = null
let root: HTMLElement

function answers(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    GetState: () => makeState({ selectedId: 2 }),
    GetProfile: () => {
      throw '节点不存在'
    },
    GetProfiles: () => [
      { id: 1, groupId: 1, name: '东京 01', type: 'vless' },
      { id: 2, groupId: 1, name: '大阪 02', type: 'trojan' },
    ],
    GetLogs: () => ({ lines: ['+0800 10:00:00 [GUI] 启动'], next: 1 }),
    GetSpeeds: () => [{ id: 1, speed: 10, bytes: 10, at: 1 }],
    GetUpdateState: () => ({ stage: 'idle' }),
    TakeUpdated: () => '',
    UnlockServices: () => [{ id: 'netflix' }],
    GetExitInfo: () => ({ ip: '203.0.113.9' }),
    UIReady: () => null,
    ...over,
  }
}

function mount(): void {
  root = document.createElement('div')
  document.body.append(root)
  app = createApp(App)
  app.mount(root)
}

function text(selector: string): string {
  return root.querySelector(selector)?.textContent?.trim() ?? ''
}

// Start-up has finished (or failed) and reported it rendered. Both count:
// the start-up of an earlier test's page may still report to this host.
async function ready(host: FakeHost): Promise<void> {
  await vi.waitFor(
    () => {
      expect(startup.loaded || startup.error !== '').toBe(true)
      expect(host.names()).toContain('UIReady')
    },
    { timeout: 30_000 },
  )
  await nextTick()
}

beforeEach(() => {
  resetPageState()
  resetLogFeed()
  resetStartup()
  toasts.splice(0)
  setLanguage('zh-CN')
})
afterEach(() => {
  app?.unmount()
  app = null
  root.remove()
  removeHost()
})

describe('start-up', () => {
  it('loads the state, the nodes and the logs, subscribes, then reports it rendered', async () => {
    const host = new FakeHost(answers()).install()
    mount()
    await ready(host)
    expect(host.names()).toEqual([
      'GetState',
      'GetProfile',
      'GetProfiles',
      'GetLogs',
      'GetSpeeds',
      'GetUpdateState',
      'TakeUpdated',
      'UnlockServices',
      'UIReady',
    ])
    expect(host.calls.find((c) => c.name === 'GetProfiles')?.args).toEqual([1])
    for (const e of ['logs', 'state', 'profiles', 'latency', 'speed-done', 'unlock-done', 'notice', 'node-dns-failed']) {
      expect(host.subscribed(e), e).toBe(true)
    }
    expect(startup).toEqual({ loaded: true, error: '' })
    expect(text('[data-test=running]')).toBe('未连接')
    // The flag is guessed from the name until a test measures the country.
    expect(text('[data-test=node]')).toBe('🇯🇵 大阪 02')
    expect(text('[data-test=connect]')).toBe('连接')
    expect(text('[data-test=connect-note]')).toBe('大阪 02')
    expect(pageState.logs).toEqual(['10:00:00 [GUI] 启动'])
    expect(pageState.speedProgress.results.get(1)?.speed).toBe(10)
    expect(pageState.unlockServices).toEqual([{ id: 'netflix' }])
  })

  it('asks for the exit information when a core runs, and goes on without it', async () => {
    const host = new FakeHost(
      answers({
        GetState: () => makeState({ running: true }),
        GetExitInfo: () => {
          throw '未连接'
        },
      }),
    ).install()
    mount()
    await ready(host)
    expect(host.names()).toContain('GetExitInfo')
    expect(startup.loaded).toBe(true)
    expect(text('[data-test=running]')).toBe('已连接')
    expect(pageState.exit).toBeNull()
  })

  it('stays usable when the background answers fail', async () => {
    const fail = () => {
      throw 'unknown operation'
    }
    const host = new FakeHost(
      answers({ UnlockServices: fail, GetSpeeds: fail, GetUpdateState: fail, TakeUpdated: fail }),
    ).install()
    mount()
    await ready(host)
    expect(startup).toEqual({ loaded: true, error: '' })
    expect(toasts).toHaveLength(0)
  })

  it('shows the error alone when an awaited step fails, and still reports it rendered', async () => {
    const host = new FakeHost(
      answers({
        GetLogs: () => {
          throw '日志不可用'
        },
      }),
    ).install()
    mount()
    await ready(host)
    expect(text('.fatal')).toBe('日志不可用')
    expect(root.querySelector('[data-test=connect]')).toBeNull()
    // The window can still be moved and closed.
    expect(root.querySelector('[data-test=titlebar]')).not.toBeNull()
  })

  it('shows the not-ready advice outside the shell', async () => {
    removeHost()
    mount()
    await vi.waitFor(() => expect(text('.fatal')).toMatch(/^后端未就绪：/), { timeout: 30_000 })
  })

  it('neither loses nor doubles log lines that arrive while it loads', async () => {
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    const host: FakeHost = new FakeHost(
      answers({
        GetLogs: async () => {
          await held
          return { lines: ['a', 'b'], next: 2 }
        },
      }),
    ).install()
    mount()
    await vi.waitFor(() => expect(host.names()).toContain('GetLogs'), { timeout: 30_000 })
    host.emit('logs', { lines: ['b'], next: 2 })
    host.emit('logs', { lines: ['b', 'c'], next: 3 })
    release()
    await ready(host)
    host.emit('logs', { lines: ['d'], next: 4 })
    expect(pageState.logs).toEqual(['a', 'b', 'c', 'd'])
  })
})

describe('language', () => {
  it('follows the settings of each state and builds the texts anew', async () => {
    const host = new FakeHost(answers()).install()
    mount()
    await ready(host)
    expect(document.documentElement.lang).toBe('zh-CN')
    const before = root.querySelector('[data-test=node]')

    host.emit('state', makeState({ selectedId: 2, settings: { language: 'en' } }))
    await nextTick()
    expect(text('[data-test=running]')).toBe('Not connected')
    expect(text('[data-test=tab-logs]')).toBe('Logs')
    expect(document.documentElement.lang).toBe('en')
    // Built anew, not patched.
    expect(root.querySelector('[data-test=node]')).not.toBe(before)

    host.emit('state', makeState({ selectedId: 0, settings: { language: 'zh-TW' } }))
    await nextTick()
    expect(text('[data-test=node]')).toBe('尚未選擇節點')
    expect(text('[data-test=connect]')).toBe('連線')

    host.emit('state', makeState({ settings: { language: 'de' } }))
    await nextTick()
    expect(text('[data-test=running]')).toBe('未连接')
  })
})
