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
  action?: ToastAction
}

// The toasts shown now, oldest first; the toast host removes them.
export const toasts = reactive<Toast[]>([])
let nextToast = 1

export function notify(text: string, kind: ToastKind = 'info', action?: ToastAction): void {
  toasts.push({ id: nextToast++, text, kind, action })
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
// the state has loaded (there is no whole object to send).
export async function saveSettingsMerged(changes: Partial<Settings>): Promise<void> {
  const app = pageState.app
  if (!app) return
  const settings: Settings = { ...app.settings, ...changes }
  app.settings = settings
  await runAction(() => callApp('SaveSettings', settings))
}
