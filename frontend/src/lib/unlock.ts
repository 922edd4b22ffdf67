// The availability checks as the views show them.
import { translate } from './i18n'
import { pageState } from './pageState'
import type { UnlockEntry } from './types'

export interface UnlockService {
  id: string
  name: string
}

// The services the program checks, without malformed entries.
export function unlockServiceList(): UnlockService[] {
  return (pageState.unlockServices as UnlockService[]).filter((s) => s && typeof s.id === 'string')
}

// The service's state with the region when known; "未检测" without a
// result.
export function unlockText(r: UnlockEntry | undefined): string {
  if (!r) return translate('未检测')
  let text: string
  if (r.status === 'yes') text = translate('可用')
  else if (r.status === 'partial') text = r.note === 'originals' ? translate('仅自制剧') : translate('部分可用')
  else if (r.status === 'no') text = translate('不可用')
  else text = translate('检测失败')
  return r.region ? `${text} · ${r.region}` : text
}
