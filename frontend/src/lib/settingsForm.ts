// The settings view's editing and saving. The view edits a private copy
// (form) of the settings last received (baseline) and, 350 ms after the
// last edit, saves the whole newest settings with only the keys this view
// changed put in. So changes made meanwhile elsewhere (a tray switch, a
// hotkey, another view) are never overwritten, and an edit made while a
// save is on its way is neither undone by the answer nor lost.
import { inject, reactive, watch, type InjectionKey, type WatchStopHandle } from 'vue'
import { errorText } from './bridge'
import { hasContent, type Rule } from './routing'
import type { Settings } from './types'

export const saveDelayMs = 350

function json(v: unknown): string {
  return v === undefined ? 'undefined' : JSON.stringify(v)
}

export function deepCopy<T>(v: T): T {
  return v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T)
}

// Every key present in either whose JSON differs.
export function changedKeys(form: Settings, baseline: Settings): string[] {
  const keys = new Set([...Object.keys(form), ...Object.keys(baseline)])
  return [...keys].filter((k) => json(form[k]) !== json(baseline[k]))
}

// Keys whose values must be numbers although a text field edits them.
const numericKeys = ['speedTestSeconds', 'speedTestMb']

// The settings to send: the newest settings with the changed keys taken
// from the form (a key the form lacks or holds no value for is removed).
export function mergeChanges(newest: Settings, form: Settings, keys: readonly string[]): Settings {
  const out = deepCopy(newest)
  for (const k of keys) {
    const v = form[k]
    if (v === undefined || v === null) delete out[k]
    else out[k] = deepCopy(v)
  }
  for (const k of numericKeys) {
    if (k in out && typeof out[k] !== 'number') {
      const n = Number(out[k])
      out[k] = Number.isFinite(n) ? n : 0
    }
  }
  return out
}

// A user's rule with nothing to match is dropped; steps stay.
export function withoutEmptyRules(rules: readonly Rule[] | null | undefined): { rules: Rule[]; dropped: boolean } {
  const list = rules ?? []
  const kept = list.filter(hasContent)
  return { rules: kept, dropped: kept.length !== list.length }
}

export interface EditorHooks {
  // The newest settings (those of the state).
  current: () => Settings | undefined
  // Puts the merged settings into the state at once and sends them.
  save: (settings: Settings) => Promise<void>
  onError: (text: string) => void
}

// The form and its delayed, merging save.
export class SettingsEditor {
  readonly form: Settings
  private baseline: Settings
  // The values of the last save, by key: an edit still equal to what was
  // sent has been delivered, so the back end's answer may replace it.
  private sent = new Map<string, string>()
  private timer: ReturnType<typeof setTimeout> | undefined
  private stopWatch: WatchStopHandle
  private applying = false

  constructor(private readonly hooks: EditorHooks) {
    const start = deepCopy(hooks.current() ?? {})
    this.baseline = deepCopy(start)
    const cleaned = withoutEmptyRules(start.rules as Rule[] | undefined)
    if (start.rules !== undefined) start.rules = cleaned.rules
    this.form = reactive(start) as Settings
    this.stopWatch = watch(
      () => json(this.form),
      () => {
        if (!this.applying) this.edited()
      },
    )
  }

  changed(): string[] {
    return changedKeys(this.form, this.baseline)
  }

  pending(): boolean {
    return this.timer !== undefined
  }

  private edited(): void {
    clearTimeout(this.timer)
    this.timer = undefined
    if (this.changed().length === 0) return
    this.timer = setTimeout(() => {
      this.timer = undefined
      void this.flush()
    }, saveDelayMs)
  }

  // Saves the changed keys now (nothing when none changed).
  async flush(): Promise<void> {
    clearTimeout(this.timer)
    this.timer = undefined
    const keys = this.changed()
    if (keys.length === 0) return
    const merged = mergeChanges(this.hooks.current() ?? this.baseline, this.form, keys)
    this.sent = new Map(keys.map((k) => [k, json(this.form[k])]))
    try {
      await this.hooks.save(merged)
    } catch (e) {
      this.hooks.onError(errorText(e))
    }
  }

  // New settings arrived (a state event or another view's save): they
  // become the baseline; keys this view has not changed follow them, and
  // the user's edits stay unless they are what the last save delivered.
  receive(incoming: Settings | undefined): void {
    if (!incoming) return
    const keys = new Set(this.changed())
    for (const [k, v] of this.sent) {
      if (keys.has(k) && json(this.form[k]) === v) keys.delete(k)
    }
    this.sent.clear()
    this.baseline = deepCopy(incoming)
    this.applying = true
    try {
      const all = new Set([...Object.keys(this.form), ...Object.keys(incoming)])
      for (const k of all) {
        if (keys.has(k)) continue
        if (!(k in incoming)) delete this.form[k]
        else if (json(this.form[k]) !== json(incoming[k])) this.form[k] = deepCopy(incoming[k])
      }
    } finally {
      this.applying = false
    }
  }

  // Leaving the view: drops empty rules again and saves at once when any
  // was dropped. A pending save still fires.
  leave(): void {
    const cleaned = withoutEmptyRules(this.form.rules as Rule[] | undefined)
    if (cleaned.dropped) {
      this.applying = true
      this.form.rules = cleaned.rules
      this.applying = false
      void this.flush()
    }
    this.stopWatch()
  }
}

// The form the settings view's sections edit.
export const formKey: InjectionKey<Settings> = Symbol('settings form')

export function useForm(): Settings {
  const form = inject(formKey)
  if (!form) throw new Error('a settings section outside the settings view')
  return form
}

// The keys the whole window previews while the settings view is open.
export const appearanceKeys = [
  'theme',
  'accentColor',
  'themeStyle',
  'accentColor2',
  'recentColors',
  'lightLevel',
  'darkLevel',
  'background',
  'backgroundOpacity',
  'backgroundBlur',
  'mica',
]
