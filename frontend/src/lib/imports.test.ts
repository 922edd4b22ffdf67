import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeHost, removeHost, settle } from '../testing/fakeHost'
import { makeState } from '../testing/state'
import { toasts } from './actions'
import { dialogs, resetDialogs } from './dialogs'
import { applyClash, clashDialog, dropImport, offerClash, pasteImport, type ClashInfo } from './imports'
import { pageState, resetPageState } from './pageState'

beforeEach(() => {
  resetPageState()
  resetDialogs()
  toasts.splice(0)
  clashDialog.open = false
  pageState.app = makeState({
    settings: { language: 'zh-CN', countryNoticeShown: true },
    groups: [
      { id: 1, name: 'Default', default: true },
      { id: 2, name: 'Sub A', url: 'https://a.example/sub', clash: { groups: true, rules: false, dns: false, subDns: false } },
      { id: 3, name: 'Sub B', url: 'https://b.example/sub' },
      { id: 4, name: 'Sub C', url: 'https://c.example/sub' },
    ],
  })
})
afterEach(removeHost)

function shown(): string[] {
  return toasts.map((t) => t.text)
}

const preview = (over: Partial<ClashInfo['preview']> = {}): ClashInfo => ({
  nodes: 5,
  preview: { groups: ['Auto'], rules: 3, ruleTotal: 4, sets: 2, dns: 0, subDns: { resolver: 'https://dns.example/q' }, skipped: ['GEOSITE,x'], ...over },
  current: null,
})

describe('paste import', () => {
  it('says so when the clipboard is empty, without asking the program', async () => {
    const host = new FakeHost().install()
    await pasteImport('  \n ')
    expect(host.calls).toEqual([])
    expect(shown()).toEqual(['剪贴板是空的'])
  })

  it('ignores a second paste while one runs', async () => {
    let release: (v: unknown) => void = () => {}
    const host = new FakeHost({
      ClassifyText: () => new Promise((r) => (release = r)),
      ImportText: () => '已导入 1 个节点',
    }).install()
    const first = pasteImport('vless://a')
    await pasteImport('vless://b')
    release({ kind: 'nodes', count: 1 })
    await first
    expect(host.names()).toEqual(['ClassifyText', 'ImportText'])
    expect(host.calls[1]!.args).toEqual(['vless://a', 1])
    expect(shown()).toEqual(['已导入 1 个节点'])
  })

  it('imports a likely proxy as an HTTP node when the user says so', async () => {
    const host = new FakeHost({
      ClassifyText: () => ({ kind: 'subscription', url: 'http://1.2.3.4:8080', name: '1.2.3.4', likelyProxy: true }),
      ImportText: () => '已导入 1 个节点',
    }).install()
    const done = pasteImport('1.2.3.4:8080')
    await settle()
    expect(dialogs.current?.title).toBe('这是订阅还是代理节点？')
    expect(dialogs.current?.chosen).toBe('sub')
    dialogs.current!.answer('proxy')
    await done
    expect(host.calls.find((c) => c.name === 'ImportText')?.args).toEqual(['http://1.2.3.4:8080', 1])
    expect(host.names()).not.toContain('AddSubscriptionAuto')
  })

  it('asks for a name when the subscription brings none, then adds it and offers its Clash extras', async () => {
    const host = new FakeHost({
      ClassifyText: () => ({ kind: 'subscription', url: 'https://c.example/sub', name: 'c.example' }),
      AddSubscriptionAuto: () => ({ needName: true, suggest: 'c.example' }),
      AddSubscription: () => {
        pageState.app!.currentGroupId = 4
        return '已添加订阅“Mine”'
      },
      ClashPreview: () => preview(),
    }).install()
    const done = pasteImport('https://c.example/sub')
    await settle()
    expect(dialogs.current?.inputs[0]?.value).toBe('c.example')
    dialogs.current!.answer(['Mine'])
    await done
    expect(host.calls.find((c) => c.name === 'AddSubscription')?.args).toEqual(['Mine', 'https://c.example/sub'])
    expect(host.calls.find((c) => c.name === 'ClashPreview')?.args).toEqual([4, false])
    expect(clashDialog.open).toBe(true)
    expect(clashDialog.choices).toEqual({ groups: true, rules: false, dns: false, subDns: true, subRemote: false })
  })
})

describe('drop import', () => {
  it('opens the backup section for a backup and leaves the other files', async () => {
    const host = new FakeHost({
      InspectFile: (path) => ({ kind: path === '/x/backup.json' ? 'backup' : 'nodes', path }),
      ImportLinksFile: () => '已导入 2 个节点',
    }).install()
    await dropImport(['/x/backup.json', '/x/links.txt'])
    expect(host.names()).toEqual(['InspectFile'])
    expect(pageState.page).toBe('settings')
    expect(pageState.settingsSection).toBe('backup')
    expect(pageState.backupFile).toBe('/x/backup.json')
  })

  it('does nothing while the store is locked', async () => {
    const host = new FakeHost().install()
    pageState.app!.locked = true
    await dropImport(['/x/links.txt'])
    expect(host.calls).toEqual([])
  })
})

describe('the Clash offer', () => {
  it('skips manual groups, groups with switches and groups already chosen, and opens the first new one', async () => {
    const host = new FakeHost({
      ClashPreview: (id) => (id === 3 ? { ...preview(), current: { groups: false, rules: false, dns: false, subDns: false, subRemote: false } } : preview()),
    }).install()
    await offerClash([1, 2, 3, 4])
    expect(host.calls.map((c) => c.args[0])).toEqual([3, 4])
    expect(clashDialog.groupId).toBe(4)
  })

  it('applies nothing but the nodes when asked so, and the choices otherwise', async () => {
    const host = new FakeHost({ ClashPreview: () => preview(), ApplyClash: () => '' }).install()
    await offerClash([3])
    clashDialog.choices.rules = true
    await applyClash(true)
    await offerClash([3])
    clashDialog.choices.rules = true
    await applyClash(false)
    const applied = host.calls.filter((c) => c.name === 'ApplyClash').map((c) => c.args[1])
    expect(applied).toEqual([
      { groups: false, rules: false, dns: false, subDns: false, subRemote: false },
      { groups: true, rules: true, dns: false, subDns: true, subRemote: false },
    ])
    expect(shown()).toContain('只导入节点')
    expect(clashDialog.open).toBe(false)
  })
})
