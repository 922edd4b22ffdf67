// The one path from the page to the program. The host (the desktop window,
// or an end-to-end test's binding to the headless host) injects its runtime
// before the page's scripts; the runtime defines window.corvane.
import { translate } from './i18n'

export type Unsubscribe = () => void

// What the page uses of the host's runtime; a host may lack any part but
// call.
export interface HostRuntime {
  call(name: string, ...args: unknown[]): Promise<unknown>
  on?(event: string, fn: (data: unknown) => void): Unsubscribe
}

declare global {
  interface Window {
    corvane?: HostRuntime
  }
}

function runtime(): HostRuntime | undefined {
  const r = typeof window === 'undefined' ? undefined : window.corvane
  return r && typeof r.call === 'function' ? r : undefined
}

export function notReadyText(): string {
  return translate('后端未就绪：请用 scripts/run 启动程序')
}

// The text of a rejection: the rejection itself when it is a text, else its
// message, else its text form.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason !== null && typeof reason === 'object' && 'message' in reason) {
    const m = (reason as { message: unknown }).message
    if (typeof m === 'string') return m
  }
  return String(reason)
}

// The program's answer to an operation it does not have: a page newer
// than the program may offer features the program cannot do yet.
function isUnknownOperation(text: string, name: string): boolean {
  return text === `unknown operation ${JSON.stringify(name)}`
}

// Calls the program's operation with its arguments (each turned into JSON
// by the host). Rejects with an Error carrying the program's message; an
// operation the program does not have yet rejects with a translated text
// saying so.
export async function callApp<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  const r = runtime()
  if (!r) throw new Error(notReadyText())
  try {
    return (await r.call(name, ...args)) as T
  } catch (e) {
    const text = errorText(e)
    if (!isUnknownOperation(text, name)) throw new Error(text)
    console.warn(text)
    throw new Error(translate('这项功能还不可用'))
  }
}

// Subscribes to an event of the program; without a host nothing arrives.
export function onEvent(name: string, fn: (data: unknown) => void): Unsubscribe {
  const r = runtime()
  if (!r || typeof r.on !== 'function') return () => {}
  return r.on(name, fn)
}
