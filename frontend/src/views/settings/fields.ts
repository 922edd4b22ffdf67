// Text and number fields of the settings commit their value when they
// lose focus (the change event).
import type { Settings } from '../../lib/types'

export function commitText(form: Settings, key: string, e: Event, trim = false): void {
  const v = (e.target as HTMLInputElement | HTMLTextAreaElement).value
  form[key] = trim ? v.trim() : v
}

// An empty or unreadable number leaves the value as it was.
export function commitNumber(form: Settings, key: string, e: Event, min?: number, max?: number): void {
  const input = e.target as HTMLInputElement
  const n = Number(input.value)
  if (input.value.trim() === '' || !Number.isFinite(n)) {
    input.value = String(form[key] ?? '')
    return
  }
  let v = Math.round(n)
  if (min !== undefined) v = Math.max(min, v)
  if (max !== undefined) v = Math.min(max, v)
  form[key] = v
  input.value = String(v)
}
