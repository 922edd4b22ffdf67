import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeHost, removeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import { toasts } from './actions'
import { clearingMs, eventHandlers } from './events'
import { setLanguage } from './i18n'
import { pageState, resetPageState, selectedNode } from './pageState'
import type { ProfileView } from './types'

function node(id: number, over: Partial<ProfileView> = {}): ProfileView {
  return { id, groupId: 1, name: `n${id}`, type: 'vless', latency: 0, ...over }
}

function send(event: string, data?: unknown) {
  const handler = eventHandlers[event]
  if (!handler) throw new Error(`no handler for ${event}`)
  handler(data)
}

let host: FakeHost

beforeEach(() => {
  resetPageState()
  toasts.splice(0)
  host = new FakeHost({
    GetProfiles: (group) => (group === 2 ? [node(20), node(21)] : [node(1), node(2)]),
    GetProfile: (id) => node(id as number, { name: 'elsewhere' }),
  }).install()
  pageState.app = makeState()
  pageState.profiles = [node(1), node(2)]
})
afterEach(() => {
  removeHost()
  vi.useRealTimers()
  setLanguage('zh-CN')
})

describe('state', () => {
  it('replaces the state; when not running clears the rates and the exit', async () => {
    pageState.traffic.up = 5
    pageState.traffic.down = 6
    pageState.exit = { ip: '1.2.3.4' }
    send('state', makeState({ running: false, version: 'x' }))
    await settle()
    expect(pageState.app?.version).toBe('x')
    expect(pageState.traffic).toMatchObject({ up: 0, down: 0 })
    expect(pageState.exit).toBeNull()
    expect(host.names()).not.toContain('GetProfiles')
  })

  it('reloads the list when the current group changed and trims the logs to a new limit', async () => {
    pageState.logs = ['a', 'b', 'c']
    send('state', makeState({ currentGroupId: 2, running: true, settings: { logViewLimit: 2 } }))
    await settle()
    expect(host.calls).toContainEqual({ name: 'GetProfiles', args: [2] })
    expect(pageState.profiles.map((p) => p.id)).toEqual([20, 21])
    expect(pageState.logs).toEqual(['b', 'c'])
  })

  it('fetches the selected node when the list does not hold it', async () => {
    send('state', makeState({ selectedId: 2 }))
    await settle()
    expect(selectedNode()?.name).toBe('n2')
    expect(host.names()).not.toContain('GetProfile')
    send('state', makeState({ selectedId: 99 }))
    await settle()
    expect(host.calls).toContainEqual({ name: 'GetProfile', args: [99] })
    expect(selectedNode()).toMatchObject({ id: 99, name: 'elsewhere' })
  })
})

describe('profiles', () => {
  it('reloads the current group and fetches the selected node again', async () => {
    pageState.app = makeState({ selectedId: 99 })
    pageState.selectedCache = node(99, { name: 'old' })
    host.answers.GetProfiles = () => [node(1, { name: 'renamed' })]
    send('profiles', 1)
    await settle()
    expect(pageState.profiles.map((p) => p.name)).toEqual(['renamed'])
    expect(selectedNode()?.name).toBe('elsewhere')
  })

  it('leaves the list alone for another group', async () => {
    send('profiles', 7)
    await settle()
    expect(host.names()).not.toContain('GetProfiles')
  })
})

describe('latency', () => {
  it('follows a run and sets the results on the listed nodes', () => {
    send('latency-begin', { ids: [1, 2, 3], mode: 'tcp', names: { '3': 'n3' }, group: 'g' })
    expect(pageState.latencyProgress).toMatchObject({ mode: 'tcp', total: 3, done: 0, current: 0, group: 'g' })
    send('latency-start', 1)
    send('latency-start', 2)
    expect(pageState.latencyProgress.current).toBe(2)
    expect([...pageState.latencyProgress.running]).toEqual([1, 2])
    send('latency', { id: 2, latency: 120, exit: { ip: '9.9.9.9', country: 'JP' } })
    expect(pageState.latencyProgress.current).toBe(1)
    expect(pageState.profiles[1]).toMatchObject({
      latency: 120,
      latencyKind: 'tcp',
      country: 'JP',
      countryIp: '9.9.9.9',
      countrySource: 'exit',
    })
    send('latency', { id: 1, latency: -1, error: 'timeout', kind: 'url' })
    expect(pageState.profiles[0]).toMatchObject({ latency: -1, latencyError: 'timeout', latencyKind: 'url' })
    send('latency-done')
    expect(pageState.latencyProgress).toMatchObject({ mode: '', done: 2 })
    expect(pageState.latencyProgress.waiting.size).toBe(0)
    expect(pageState.latencyProgress.running.size).toBe(0)
  })

  it('counts a result for a node outside the list and changes nothing else', () => {
    const before = JSON.stringify(pageState.profiles)
    send('latency-begin', { ids: [50], mode: 'url' })
    send('latency-start', 50)
    send('latency', { id: 50, latency: 80 })
    expect(pageState.latencyProgress).toMatchObject({ done: 1, current: 0 })
    expect(JSON.stringify(pageState.profiles)).toBe(before)
  })

  it('keeps the shown value of a skipped node and never counts past the total', () => {
    pageState.profiles[0]!.latency = 33
    send('latency-begin', { ids: [1] })
    send('latency', { id: 1, latency: 0, skipped: true })
    send('latency', { id: 1, latency: 0, skipped: true })
    expect(pageState.profiles[0]!.latency).toBe(33)
    expect(pageState.latencyProgress.done).toBe(1)
  })
})

describe('speed', () => {
  it('follows a run and keeps the results', () => {
    pageState.speedProgress.results.set(1, { id: 1, speed: 1, bytes: 1, at: 1 })
    pageState.speedProgress.results.set(5, { id: 5, speed: 5, bytes: 5, at: 5 })
    send('speed-begin', { ids: [1, 2] })
    expect([...pageState.speedProgress.results.keys()]).toEqual([5])
    expect(pageState.speedProgress).toMatchObject({ running: true, total: 2 })
    send('speed-start', 1)
    send('speed-tick', { id: 1, speed: 100, bytes: 10, at: 2 })
    expect(pageState.speedProgress.results.get(1)?.speed).toBe(100)
    send('speed', { id: 1, speed: 300, bytes: 900, at: 3 })
    expect(pageState.speedProgress).toMatchObject({ current: 0, done: 1 })
    expect(pageState.speedProgress.results.get(1)?.speed).toBe(300)
    send('speed-done')
    expect(pageState.speedProgress).toMatchObject({ running: false, current: 0 })
    expect(pageState.speedProgress.waiting.size).toBe(0)
  })
})

describe('results-cleared', () => {
  it('clears the shown values only after the animation', () => {
    vi.useFakeTimers()
    pageState.profiles[0] = node(1, { latency: 50, latencyError: 'x', latencyKind: 'tcp' })
    pageState.speedProgress.results.set(1, { id: 1, speed: 9, bytes: 9, at: 9 })
    send('results-cleared', { ids: [1], latency: true, speed: true })
    expect(pageState.clearing.has(1)).toBe(true)
    vi.advanceTimersByTime(clearingMs - 1)
    expect(pageState.profiles[0]!.latency).toBe(50)
    expect(pageState.speedProgress.results.has(1)).toBe(true)
    vi.advanceTimersByTime(1)
    expect(pageState.profiles[0]).toEqual(node(1, { latency: 0 }))
    expect(pageState.speedProgress.results.has(1)).toBe(false)
    expect(pageState.clearing.size).toBe(0)
  })

  it('clears only what the event names', () => {
    vi.useFakeTimers()
    pageState.profiles[0] = node(1, { latency: 50 })
    pageState.speedProgress.results.set(1, { id: 1, speed: 9, bytes: 9, at: 9 })
    send('results-cleared', { ids: [1], latency: false, speed: true })
    vi.advanceTimersByTime(clearingMs)
    expect(pageState.profiles[0]!.latency).toBe(50)
    expect(pageState.speedProgress.results.has(1)).toBe(false)
  })
})

describe('availability', () => {
  it('follows a run and sets results that came', () => {
    send('unlock-begin', { ids: [1, 2] })
    send('unlock-start', 1)
    expect(pageState.unlockProgress).toMatchObject({ running: true, total: 2, current: 1 })
    send('unlock', { id: 1, results: [{ service: 'netflix', status: 'yes' }], at: 100 })
    send('unlock', { id: 2, error: 'failed', at: 101 })
    expect(pageState.profiles[0]).toMatchObject({ unlock: [{ service: 'netflix', status: 'yes' }], unlockAt: 100 })
    expect(pageState.profiles[1]!.unlock).toBeUndefined()
    send('unlock-done')
    expect(pageState.unlockProgress).toMatchObject({ running: false, current: 0, done: 2 })
  })
})

describe('other events', () => {
  it('keeps the last 60 traffic samples', () => {
    for (let i = 1; i <= 61; i++) send('traffic', { up: i, down: 2 * i })
    expect(pageState.traffic.up).toBe(61)
    expect(pageState.traffic.history).toHaveLength(60)
    expect(pageState.traffic.history[0]).toEqual({ up: 2, down: 4 })
  })

  it('switches to a known view only', () => {
    send('navigate', 'logs')
    send('navigate', 'nowhere')
    expect(pageState.page).toBe('logs')
  })

  it('turns errors and notices into toasts', () => {
    send('error', '内核已退出')
    send('notice', { text: '已是最新版本', kind: 'success' })
    send('notice', { text: '提示' })
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([
      ['error', '内核已退出'],
      ['success', '已是最新版本'],
      ['info', '提示'],
    ])
  })

  it('offers to set the DNS of a known group whose node did not resolve', () => {
    setLanguage('en')
    pageState.app = makeState({ groups: [{ id: 1, name: 'Default', default: true }, { id: 4, name: '机场' }] })
    send('node-dns-failed', { groupId: 9, host: 'a.example' })
    expect(toasts).toHaveLength(0)
    send('node-dns-failed', { groupId: 1, host: 'a.example' })
    send('node-dns-failed', { groupId: 4, host: 'b.example' })
    expect(toasts.map((t) => t.text)).toEqual([
      expect.stringMatching(/^Cannot resolve the node address a\.example\. .*“Default group”/),
      expect.stringMatching(/b\.example.*“机场”/),
    ])
    expect(toasts[1]!.kind).toBe('error')
    expect(toasts[1]!.action?.label).toBe('Settings')
    toasts[1]!.action!.run()
    expect(pageState).toMatchObject({ page: 'nodes', editGroupId: 4 })
  })

  it('tracks whether the window is shown', () => {
    send('window-visible', false)
    expect(pageState.windowVisible).toBe(false)
    send('window-visible', true)
    expect(pageState.windowVisible).toBe(true)
  })
})
