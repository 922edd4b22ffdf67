import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeHost, removeHost } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import { notify, runAction, saveSettingsMerged, toasts } from './actions'
import { pageState, resetPageState } from './pageState'

beforeEach(() => {
  resetPageState()
  toasts.splice(0)
})
afterEach(removeHost)

function shown() {
  return toasts.map((t) => [t.kind, t.text])
}

describe('toasts', () => {
  it('keeps the newest three; a fourth pushes out the oldest', () => {
    for (const text of ['一', '二', '三', '四']) notify(text)
    expect(shown()).toEqual([
      ['info', '二'],
      ['info', '三'],
      ['info', '四'],
    ])
  })

  it('shows the same text of the same kind once, as the newest', () => {
    notify('连接失败', 'error')
    notify('已保存', 'success')
    notify('连接失败', 'error')
    notify('连接失败', 'info')
    expect(shown()).toEqual([
      ['success', '已保存'],
      ['error', '连接失败'],
      ['info', '连接失败'],
    ])
  })

  it.each([
    ['error', '失败', false, 6000],
    ['info', '有动作', true, 6000],
    ['info', '长'.repeat(61), false, 4500],
    ['success', '长'.repeat(60), false, 3500],
  ] as const)('a %s toast "%s" (action %s) stays %d ms', (kind, text, action, life) => {
    notify(text, kind, action ? { label: '查看', run: () => {} } : undefined)
    expect(toasts[0]!.life).toBe(life)
  })
})

describe('runAction', () => {
  it('gives the result and shows the success text', async () => {
    await expect(runAction(async () => 7, '已保存')).resolves.toBe(7)
    expect(shown()).toEqual([['success', '已保存']])
  })

  it('makes the success text from the result; an empty text shows nothing', async () => {
    await runAction(async () => 3, (n) => `导入 ${n} 个`)
    await runAction(async () => 0, (n) => (n ? `导入 ${n} 个` : ''))
    await runAction(async () => 1)
    expect(shown()).toEqual([['success', '导入 3 个']])
  })

  it('shows the error and gives nothing on failure', async () => {
    await expect(
      runAction(async () => {
        throw new Error('节点不存在')
      }, '已删除'),
    ).resolves.toBeUndefined()
    expect(shown()).toEqual([['error', '节点不存在']])
  })
})

describe('saveSettingsMerged', () => {
  it('sends the whole settings with the changed keys and shows them at once', async () => {
    const host = new FakeHost({ SaveSettings: () => null }).install()
    pageState.app = makeState({ settings: { language: 'en', logViewLimit: 500, sortAfterTest: false } })
    const saving = saveSettingsMerged({ logViewLimit: 1000 })
    // Shown before the program answered.
    expect(pageState.app.settings).toEqual({ language: 'en', logViewLimit: 1000, sortAfterTest: false })
    await saving
    expect(host.calls).toEqual([
      { name: 'SaveSettings', args: [{ language: 'en', logViewLimit: 1000, sortAfterTest: false }] },
    ])
    expect(toasts).toHaveLength(0)
  })

  it('does nothing before the state has loaded', async () => {
    const host = new FakeHost({ SaveSettings: () => null }).install()
    await saveSettingsMerged({ logViewLimit: 1000 })
    expect(host.calls).toEqual([])
    expect(pageState.app).toBeNull()
  })

  it('shows the program’s refusal', async () => {
    new FakeHost({
      SaveSettings: () => {
        throw '保存设置失败'
      },
    }).install()
    pageState.app = makeState()
    await saveSettingsMerged({ countrySource: 'exit' })
    expect(shown()).toEqual([['error', '保存设置失败']])
  })
})
