// Countries on the page: flags, names in the page language, the country a
// node is shown with (measured, else guessed from its name), and the search
// keys that find nodes by country. The place table is the back end's own
// (data/places.json), so both sides guess alike.
import placesFile from '../../../data/places.json'
import { translate } from './i18n'
import type { ProfileView } from './types'

// A two-letter code, its Chinese keywords and its English keywords (lower
// case), in the table's order.
type PlaceRow = [string, string[], string[]]
const places = placesFile as unknown as PlaceRow[]

export const knownCodes: ReadonlySet<string> = new Set(places.map((p) => p[0]))

const indicatorA = 0x1f1e6

export function flagOf(code: string | undefined | null): string {
  const c = (code ?? '').toUpperCase()
  if (!/^[A-Z]{2}$/.test(c)) return ''
  return String.fromCodePoint(indicatorA + c.charCodeAt(0) - 65, indicatorA + c.charCodeAt(1) - 65)
}

const leadingFlags = /^(?:[\u{1F1E6}-\u{1F1FF}]{2}|\s)+/u
const namedFlag = /([\u{1F1E6}-\u{1F1FF}])([\u{1F1E6}-\u{1F1FF}])/u

// A name without the flags it starts with (the name itself when nothing is
// left).
export function nameWithoutFlags(name: string): string {
  const rest = name.replace(leadingFlags, '')
  return rest || name
}

// The code of a flag written in a name, or "".
export function codeInName(name: string): string {
  const m = namedFlag.exec(name)
  if (!m) return ''
  return String.fromCharCode(65 + m[1]!.codePointAt(0)! - indicatorA, 65 + m[2]!.codePointAt(0)! - indicatorA)
}

const overrides: Record<string, Record<string, string>> = {
  HK: { 'zh-CN': '香港', 'zh-TW': '香港', en: 'Hong Kong' },
  MO: { 'zh-CN': '澳门', 'zh-TW': '澳門', en: 'Macao' },
  AE: { 'zh-CN': '阿联酋', 'zh-TW': '阿聯酋', en: 'UAE' },
}

const regionNames = new Map<string, Intl.DisplayNames | null>()

function displayNames(language: string): Intl.DisplayNames | null {
  if (!regionNames.has(language)) {
    try {
      regionNames.set(language, new Intl.DisplayNames([language], { type: 'region' }))
    } catch {
      regionNames.set(language, null)
    }
  }
  return regionNames.get(language) ?? null
}

// The country's name in the page language; the code itself when the
// system has no name for it.
export function countryName(code: string, language: string): string {
  const c = code.toUpperCase() === 'UK' ? 'GB' : code.toUpperCase()
  if (!c) return ''
  const own = overrides[c]?.[language]
  if (own) return own
  try {
    return displayNames(language)?.of(c) ?? c
  } catch {
    return c
  }
}

const latinLetter = /[A-Za-z]/

function standsAlone(text: string, at: number, length: number): boolean {
  return !latinLetter.test(text.charAt(at - 1)) && !latinLetter.test(text.charAt(at + length))
}

// Whether the word occurs in the text with no Latin letter right before or
// after it.
function hasWord(text: string, word: string): boolean {
  for (let at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
    if (standsAlone(text, at, word.length)) return true
  }
  return false
}

// A data volume such as "100 GB" is no country.
const volumeBefore = /\d\s*$/

function guessUncached(name: string): string {
  const flagged = codeInName(name)
  if (flagged) return flagged
  for (const [code, chinese] of places) {
    if (chinese.some((k) => name.includes(k))) return code
  }
  const lower = name.toLowerCase()
  for (const [code, , english] of places) {
    if (english.some((k) => hasWord(lower, k))) return code
  }
  for (const m of name.matchAll(/[A-Z]{2}/g)) {
    const at = m.index
    if (!standsAlone(name, at, 2)) continue
    const code = m[0] === 'UK' ? 'GB' : m[0]
    if (code === 'GB' && volumeBefore.test(name.slice(0, at))) continue
    if (knownCodes.has(code)) return code
  }
  return ''
}

const guesses = new Map<string, string>()

// The country a node's name suggests, or "".
export function guessCode(name: string): string {
  let code = guesses.get(name)
  if (code === undefined) {
    code = guessUncached(name)
    guesses.set(name, code)
  }
  return code
}

export type CountrySource = 'exit' | 'server'

export function countrySourceOf(setting: unknown): CountrySource {
  return setting === 'server' ? 'server' : 'exit'
}

export interface NodeCountry {
  code: string
  how: 'detected' | 'guessed' | ''
  ip?: string
  at?: number
}

// The country a node is shown with: measured by the chosen source, for a
// chain by its last hop, else guessed from the name (or the last hop's).
export function nodeCountry(node: Pick<ProfileView, 'name' | 'type' | 'country' | 'countrySource' | 'countryIp' | 'countryAt' | 'members'>, source: CountrySource): NodeCountry {
  if (node.country && node.countrySource === source) {
    return { code: node.country, how: 'detected', ip: node.countryIp, at: node.countryAt }
  }
  const hops = node.type === 'chain' && Array.isArray(node.members) ? node.members : []
  const last = hops[hops.length - 1]
  if (last && !last.missing && last.country && last.countrySource === source) return { code: last.country, how: 'detected' }
  let code = guessCode(node.name)
  if (!code) {
    const lastExisting = [...hops].reverse().find((h) => !h.missing)
    if (lastExisting?.name) code = guessCode(lastExisting.name)
  }
  return code ? { code, how: 'guessed' } : { code: '', how: '' }
}

// The flag's title: how the country was found.
export function countryExplanation(c: NodeCountry, source: CountrySource, language: string): string {
  if (!c.code) return translate('地区未知：URL 测试后显示')
  const name = countryName(c.code, language)
  if (c.how === 'guessed') return translate('{0}（根据名称推测）', name)
  const by = source === 'server' ? translate('服务器 IP') : translate('落地 IP')
  return c.ip ? translate('{0} · {1} {2}', name, by, c.ip) : translate('{0}（按{1}判断）', name, by)
}

const keyCache = new Map<string, string[]>()

// Everything a country is searched by: its code, its names in the three
// languages and the place table's keywords, in lower case.
export function searchKeys(code: string): string[] {
  const c = code.toUpperCase()
  let keys = keyCache.get(c)
  if (!keys) {
    const row = places.find((p) => p[0] === c)
    const all = [c, ...['zh-CN', 'zh-TW', 'en'].map((l) => countryName(c, l)), ...(row?.[1] ?? []), ...(row?.[2] ?? [])]
    keys = [...new Set(all.map((k) => k.toLowerCase()).filter((k) => k))]
    keyCache.set(c, keys)
  }
  return keys
}

// The query as countries are matched by it, or "" when it cannot match
// one: empty, or a single Latin letter (which would find half the world).
export function countryQuery(query: string): string {
  const q = query.trim().toLowerCase()
  return q && !/^[a-z]$/.test(q) ? q : ''
}

// Whether the country matches a query made by countryQuery.
export function countryMatches(code: string, q: string): boolean {
  if (!code || !q) return false
  return searchKeys(code).some((k) => k.includes(q))
}

// ---- Pinyin initials and the region choices of rules ----

// The first character of each initial's readings in a Chinese collation:
// a Han character belongs to the last boundary it does not sort before.
const initialBoundaries: Array<[string, string]> = [
  ['a', '阿'], ['b', '八'], ['c', '嚓'], ['d', '哒'], ['e', '妸'], ['f', '发'], ['g', '旮'], ['h', '哈'],
  ['j', '讥'], ['k', '咔'], ['l', '垃'], ['m', '妈'], ['n', '拏'], ['o', '噢'], ['p', '妑'], ['q', '七'],
  ['r', '呥'], ['s', '仨'], ['t', '他'], ['w', '屲'], ['x', '夕'], ['y', '丫'], ['z', '帀'],
]

let chineseCollator: Intl.Collator | null = null
function collator(): Intl.Collator {
  chineseCollator ??= new Intl.Collator('zh-CN')
  return chineseCollator
}

// Han characters as the initials of their readings; Latin letters and
// digits kept in lower case; everything else dropped.
export function pinyinInitials(text: string): string {
  let out = ''
  for (const ch of text) {
    if (/[A-Za-z0-9]/.test(ch)) {
      out += ch.toLowerCase()
    } else if (/\p{Script=Han}/u.test(ch)) {
      let initial = ''
      for (const [letter, boundary] of initialBoundaries) {
        if (collator().compare(ch, boundary) < 0) break
        initial = letter
      }
      out += initial
    }
  }
  return out
}

const preferredRegions = ['cn', 'hk', 'tw', 'mo', 'jp', 'sg', 'kr', 'us', 'gb', 'de', 'fr', 'nl', 'ca', 'au', 'ru', 'in', 'th', 'my', 'vn', 'ph', 'id', 'tr', 'ae']

// The officially assigned ISO 3166 two-letter codes.
const isoCodes = (
  'ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br bs bt bv bw by bz ' +
  'ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ec ee eg eh er es et fi fj fk fm fo ' +
  'fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il im in io iq ir is it je ' +
  'jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo ' +
  'mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn pr ps pt pw ' +
  'py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss st sv sx sy sz tc td tf tg th tj tk tl tm ' +
  'tn to tr tt tv tw tz ua ug um us uy uz va vc ve vg vi vn vu wf ws ye yt za zm zw'
).split(' ')

export interface RegionChoice {
  value: string
  label: string
  keywords: string[]
  initials: string
}

function regionLabel(code: string, language: string): string {
  const own: Record<string, string> = { cn: '中国大陆', hk: '中国香港', tw: '中国台湾', mo: '中国澳门' }
  return own[code] ? translate(own[code]) : countryName(code, language)
}

const regionCache = new Map<string, RegionChoice[]>()

// The regions a geoip rule offers, in the page language: the common ones
// first, then every other code by its name.
export function regionChoices(language: string): RegionChoice[] {
  let list = regionCache.get(language)
  if (list) return list
  const make = (code: string): RegionChoice => {
    const label = regionLabel(code, language)
    const zh = countryName(code, 'zh-CN')
    return { value: code, label, keywords: [...new Set([...searchKeys(code), label.toLowerCase()])], initials: pinyinInitials(zh) }
  }
  const rest = isoCodes.filter((c) => !preferredRegions.includes(c)).map(make)
  const compare = language === 'en' ? new Intl.Collator('en').compare : collator().compare
  rest.sort((a, b) => compare(a.label, b.label))
  list = [...preferredRegions.map(make), ...rest]
  regionCache.set(language, list)
  return list
}
