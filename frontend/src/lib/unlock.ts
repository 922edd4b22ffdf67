// An availability result of a node as the views show it.
import { translate } from './i18n'
import type { UnlockEntry } from './types'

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
