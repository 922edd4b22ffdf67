// The policy groups a view shows: loaded when it opens, again on every
// state event while it is open and after every change, and kept current
// with the latency results of their members.
import { computed, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { runAction } from './actions'
import { callApp, onEvent } from './bridge'
import { confirmDialog } from './dialogs'
import { translate } from './i18n'
import { followResults } from './listedResults'
import { pageState } from './pageState'
import type { PolicyView } from './policies'
import { loadPolicies } from './routeData'

export function usePolicyList() {
  const list = ref<PolicyView[]>([])
  const loaded = ref(false)
  let serial = 0

  async function reload(): Promise<void> {
    const mine = ++serial
    try {
      const got = (await callApp<PolicyView[] | null>('GetPolicies')) ?? []
      // A reply to an older call never replaces a newer one.
      if (mine === serial) list.value = got
    } catch {
      // Background refresh: the list shown stays.
    }
    loaded.value = true
  }

  let offState: (() => void) | undefined
  let offResults: (() => void) | undefined
  onMounted(() => {
    void reload()
    offState = onEvent('state', () => void reload())
    offResults = followResults(() => list.value.map((p) => p.nodes ?? []))
  })
  onBeforeUnmount(() => {
    offState?.()
    offResults?.()
  })
  watch(
    () => pageState.policiesVersion,
    () => void reload(),
  )

  // After a change here the routing editors' copy follows too.
  async function changed(): Promise<void> {
    await reload()
    void loadPolicies()
  }

  async function use(p: PolicyView): Promise<void> {
    const inUse = pageState.app?.selectedPolicy === p.id
    await runAction(
      () => callApp('UsePolicy', inUse ? 0 : p.id),
      inUse ? translate('已改回单个节点') : translate('已改用分组代理“{0}”', p.name),
    )
    await reload()
  }

  async function pick(p: PolicyView, nodeId: number): Promise<void> {
    await runAction(() => callApp('SelectPolicyNode', p.id, nodeId))
    await reload()
  }

  return { list, loaded, reload, changed, use, pick }
}

// Asks, then deletes the groups one after another. True when any went.
export async function deletePolicies(chosen: PolicyView[]): Promise<boolean> {
  if (chosen.length === 0) return false
  const rules = chosen.reduce((n, p) => n + (p.rules || 0), 0)
  let message: string
  if (chosen.length === 1) {
    const p = chosen[0]!
    message = rules
      ? translate('有 {0} 条规则在使用“{1}”，删除后它们会改走当前节点。确定删除吗？', rules, p.name)
      : translate('确定删除分组代理“{0}”吗？', p.name)
  } else {
    message = rules
      ? translate('有 {0} 条规则在使用选中的 {1} 个分组代理，删除后它们会改走当前节点。确定删除吗？', rules, chosen.length)
      : translate('确定删除选中的 {0} 个分组代理吗？', chosen.length)
  }
  if (!(await confirmDialog(translate('删除分组代理'), message, true))) return false
  let any = false
  for (const p of chosen) {
    if ((await runAction(() => callApp('DeletePolicy', p.id).then(() => true))) !== true) break
    any = true
  }
  return any
}

// The groups picked for a multiple action: null while picking is off.
export function usePicks(list: Ref<readonly PolicyView[]>) {
  const picks = ref<Set<number> | null>(null)
  function togglePick(id: number): void {
    const s = new Set(picks.value ?? [])
    if (s.has(id)) s.delete(id)
    else s.add(id)
    picks.value = s
  }
  const picked = computed(() => list.value.filter((p) => picks.value?.has(p.id)))
  return { picks, togglePick, picked }
}
