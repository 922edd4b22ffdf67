// Global hotkeys as the settings view records them: the actions, the key
// names taken from the physical key, and the checks a new combination
// passes before the program is asked whether it is free.
import { translate } from './i18n'

export interface HotkeyAction {
  id: string
  label: () => string
  hint?: () => string
}

export const hotkeyActions: readonly HotkeyAction[] = [
  { id: 'toggleProxy', label: () => translate('连接 / 断开') },
  { id: 'systemProxy', label: () => translate('系统代理开关') },
  { id: 'tun', label: () => translate('TUN 模式开关') },
  { id: 'routeMode', label: () => translate('切换路由模式'), hint: () => translate('规则分流 → 全局代理 → 全部直连') },
  { id: 'showWindow', label: () => translate('显示主界面') },
  { id: 'testGroup', label: () => translate('当前分组测延迟') },
]

const named = new Set([
  'Space',
  'PageUp',
  'PageDown',
  'End',
  'Home',
  'Insert',
  'Delete',
  'Backquote',
  'Minus',
  'Equal',
  'BracketLeft',
  'BracketRight',
  'Backslash',
  'Semicolon',
  'Quote',
  'Comma',
  'Period',
  'Slash',
])

// The key's name from its physical code; null for keys that do not count
// (modifiers among them).
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/u.exec(code)
  if (m) return m[1]!
  m = /^Digit([0-9])$/u.exec(code)
  if (m) return m[1]!
  m = /^Numpad([0-9])$/u.exec(code)
  if (m) return `Num${m[1]!}`
  if (/^F([1-9]|1[0-9]|2[0-4])$/u.test(code)) return code
  m = /^Arrow(Left|Right|Up|Down)$/u.exec(code)
  if (m) return m[1]!
  return named.has(code) ? code : null
}

export interface KeyPress {
  code: string
  key?: string
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
  metaKey: boolean
}

export type Capture =
  | { kind: 'ignore' }
  | { kind: 'cancel' }
  | { kind: 'clear' }
  | { kind: 'refused'; text: string }
  | { kind: 'combo'; combo: string }

function parts(combo: string): string {
  return combo
    .split('+')
    .map((p) => p.trim().toLowerCase())
    .sort()
    .join('+')
}

export function sameCombo(a: string, b: string): boolean {
  return parts(a) === parts(b)
}

// One key press while recording the hotkey of action, given the present
// bindings.
export function captureKey(e: KeyPress, hotkeys: Readonly<Record<string, unknown>>, action: string): Capture {
  if (e.key === 'Escape' || e.code === 'Escape') return { kind: 'cancel' }
  const modifiers = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Win'].filter(
    (m): m is string => !!m,
  )
  if (modifiers.length === 0 && (e.code === 'Backspace' || e.code === 'Delete')) return { kind: 'clear' }
  const key = keyName(e.code)
  if (!key) return { kind: 'ignore' }
  if (modifiers.length === 0 && !/^F\d+$/u.test(key)) {
    return { kind: 'refused', text: translate('组合键至少要有 Ctrl、Alt、Shift 或 Win 中的一个') }
  }
  const combo = [...modifiers, key].join('+')
  for (const [other, bound] of Object.entries(hotkeys)) {
    if (other === action || typeof bound !== 'string' || !bound) continue
    if (sameCombo(bound, combo)) {
      const label = hotkeyActions.find((a) => a.id === other)?.label() ?? other
      return { kind: 'refused', text: translate('已用于「{0}」', label) }
    }
  }
  return { kind: 'combo', combo }
}
