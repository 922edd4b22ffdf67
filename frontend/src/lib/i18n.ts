// Translation on the page. Every text is written in simplified Chinese and
// passed through translate, which gives it in the current language. The
// dictionary and the traditional table are the back end's own files
// (data/i18n), so both sides show the same words.
import { ref } from 'vue'
import dictionaryFile from '../../../data/i18n/en.json'
import tableFile from '../../../data/i18n/zh-TW.json'

export type Language = 'zh-CN' | 'zh-TW' | 'en'

export const languages: ReadonlyArray<{ code: Language; name: string }> = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'zh-TW', name: '繁體中文' },
  { code: 'en', name: 'English' },
]

export interface TraditionalTable {
  phrases: Array<[string, string]>
  chars?: { from: string; to: string }
}

// Reactive, so every rendered text depends on it.
const current = ref<Language>('zh-CN')

class Tables {
  private readonly english: Map<string, string>
  // Longest simplified side first (counted in code points); equal lengths
  // keep the file's order, as the back end sorts them.
  private readonly phrases: Array<[string, string]>
  private readonly chars = new Map<string, string>()
  private readonly cache = new Map<string, string>()

  constructor(dictionary: Record<string, string>, table: TraditionalTable) {
    // A Map, not the object: a text such as "constructor" must not find
    // the object's own properties.
    this.english = new Map(Object.entries(dictionary))
    this.phrases = table.phrases
      .filter(([from]) => from !== '')
      .map((p, i) => ({ p, i, n: [...p[0]].length }))
      .sort((a, b) => b.n - a.n || a.i - b.i)
      .map(({ p }) => p)
    const from = [...(table.chars?.from ?? '')]
    const to = [...(table.chars?.to ?? '')]
    for (let i = 0; i < Math.min(from.length, to.length); i++) this.chars.set(from[i]!, to[i]!)
  }

  englishOf(text: string): string | undefined {
    return this.english.get(text)
  }

  traditional(text: string): string {
    const hit = this.cache.get(text)
    if (hit !== undefined) return hit
    let out = ''
    let pos = 0
    while (pos < text.length) {
      const phrase = this.phrases.find(([from]) => text.startsWith(from, pos))
      if (phrase) {
        out += phrase[1]
        pos += phrase[0].length
        continue
      }
      const ch = String.fromCodePoint(text.codePointAt(pos)!)
      out += this.chars.get(ch) ?? ch
      pos += ch.length
    }
    this.cache.set(text, out)
    return out
  }
}

let tables = new Tables(dictionaryFile as Record<string, string>, tableFile as TraditionalTable)

// Replaces the tables (for tests).
export function loadTables(dictionary: Record<string, string>, table: TraditionalTable): void {
  tables = new Tables(dictionary, table)
}

function isLanguage(v: unknown): v is Language {
  return languages.some((l) => l.code === v)
}

// Any value not in the list selects simplified Chinese.
export function setLanguage(lang: unknown): void {
  current.value = isLanguage(lang) ? lang : 'zh-CN'
  if (typeof document !== 'undefined') document.documentElement.lang = current.value
}

export function currentLanguage(): Language {
  return current.value
}

export function toTraditional(text: string): string {
  return tables.traditional(text)
}

// The text in the current language; then each {N} with N below the number
// of arguments becomes that argument's text, other placeholders stay.
export function translate(text: string, ...args: unknown[]): string {
  let out: string
  switch (current.value) {
    case 'en':
      out = tables.englishOf(text) ?? text
      break
    case 'zh-TW':
      out = tables.traditional(text)
      break
    default:
      out = text
  }
  if (args.length === 0) return out
  return out.replace(/\{(\d+)\}/g, (whole, n: string) => {
    const i = Number(n)
    return i < args.length ? String(args[i]) : whole
  })
}
