import { beforeEach, describe, expect, it } from 'vitest'
import { makeState } from '../testing/state'
import { applySnapshot, receiveLogs, resetLogFeed, trimLogs } from './logFeed'
import { pageState, resetPageState } from './pageState'

beforeEach(() => {
  resetPageState()
  resetLogFeed()
})

const lines = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `line ${from + i}`)

describe('log feed', () => {
  it('shows each line once when batches arrive while the page loads', () => {
    receiveLogs({ lines: lines(1, 3), next: 3 }) // all in the snapshot
    receiveLogs({ lines: lines(4, 6), next: 6 }) // straddles it
    receiveLogs({ lines: lines(7, 8), next: 8 }) // after it
    expect(pageState.logs).toEqual([])
    applySnapshot({ lines: lines(1, 5), next: 5 })
    expect(pageState.logs).toEqual(lines(1, 8))
    receiveLogs({ lines: lines(9, 9), next: 9 })
    receiveLogs({ lines: lines(9, 9), next: 9 }) // a repeat adds nothing
    expect(pageState.logs).toEqual(lines(1, 9))
  })

  it('removes a leading zone offset only', () => {
    applySnapshot({ lines: ['+0800 12:00:01 [GUI] 启动', 'x +0800 y', '-0530 z', '+080 short'], next: 4 })
    receiveLogs({ lines: ['+0800 after'], next: 5 })
    expect(pageState.logs).toEqual(['12:00:01 [GUI] 启动', 'x +0800 y', 'z', '+080 short', 'after'])
  })

  it('keeps the chosen number of lines, 500 when none is chosen', () => {
    pageState.app = makeState({ settings: { logViewLimit: 0 } })
    applySnapshot({ lines: lines(1, 600), next: 600 })
    expect(pageState.logs).toHaveLength(500)
    expect(pageState.logs[0]).toBe('line 101')
    pageState.app.settings.logViewLimit = 200
    trimLogs()
    expect(pageState.logs).toEqual(lines(401, 600))
    receiveLogs({ lines: lines(601, 601), next: 601 })
    expect(pageState.logs).toEqual(lines(402, 601))
  })

  it('numbers on after the program cleared its buffer', () => {
    applySnapshot({ lines: [], next: 40 })
    receiveLogs({ lines: ['a'], next: 41 })
    expect(pageState.logs).toEqual(['a'])
  })
})
