import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { changedKeys, mergeChanges, saveDelayMs, SettingsEditor, withoutEmptyRules } from './settingsForm'
import type { Settings } from './types'

describe('changedKeys and mergeChanges', () => {
  it('merges only the changed keys into the newest settings', () => {
    const baseline: Settings = { theme: 'auto', mixedPort: 2030, rules: [{ kind: 'ads' }], gone: 1 }
    const form: Settings = { theme: 'dark', mixedPort: 2030, rules: [{ kind: 'ads' }], speedTestMb: '12', speedTestSeconds: 'x' }
    const keys = changedKeys(form, baseline)
    expect(keys.sort()).toEqual(['gone', 'speedTestMb', 'speedTestSeconds', 'theme'])
    const newest: Settings = { theme: 'auto', mixedPort: 9000, closeToTray: false, gone: 1 }
    expect(mergeChanges(newest, form, keys)).toEqual({
      theme: 'dark',
      mixedPort: 9000,
      closeToTray: false,
      speedTestMb: 12,
      speedTestSeconds: 0,
    })
  })
})

describe('withoutEmptyRules', () => {
  it('drops rules without content and keeps steps', () => {
    const r = withoutEmptyRules([
      { kind: 'ads' },
      { kind: 'scene', values: ['cn'] },
      { kind: 'suffix', values: [] },
      { kind: 'set', items: [{ kind: 'suffix', values: [] }] },
      { kind: 'set', items: [{ kind: 'suffix', values: ['a'] }] },
      { kind: 'cidr', values: ['10.0.0.0/8'] },
    ])
    expect(r.dropped).toBe(true)
    expect(r.rules.map((x) => x.kind)).toEqual(['ads', 'scene', 'set', 'cidr'])
  })
})

describe('SettingsEditor', () => {
  let state: Settings
  let sent: Settings[]
  let errors: string[]
  let answer: () => Promise<void>

  function editor(): SettingsEditor {
    return new SettingsEditor({
      current: () => state,
      save: async (s) => {
        state = s
        sent.push(JSON.parse(JSON.stringify(s)) as Settings)
        await answer()
      },
      onError: (t) => errors.push(t),
    })
  }

  beforeEach(() => {
    vi.useFakeTimers()
    state = { theme: 'auto', systemProxy: true, mixedPort: 2030, rules: [] }
    sent = []
    errors = []
    answer = async () => {}
  })
  afterEach(() => vi.useRealTimers())

  it('saves 350 ms after the last edit', async () => {
    const e = editor()
    e.form.theme = 'dark'
    await vi.advanceTimersByTimeAsync(saveDelayMs - 1)
    e.form.mixedPort = 3000
    await vi.advanceTimersByTimeAsync(saveDelayMs - 1)
    expect(sent).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(sent).toEqual([{ theme: 'dark', systemProxy: true, mixedPort: 3000, rules: [] }])
  })

  it('sends nothing when an edit is undone within the delay', async () => {
    const e = editor()
    e.form.systemProxy = false
    await vi.advanceTimersByTimeAsync(100)
    e.form.systemProxy = true
    await vi.advanceTimersByTimeAsync(1000)
    expect(sent).toEqual([])
  })

  it('keeps a change made elsewhere and the user edit across a state event', async () => {
    const e = editor()
    e.form.theme = 'dark'
    // A tray switch saves before the timer fires.
    state = { ...state, systemProxy: false }
    e.receive(state)
    expect(e.form.systemProxy).toBe(false)
    expect(e.form.theme).toBe('dark')
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(sent).toEqual([{ theme: 'dark', systemProxy: false, mixedPort: 2030, rules: [] }])
  })

  it('keeps an edit made while a save is on its way', async () => {
    let release!: () => void
    answer = () => new Promise<void>((r) => (release = r))
    const e = editor()
    e.form.theme = 'dark'
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(sent).toHaveLength(1)
    // The save put its settings into the state; then the user edits again.
    e.receive(state)
    e.form.theme = 'light'
    // The program's answer (its state event) carries the first save.
    release()
    e.receive({ ...sent[0]! })
    expect(e.form.theme).toBe('light')
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(sent.map((s) => s.theme)).toEqual(['dark', 'light'])
  })

  it('takes the value the program stored for an edit it received', async () => {
    const e = editor()
    e.form.mixedPort = 0
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    // The program fills the default in place of the unusable port.
    e.receive({ ...state, mixedPort: 2030 })
    expect(e.form.mixedPort).toBe(2030)
    await vi.advanceTimersByTimeAsync(saveDelayMs * 3)
    expect(sent).toHaveLength(1)
  })

  it('shows a failed save as an error', async () => {
    answer = () => Promise.reject(new Error('磁盘已满'))
    const e = editor()
    e.form.theme = 'dark'
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    expect(errors).toEqual(['磁盘已满'])
  })

  it('drops an empty rule when the view is left and saves the removal', async () => {
    state.rules = [{ kind: 'ads' }, { kind: 'suffix', values: ['a.com'], target: 'proxy' }]
    const e = editor()
    ;(e.form.rules as unknown[]).push({ kind: 'suffix', values: [], target: 'proxy' })
    // The new row, still empty, was saved after the pause.
    await vi.advanceTimersByTimeAsync(saveDelayMs)
    e.receive(state)
    expect((sent[0]!.rules as unknown[]).length).toBe(3)
    e.leave()
    await vi.advanceTimersByTimeAsync(0)
    expect(sent).toHaveLength(2)
    expect(sent[1]!.rules).toEqual([{ kind: 'ads' }, { kind: 'suffix', values: ['a.com'], target: 'proxy' }])
    await vi.advanceTimersByTimeAsync(saveDelayMs * 2)
    expect(sent).toHaveLength(2)
  })
})
