// The parts of the tray pop-up the user can hide. The settings keep the
// shown ones in this order, or no list at all when every part is shown.
import { translate } from './i18n'

export interface TrayPart {
  id: string
  label: () => string
  hint?: () => string
}

export const trayParts: readonly TrayPart[] = [
  { id: 'quick', label: () => translate('系统代理与 TUN 开关') },
  { id: 'mode', label: () => translate('路由模式') },
  { id: 'speed', label: () => translate('实时速度'), hint: () => translate('连接时显示') },
  { id: 'traffic', label: () => translate('本次连接流量'), hint: () => translate('连接时显示') },
  { id: 'nodes', label: () => translate('订阅与节点'), hint: () => translate('每个分组一行，点开后选择节点') },
  { id: 'policies', label: () => translate('分组代理'), hint: () => translate('选择用哪个分组代理连接') },
  { id: 'latency', label: () => translate('显示延迟') },
  { id: 'restart', label: () => translate('重启 Corvane'), hint: () => translate('如果当前连接未断开，则自动重新连接') },
]

// An absent list shows every part.
export function trayPartShown(items: unknown, id: string): boolean {
  return !Array.isArray(items) || items.includes(id)
}

// The list after switching one part; undefined (no key) when all are shown.
export function withTrayPart(items: unknown, id: string, on: boolean): string[] | undefined {
  const list = trayParts.map((p) => p.id).filter((p) => (p === id ? on : trayPartShown(items, p)))
  return list.length === trayParts.length ? undefined : list
}
