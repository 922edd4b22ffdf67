// The shared dialogs (confirm, prompt, choose) and the stack of open
// dialogs. Each shared dialog is a promise of the user's answer; requests
// made while one is open wait their turn, so no answer is lost.
import { reactive } from 'vue'

export interface DialogInput {
  label: string
  value?: string
  placeholder?: string
  mono?: boolean
  // A password: typed without being shown.
  secret?: boolean
  hint?: string
  // A warning about the current value, shown in place of the hint.
  warn?: (value: string) => string
}

export interface DialogChoice {
  value: string
  label: string
  hint?: string
}

export interface DialogRequest {
  id: number
  kind: 'confirm' | 'prompt' | 'choose'
  title: string
  message: string
  danger: boolean
  confirmText: string
  cancelText: string
  inputs: Array<DialogInput & { value: string }>
  choices: DialogChoice[]
  chosen: string
  note: string
  // Takes the answer: true, the input values or the chosen value; null
  // when cancelled.
  answer: (value: unknown) => void
}

export const dialogs = reactive({
  current: null as DialogRequest | null,
  waiting: [] as DialogRequest[],
})

let nextId = 1

function open<T>(fields: Omit<DialogRequest, 'id' | 'answer'>, settle: (value: unknown) => T): Promise<T> {
  return new Promise<T>((resolve) => {
    const request: DialogRequest = {
      ...fields,
      id: nextId++,
      answer: (value) => {
        if (dialogs.current?.id !== request.id) return
        dialogs.current = dialogs.waiting.shift() ?? null
        resolve(settle(value))
      },
    }
    if (dialogs.current) dialogs.waiting.push(request)
    else dialogs.current = request
  })
}

const blank = { message: '', danger: false, confirmText: '', cancelText: '', inputs: [], choices: [], chosen: '', note: '' }

export interface ConfirmOptions {
  cancelText?: string
}

// True when confirmed. The confirm text defaults to "删除" for a danger
// and "确定" otherwise (the host translates the defaults).
export function confirmDialog(
  title: string,
  message = '',
  danger = false,
  confirmText = '',
  options: ConfirmOptions = {},
): Promise<boolean> {
  return open({ ...blank, kind: 'confirm', title, message, danger, confirmText, cancelText: options.cancelText ?? '' }, (v) =>
    v === true,
  )
}

// The values of the inputs in order, or null when cancelled.
export function promptDialog(title: string, inputs: DialogInput[], message = ''): Promise<string[] | null> {
  return open(
    { ...blank, kind: 'prompt', title, message, inputs: inputs.map((i) => ({ ...i, value: i.value ?? '' })) },
    (v) => (Array.isArray(v) ? (v as string[]) : null),
  )
}

// The chosen value, or null when cancelled.
export function chooseDialog(
  title: string,
  message: string,
  choices: DialogChoice[],
  initial: string,
  note = '',
  confirmText = '',
): Promise<string | null> {
  return open({ ...blank, kind: 'choose', title, message, choices, chosen: initial, note, confirmText }, (v) =>
    typeof v === 'string' ? v : null,
  )
}

// Back to no dialog (for tests): open requests are answered as cancelled.
export function resetDialogs(): void {
  while (dialogs.current) dialogs.current.answer(null)
}

// ---- The stack of open dialogs (shared ones and the views' own) ----

export interface OpenDialog {
  // The dialog's element: Escape and Enter act on the top one only.
  el: () => HTMLElement | null
  close: () => void
}

export const dialogStack: OpenDialog[] = []

let listening = false

export function pushDialog(d: OpenDialog): void {
  if (!listening && typeof window !== 'undefined') {
    window.addEventListener('keydown', dialogKey)
    listening = true
  }
  dialogStack.push(d)
}

export function popDialog(d: OpenDialog): void {
  const i = dialogStack.indexOf(d)
  if (i >= 0) dialogStack.splice(i, 1)
}

export function anyDialogOpen(): boolean {
  return dialogStack.length > 0
}

// Pop-ups that handle Escape themselves (an open select list, a menu)
// carry this attribute while open.
export const escapeOwnerAttr = 'data-escape-owner'

function isTextArea(el: Element | null): boolean {
  if (!el) return false
  const tag = el.tagName
  return tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable
}

// The keys of the top dialog: Escape closes it unless a pop-up owns
// Escape; Enter presses its enabled primary button unless the focus is in
// a text area, a select, an editable element or on another button.
export function dialogKey(e: KeyboardEvent): void {
  const top = dialogStack[dialogStack.length - 1]
  if (!top) return
  const root = top.el()
  if (e.key === 'Escape') {
    if (document.querySelector(`[${escapeOwnerAttr}]`)) return
    e.preventDefault()
    top.close()
    return
  }
  if (e.key !== 'Enter' || e.shiftKey || e.ctrlKey || e.altKey || e.isComposing || !root) return
  const focus = document.activeElement
  if (isTextArea(focus)) return
  const primary = root.querySelector<HTMLButtonElement>('.dialog-foot .btn.primary, .dialog-foot .btn.solid')
  if (focus && focus.tagName === 'BUTTON' && focus !== primary) return
  e.preventDefault()
  if (primary && !primary.disabled) primary.click()
}
