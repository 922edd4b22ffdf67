import { afterEach, describe, expect, it } from 'vitest'
import { removeHost } from '../testing/fakeHost'
import { isMaximised, minimiseWindow, onFilesDropped, readClipboard, setEdgeResizing, writeClipboard } from './shell'

function install(runtime: object) {
  Object.defineProperty(window, 'corvane', { value: runtime, configurable: true, writable: true })
}

afterEach(removeHost)

describe('shell functions', () => {
  it('do nothing without a host', async () => {
    removeHost()
    await expect(minimiseWindow()).resolves.toBeUndefined()
    await expect(isMaximised()).resolves.toBe(false)
    await expect(readClipboard()).resolves.toBe('')
    await expect(writeClipboard('x')).resolves.toBe(false)
    expect(onFilesDropped(() => {})).toBeTypeOf('function')
    expect(() => setEdgeResizing(false)).not.toThrow()
  })

  it('tolerate a host that lacks a function or fails in it', async () => {
    install({
      call: async () => null,
      window: { isMaximised: () => Promise.reject('no window') },
      clipboard: { setText: () => Promise.reject(new Error('denied')) },
    })
    await expect(minimiseWindow()).resolves.toBeUndefined()
    await expect(isMaximised()).resolves.toBe(false)
    await expect(writeClipboard('x')).resolves.toBe(false)
    await expect(readClipboard()).resolves.toBe('')
  })

  it('use the host’s functions', async () => {
    const seen: unknown[] = []
    const runtime = {
      call: async () => null,
      window: { isMaximised: async () => true },
      clipboard: { getText: async () => 'vless://x', setText: async (t: string) => (seen.push(t), true) },
      onFileDrop: (fn: (p: string[]) => void) => (fn(['/tmp/a.yaml']), () => {}),
      resizable: true,
    }
    install(runtime)
    await expect(isMaximised()).resolves.toBe(true)
    await expect(readClipboard()).resolves.toBe('vless://x')
    await expect(writeClipboard('copied')).resolves.toBe(true)
    onFilesDropped((paths) => seen.push(paths))
    setEdgeResizing(false)
    expect(seen).toEqual(['copied', ['/tmp/a.yaml']])
    expect(runtime.resizable).toBe(false)
  })
})
