// What every view uses around the program's operations: toasts, running an
// operation with its error shown, and saving single settings at once.
import { reactive } from 'vue'
import { callApp, errorText } from './bridge'
import { pageState } from './pageState'
import type { Settings } from './types'

export type ToastKind = 'info' | 'success' | 'error'

export interface ToastAction {
  label: string
  run: () => void
}

export interface Toast {
  id: number
  text: string
  kind: ToastKind
  // How long it stays, in ms.
  life: number
  action?: ToastAction
}

export const maxToasts = 3

// Errors and toasts with an action stay long enough to read and act on.
export function toastLife(text: string, kind: ToastKind, action?: ToastAction): number {
  if (kind === 'error' || action) return 6000
  return text.length > 60 ? 4500 : 3500
}

// The toasts shown now, oldest first; the toast host removes them.
export const toasts = reactive<Toast[]>([])
let nextToast = 1

// The same text of the same kind is shown once, as the newest toast.
export function notify(text: string, kind: ToastKind = 'info', action?: ToastAction): void {
  const same = toasts.findIndex((t) => t.text === text && t.kind === kind)
  if (same >= 0) toasts.splice(same, 1)
  toasts.push({ id: nextToast++, text, kind, life: toastLife(text, kind, action), action })
  if (toasts.length > maxToasts) toasts.splice(0, toasts.length - maxToasts)
}

export function dismissToast(id: number): void {
  const i = toasts.findIndex((t) => t.id === id)
  if (i >= 0) toasts.splice(i, 1)
}

// Runs the operation. On success shows the success text (or the text the
// function makes of the result; an empty text shows nothing) and gives the
// result; on failure shows the error and gives undefined.
export async function runAction<T>(
  operation: () => Promise<T>,
  success?: string | ((result: T) => string),
): Promise<T | undefined> {
  let result: T
  try {
    result = await operation()
  } catch (e) {
    notify(errorText(e), 'error')
    return undefined
  }
  const text = typeof success === 'function' ? success(result) : success
  if (text) notify(text, 'success')
  return result
}

// Saves single choices that take effect at once: the state's settings with
// the changed keys, shown at once and sent whole. Nothing happens before
// the state has loaded (there is no whole object to send). True when saved.
export async function saveSettingsMerged(changes: Partial<Settings>): Promise<boolean> {
  const app = pageState.app
  if (!app) return false
  const settings: Settings = { ...app.settings, ...changes }
  app.settings = settings
  return (await runAction(() => callApp('SaveSettings', settings).then(() => true))) === true
}
