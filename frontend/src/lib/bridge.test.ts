import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeHost, removeHost } from '../testing/fakeHost'
import { callApp, onEvent } from './bridge'
import { setLanguage } from './i18n'

afterEach(() => {
  removeHost()
  setLanguage('zh-CN')
})

describe('callApp', () => {
  it('rejects with the not-ready advice when no host injected its runtime', async () => {
    removeHost()
    await expect(callApp('GetState')).rejects.toThrow(/^后端未就绪：/)
    setLanguage('en')
    await expect(callApp('GetState')).rejects.toThrow(/^Back end not ready: /)
  })

  it('passes the name and arguments and gives the result', async () => {
    const host = new FakeHost({ SortGroup: (...args) => ({ sorted: args }) }).install()
    await expect(callApp('SortGroup', 3, 'latency', 'asc')).resolves.toEqual({ sorted: [3, 'latency', 'asc'] })
    expect(host.calls).toEqual([{ name: 'SortGroup', args: [3, 'latency', 'asc'] }])
  })

  it.each([
    ['a text', '节点不存在', '节点不存在'],
    ['an error', new Error('bridge: bad message'), 'bridge: bad message'],
    ['an object with a message', { message: '连接失败', code: 7 }, '连接失败'],
    ['an object without a message', { code: 7 }, '[object Object]'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
  ])('turns a rejection with %s into an error with its text', async (_kind, reason, text) => {
    new FakeHost({
      Connect: () => {
        throw reason
      },
    }).install()
    const error = await callApp('Connect').catch((e: unknown) => e)
    expect(error).toBeInstanceOf(Error)
    expect((error as Error).message).toBe(text)
  })

  it('says in the page language that a feature is not there yet when the program lacks the operation', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    new FakeHost({}).install()
    await expect(callApp('ImportText', 'vless://x', 0)).rejects.toThrow(/^这项功能还不可用$/)
    setLanguage('en')
    await expect(callApp('CheckUnlock', [1])).rejects.toThrow(/^This feature is not available yet$/)
    // The program's own text stays visible to developers.
    expect(warn).toHaveBeenLastCalledWith('unknown operation "CheckUnlock"')
    warn.mockRestore()
  })

  it('passes on an unknown-operation text that is not about the called operation', async () => {
    new FakeHost({
      Connect: () => {
        throw 'unknown operation "Other"'
      },
    }).install()
    await expect(callApp('Connect')).rejects.toThrow(/^unknown operation "Other"$/)
  })
})

describe('onEvent', () => {
  it('tolerates a host without events and one without a runtime', () => {
    removeHost()
    expect(onEvent('state', () => {})).toBeTypeOf('function')
    Object.defineProperty(window, 'corvane', { value: { call: async () => null }, configurable: true })
    expect(() => onEvent('state', () => {})()).not.toThrow()
  })
})
