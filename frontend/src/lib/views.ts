// The five views in their order (which also decides the direction of the
// page slide), with their tab label and icon.
import { translate } from './i18n'
import type { ViewId } from './types'

export interface ViewEntry {
  id: ViewId
  label: () => string
  icon: string
}

export const views: readonly ViewEntry[] = [
  { id: 'home', label: () => translate('启动'), icon: 'home' },
  { id: 'nodes', label: () => translate('节点'), icon: 'nodes' },
  { id: 'connections', label: () => translate('连接'), icon: 'connections' },
  { id: 'logs', label: () => translate('日志'), icon: 'logs' },
  { id: 'settings', label: () => translate('设置'), icon: 'settings' },
]

export function viewIndex(id: ViewId): number {
  return views.findIndex((v) => v.id === id)
}
