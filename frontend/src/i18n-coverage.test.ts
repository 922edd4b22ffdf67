// @vitest-environment node
// Every text the page passes to translate has an English entry in the
// dictionary it shares with the back end, with the same numbered
// placeholders ({0}, {1}...).
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'
import dictionary from '../../data/i18n/en.json'

const srcDir = new URL('.', import.meta.url).pathname

interface Found {
  text: string
  where: string
}

// translate( followed by one whole string literal and then "," or ")".
const call = /\btranslate\(\s*(?:'((?:\\.|[^'\\\n])*)'|"((?:\\.|[^"\\\n])*)"|`((?:\\.|[^`\\$])*)`)\s*[,)]/g

function unescape(body: string): string {
  return body.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)/g, (_, e: string) => {
    if (e.startsWith('u{')) return String.fromCodePoint(parseInt(e.slice(2, -1), 16))
    if (e[0] === 'u' && e.length === 5) return String.fromCharCode(parseInt(e.slice(1), 16))
    if (e[0] === 'x' && e.length === 3) return String.fromCharCode(parseInt(e.slice(1), 16))
    return { n: '\n', t: '\t', r: '\r' }[e] ?? e
  })
}

export function scan(source: string, file = ''): Found[] {
  const out: Found[] = []
  for (const m of source.matchAll(call)) {
    const body = m[1] ?? m[2] ?? m[3] ?? ''
    const line = source.slice(0, m.index).split('\n').length
    out.push({ text: unescape(body), where: `${file}:${line}` })
  }
  return out
}

function numbered(s: string): string[] {
  return [...s.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort()
}

function pageFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name)
    if (e.isDirectory()) return e.name === 'testing' ? [] : pageFiles(path)
    // Tests compare with texts; they do not make them.
    if (e.name.endsWith('.test.ts')) return []
    return /\.(ts|vue)$/.test(e.name) ? [path] : []
  })
}

describe('scanner', () => {
  it('finds calls whose first argument is one whole literal', () => {
    const src = [
      `translate('甲')`,
      `translate("乙 {0}", n)`,
      '{{ translate(`丙`) }}',
      'translate(`丁 ${x}`)',
      `translate(name)`,
      `translate('戊' + x)`,
      `mytranslate('己')`,
      `translate('\\u5e9a\\'')`,
    ].join('\n')
    expect(scan(src).map((f) => f.text)).toEqual(['甲', '乙 {0}', '丙', "庚'"])
    expect(scan(src)[1]!.where).toBe(':2')
  })
})

describe('page texts', () => {
  const english = new Map(Object.entries(dictionary as Record<string, string>))
  const found = pageFiles(srcDir).flatMap((f) => scan(readFileSync(f, 'utf8'), relative(srcDir, f)))

  it('are found', () => {
    expect(found.length).toBeGreaterThan(10)
  })

  it('each have an English entry with the same placeholders', () => {
    const missing = found.filter((f) => !english.has(f.text)).map((f) => `${f.where}: ${JSON.stringify(f.text)}`)
    expect(missing, 'texts passed to translate without an entry in data/i18n/en.json').toEqual([])
    const differing = found
      .filter((f) => english.has(f.text))
      .filter((f) => numbered(english.get(f.text)!).join() !== numbered(f.text).join())
      .map((f) => `${f.where}: ${JSON.stringify(f.text)}`)
    expect(differing, 'entries whose placeholders differ from the text').toEqual([])
  })
})
