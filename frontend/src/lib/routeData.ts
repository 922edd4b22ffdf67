// What the routing editors look up: the policy groups (loaded once and on
// every state event) and the names of all nodes, for node targets (loaded
// once when first needed).
import { reactive } from 'vue'
import { callApp } from './bridge'
import { translate } from './i18n'
import type { PolicyRef } from './routing'
import type { ProfileView } from './types'

export const routeData = reactive({
  policies: [] as PolicyRef[],
  policiesLoaded: false,
  nodes: null as ProfileView[] | null,
  nodesLoading: false,
})

export async function loadPolicies(): Promise<void> {
  try {
    const list = await callApp<PolicyRef[] | null>('GetPolicies')
    routeData.policies = (list ?? []).map((p) => ({ id: p.id, name: p.name }))
  } catch {
    // Without the list, policy targets show as deleted until the next load.
  }
  routeData.policiesLoaded = true
}

export function loadNodes(): void {
  if (routeData.nodes || routeData.nodesLoading) return
  routeData.nodesLoading = true
  callApp<ProfileView[] | null>('GetProfiles', 0).then(
    (list) => {
      routeData.nodes = list ?? []
      routeData.nodesLoading = false
    },
    () => {
      routeData.nodes = []
      routeData.nodesLoading = false
    },
  )
}

// A node target's name: "…" while the cache loads.
export function nodeName(id: number): string {
  if (!routeData.nodes) {
    loadNodes()
    return '…'
  }
  return routeData.nodes.find((n) => n.id === id)?.name ?? translate('已删除的节点')
}

// For tests.
export function resetRouteData(): void {
  Object.assign(routeData, { policies: [], policiesLoaded: false, nodes: null, nodesLoading: false })
}
