// The window functions of the host's runtime. A host may lack any of them
// (the page in a plain browser lacks all): each then does nothing, reading
// the clipboard gives "" and writing it false.
import { onEvent, type Unsubscribe } from './bridge'

interface WindowRuntime {
  shell?(name: string, ...args: unknown[]): Promise<unknown>
  window?: {
    minimise?(): Promise<unknown>
    toggleMaximise?(): Promise<unknown>
    isMaximised?(): Promise<boolean>
    setTheme?(theme: 'dark' | 'light'): Promise<unknown>
  }
  clipboard?: {
    getText?(): Promise<string>
    setText?(text: string): Promise<boolean>
  }
  onFileDrop?(fn: (paths: string[]) => void): Unsubscribe
  resizable?: boolean
}

function host(): WindowRuntime | undefined {
  return typeof window === 'undefined' ? undefined : (window.corvane as WindowRuntime | undefined)
}

async function attempt<T>(op: (() => Promise<T>) | undefined, fallback: T): Promise<T> {
  if (!op) return fallback
  try {
    return await op()
  } catch {
    return fallback
  }
}

export { onEvent }

export function minimiseWindow(): Promise<void> {
  const w = host()?.window
  return attempt(w?.minimise && (() => w.minimise!().then(() => undefined)), undefined)
}

export function toggleMaximised(): Promise<void> {
  const w = host()?.window
  return attempt(w?.toggleMaximise && (() => w.toggleMaximise!().then(() => undefined)), undefined)
}

export function isMaximised(): Promise<boolean> {
  const w = host()?.window
  return attempt(w?.isMaximised && (() => w.isMaximised!()), false)
}

export function setWindowTheme(theme: 'dark' | 'light'): Promise<void> {
  const w = host()?.window
  return attempt(w?.setTheme && (() => w.setTheme!(theme).then(() => undefined)), undefined)
}

export function readClipboard(): Promise<string> {
  const c = host()?.clipboard
  return attempt(c?.getText && (() => c.getText!().then((t) => (typeof t === 'string' ? t : ''))), '')
}

export function writeClipboard(text: string): Promise<boolean> {
  const c = host()?.clipboard
  return attempt(c?.setText && (() => c.setText!(text).then((ok) => ok === true)), false)
}

// Moves the window with the pointer (the button is held).
export function startWindowDrag(): Promise<void> {
  const h = host()
  return attempt(h?.shell && (() => h.shell!('drag').then(() => undefined)), undefined)
}

// Files dropped on the window, as a list of paths.
export function onFilesDropped(fn: (paths: string[]) => void): Unsubscribe {
  const h = host()
  return h?.onFileDrop ? h.onFileDrop(fn) : () => {}
}

// Whether a drag over the window carries files.
export function dragCarriesFiles(e: DragEvent): boolean {
  return [...(e.dataTransfer?.types ?? [])].includes('Files')
}

// Resizing at the window edges; the page turns it off while maximised.
export function setEdgeResizing(on: boolean): void {
  const h = host()
  if (h && 'resizable' in h) h.resizable = on
}
