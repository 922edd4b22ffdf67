import { beforeEach, describe, expect, it } from 'vitest'
import { pageState, resetPageState } from './pageState'
import { FakeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import {
  ignoreOffer,
  maxSeen,
  offeredVersion,
  openUpdateDialog,
  pillState,
  readSeen,
  receiveUpdated,
  receiveUpdateInfo,
  receiveUpdateState,
  resetUpdateFlow,
  startDownload,
  updateFlow,
  updateSeenKey,
  withSeen,
} from './updateFlow'

const info = (latest: string, hasUpdate = true) => ({ app: { current: '2.6.4', latest, hasUpdate, url: '', notes: '' }, core: {} })
let host: FakeHost

beforeEach(() => {
  resetPageState()
  resetUpdateFlow()
  localStorage.clear()
  pageState.app = makeState({ settings: { language: 'zh-CN' } })
  host = new FakeHost({ SaveSettings: () => null, DownloadUpdate: () => null }).install()
})

describe('the offer', () => {
  it.each([
    ['a newer release', info('2.7.0'), '', '2.7.0'],
    ['no newer release', info('2.6.4', false), '', ''],
    ['the ignored version', info('2.7.0'), '2.7.0', ''],
    ['a release newer than the ignored one', info('2.8.0'), '2.7.0', '2.8.0'],
    ['no answer yet', null, '', ''],
  ])('%s', (_, i, ignored, want) => {
    expect(offeredVersion(i, ignored)).toBe(want)
  })

  it('opens once per version and remembers the last five offered', () => {
    for (const v of ['2.7.0', '2.7.1', '2.7.2', '2.7.3', '2.7.4', '2.7.5']) {
      receiveUpdateInfo(info(v))
      expect(updateFlow.step).toBe('offer')
      updateFlow.step = ''
    }
    expect(JSON.parse(localStorage.getItem(updateSeenKey)!)).toEqual(['2.7.1', '2.7.2', '2.7.3', '2.7.4', '2.7.5'])

    // A version already offered does not open again, but the pill of a
    // new run still leads to it.
    resetUpdateFlow()
    pageState.updateSeen = readSeen()
    receiveUpdateInfo(info('2.7.5'))
    expect(updateFlow.step).toBe('')
    expect(pillState()).toEqual({ kind: 'offer', version: '2.7.5' })
    openUpdateDialog()
    expect(updateFlow.step).toBe('offer')
    expect(pillState()).toBeNull()
  })

  it('reads an unreadable key as empty and keeps order when adding', () => {
    localStorage.setItem(updateSeenKey, '{nope')
    expect(readSeen()).toEqual([])
    localStorage.setItem(updateSeenKey, JSON.stringify(['1', 2, '3']))
    expect(readSeen()).toEqual(['1', '3'])
    expect(withSeen(['a', 'b'], 'a')).toEqual(['b', 'a'])
    expect(withSeen(['1', '2', '3', '4', '5'], '6')).toHaveLength(maxSeen)
  })

  it('ignoring saves the version and hides the offer', async () => {
    receiveUpdateInfo(info('2.7.0'))
    await ignoreOffer()
    expect(updateFlow.step).toBe('')
    const saved = host.calls.find((c) => c.name === 'SaveSettings')!.args[0] as Record<string, unknown>
    expect(saved.updateIgnored).toBe('2.7.0')
    expect(pillState()).toBeNull()
    resetUpdateFlow()
    pageState.updateSeen = []
    receiveUpdateInfo(info('2.7.0'))
    expect(updateFlow.step).toBe('')
  })
})

describe('the download steps', () => {
  it('asks first without a connection, then follows the state', async () => {
    receiveUpdateInfo(info('2.7.0'))
    await startDownload()
    expect(updateFlow.step).toBe('unconnected')
    expect(host.names()).not.toContain('DownloadUpdate')
    await startDownload(true)
    expect(updateFlow.step).toBe('downloading')
    expect(host.names()).toContain('DownloadUpdate')

    receiveUpdateState({ phase: 'downloading', version: '2.7.0', done: 50, total: 200 })
    expect(pillState()).toEqual({ kind: 'downloading', percent: 25 })
    receiveUpdateState({ phase: 'error', version: '2.7.0', error: 'HTTP 500' })
    expect(updateFlow.step).toBe('offer')

    updateFlow.step = ''
    receiveUpdateState({ phase: 'downloading', version: '2.7.0' })
    expect(pillState()).toEqual({ kind: 'downloading', percent: null })
    openUpdateDialog()
    expect(updateFlow.step).toBe('downloading')
    receiveUpdateState({ phase: 'ready', version: '2.7.0', done: 9, total: 9 })
    expect(updateFlow.step).toBe('ready')
    expect(pillState()).toEqual({ kind: 'ready' })
  })

  it('closes when a download is cancelled and goes straight to the download when connected', async () => {
    pageState.app = makeState({ running: true })
    receiveUpdateInfo(info('2.7.0'))
    await startDownload()
    expect(updateFlow.step).toBe('downloading')
    receiveUpdateState({ phase: '' })
    expect(updateFlow.step).toBe('')
  })

  it('returns to the offer when the download cannot start', async () => {
    host.answers.DownloadUpdate = () => Promise.reject('没有可以下载的新版本，请先检查更新')
    receiveUpdateInfo(info('2.7.0'))
    await startDownload(true)
    await settle()
    expect(updateFlow.step).toBe('offer')
  })

  it('shows the outcome of an update once', () => {
    receiveUpdated(null)
    expect(updateFlow.step).toBe('')
    receiveUpdated({ from: '2.6.3', to: '2.6.4', notes: '- x' })
    expect(updateFlow.step).toBe('updated')
    expect(updateFlow.updated?.from).toBe('2.6.3')
    // A release found meanwhile waits behind the pill.
    receiveUpdateInfo(info('2.7.0'))
    expect(updateFlow.step).toBe('updated')
    expect(pillState()).toEqual({ kind: 'offer', version: '2.7.0' })
  })
})
