// Bringing nodes in: pasted text and dropped files (the back end says what
// they are; the page asks what it cannot know), and the offer to import a
// Clash subscription's groups, rules and DNS with its nodes.
import { reactive } from 'vue'
import { notify, runAction } from './actions'
import { callApp, errorText } from './bridge'
import { chooseDialog, promptDialog } from './dialogs'
import { translate } from './i18n'
import { pageState } from './pageState'
import type { Group } from './types'

export interface Classified {
  kind: string
  url?: string
  name?: string
  count?: number
  named?: boolean
  likelyProxy?: boolean
}

export interface ClashSwitches {
  groups: boolean
  rules: boolean
  dns: boolean
  subDns: boolean
  subRemote: boolean
}

export interface ClashPreview {
  groups: string[] | null
  rules: number
  ruleTotal: number
  sets: number
  dns: number
  subDns: { resolver?: string; remote?: string } | null
  skipped: string[] | null
}

export interface ClashInfo {
  nodes: number
  preview: ClashPreview
  current: ClashSwitches | null
}

export const clashDialog = reactive({
  open: false,
  groupId: 0,
  groupName: '',
  info: null as ClashInfo | null,
  choices: { groups: false, rules: false, dns: false, subDns: false, subRemote: false } as ClashSwitches,
})

// The group whose Clash preview is being read (0: none).
export const clashLoading = reactive({ groupId: 0, name: '' })

let pasting = false

function messageOf(result: unknown): string {
  if (typeof result === 'string') return result
  if (result && typeof result === 'object' && typeof (result as { message?: unknown }).message === 'string') {
    return (result as { message: string }).message
  }
  return ''
}

function currentGroupId(): number {
  return pageState.app?.currentGroupId ?? 0
}

function groupOf(id: number): Group | undefined {
  return pageState.app?.groups?.find((g) => g.id === id)
}

// The one-time dialog about where the flags come from.
export function offerCountryNotice(): void {
  if (!pageState.app?.settings?.countryNoticeShown) pageState.countryNotice = true
}

export const plainHttpWarning = () => translate('HTTP 协议不安全：订阅内容以明文传输，可能被窃听或篡改，建议使用 HTTPS 地址')

export function isPlainHttp(url: string): boolean {
  return /^http:\/\//i.test(url.trim())
}

async function importNodes(text: string): Promise<void> {
  const done = await runAction(() => callApp('ImportText', text, currentGroupId()), messageOf)
  if (done !== undefined) offerCountryNotice()
}

// What runs after a subscription came in: the country notice, then the
// Clash offer for the group now current.
async function afterImport(): Promise<void> {
  offerCountryNotice()
  await offerClash([currentGroupId()])
}

// A subscription address (pasted or dropped) added as a group, or, when it
// looks like a proxy and the user says so, as an HTTP node.
export async function subscriptionFlow(c: Classified, text: string): Promise<void> {
  const url = c.url ?? ''
  if (c.likelyProxy) {
    const answer = await chooseDialog(
      translate('这是订阅还是代理节点？'),
      url,
      [
        { value: 'sub', label: translate('订阅地址'), hint: translate('下载其中的节点，新建一个分组') },
        { value: 'proxy', label: translate('HTTP 代理节点'), hint: translate('作为一个节点加入当前分组') },
      ],
      'sub',
    )
    if (answer === null) return
    if (answer === 'proxy') {
      const t = text.trim()
      await importNodes(t.includes('://') ? t : `http://${t}`)
      return
    }
  }
  if (isPlainHttp(url)) notify(plainHttpWarning(), 'info')
  if (c.named) {
    const r = await runAction(() => callApp<{ message?: string }>('AddSubscriptionAuto', url, c.name ?? ''), messageOf)
    if (r !== undefined) await afterImport()
    return
  }
  notify(translate('正在读取订阅…'), 'info')
  let answer: { message?: string; needName?: boolean; suggest?: string }
  try {
    answer = (await callApp<typeof answer>('AddSubscriptionAuto', url, '')) ?? {}
  } catch (e) {
    notify(errorText(e), 'error')
    return
  }
  if (!answer.needName) {
    if (answer.message) notify(answer.message, 'success')
    await afterImport()
    return
  }
  const named = await promptDialog(
    translate('添加订阅'),
    [{ label: translate('分组名称'), value: answer.suggest ?? '', placeholder: translate('例如：机场 A') }],
    translate('订阅没有提供名称，请为它的分组起个名字。'),
  )
  if (!named) return
  const added = await runAction(() => callApp('AddSubscription', named[0] ?? '', url), messageOf)
  if (added !== undefined) await afterImport()
}

// The paste import: text from the clipboard (or given), recognised by the
// back end. A second paste while one runs is ignored.
export async function pasteImport(text: string): Promise<void> {
  if (pasting) return
  if (!text.trim()) {
    notify(translate('剪贴板是空的'), 'info')
    return
  }
  pasting = true
  try {
    let c: Classified
    try {
      c = (await callApp<Classified>('ClassifyText', text)) ?? { kind: 'none' }
    } catch {
      c = { kind: 'none' }
    }
    if (c.kind === 'subscription') await subscriptionFlow(c, text)
    else if (c.kind === 'nodes') await importNodes(text)
    else notify(translate('没有找到可以导入的节点或订阅'), 'error')
  } finally {
    pasting = false
  }
}

export function pasteRunning(): boolean {
  return pasting
}

interface DroppedFile {
  kind: string
  path: string
  name: string
  link?: Classified
  count?: number
}

// Dropped files, one after the other; a backup opens the backup section
// and ends the handling.
export async function dropImport(paths: readonly string[]): Promise<void> {
  if (pageState.app?.locked) return
  for (const path of paths) {
    let file: DroppedFile
    try {
      file = await callApp<DroppedFile>('InspectFile', path)
    } catch (e) {
      notify(errorText(e), 'error')
      continue
    }
    if (file.kind === 'backup') {
      pageState.backupFile = path
      pageState.settingsSection = 'backup'
      pageState.page = 'settings'
      return
    }
    if (file.kind === 'config') {
      const done = await runAction(() => callApp('ImportConfigFile', path), messageOf)
      if (done !== undefined) {
        pageState.page = 'nodes'
        await afterImport()
      }
    } else if (file.kind === 'subscription') {
      await subscriptionFlow(file.link ?? { kind: 'subscription' }, file.link?.url ?? '')
    } else if (file.kind === 'nodes') {
      const done = await runAction(() => callApp('ImportLinksFile', path, currentGroupId()), messageOf)
      if (done !== undefined) offerCountryNotice()
    }
  }
}

function hasClashSwitches(g: Group): boolean {
  return g.clash !== undefined && g.clash !== null
}

function openClash(groupId: number, info: ClashInfo): void {
  const p = info.preview
  const cur = info.current
  clashDialog.groupId = groupId
  clashDialog.groupName = groupOf(groupId)?.name ?? ''
  clashDialog.info = info
  clashDialog.choices = cur
    ? { groups: !!cur.groups, rules: !!cur.rules, dns: !!cur.dns, subDns: !!cur.subDns, subRemote: !!cur.subRemote }
    : { groups: (p.groups?.length ?? 0) > 0, rules: false, dns: p.dns > 0, subDns: !!p.subDns?.resolver, subRemote: false }
  clashDialog.open = true
}

// After subscriptions came in or were updated: the first of the groups
// whose Clash extras were never chosen opens the dialog. Manual groups and
// groups with switches are left alone; failures stay quiet.
export async function offerClash(groupIds: readonly number[]): Promise<void> {
  for (const id of groupIds) {
    const g = groupOf(id)
    if (!g || !g.url || hasClashSwitches(g)) continue
    let info: ClashInfo | null
    try {
      info = await callApp<ClashInfo | null>('ClashPreview', id, false)
    } catch (e) {
      console.warn(`ClashPreview: ${errorText(e)}`)
      continue
    }
    if (info && !info.current) {
      openClash(id, info)
      return
    }
  }
}

// The group menu's "导入 Clash 设置": read the subscription again and show
// the dialog, also when the group has its switches.
export async function explicitClashPreview(groupId: number): Promise<void> {
  clashLoading.groupId = groupId
  clashLoading.name = groupOf(groupId)?.name ?? ''
  let info: ClashInfo | null
  try {
    info = await callApp<ClashInfo | null>('ClashPreview', groupId, true)
  } catch (e) {
    notify(errorText(e), 'error')
    return
  } finally {
    clashLoading.groupId = 0
  }
  if (!info) {
    notify(translate('这个订阅不是 Clash 格式，没有分组和规则可以导入'), 'info')
    return
  }
  openClash(groupId, info)
}

const none: ClashSwitches = { groups: false, rules: false, dns: false, subDns: false, subRemote: false }

// Applies the dialog's choices (or nothing but the nodes) and closes it.
export async function applyClash(onlyNodes: boolean): Promise<void> {
  const id = clashDialog.groupId
  const choices = onlyNodes ? { ...none } : { ...clashDialog.choices }
  clashDialog.open = false
  const done = await runAction(
    () => callApp<string>('ApplyClash', id, choices),
    (m) => messageOf(m) || translate('只导入节点'),
  )
  if (done !== undefined) pageState.policiesVersion++
}
