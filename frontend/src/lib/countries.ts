// Country flags: a two-letter code drawn as its two regional-indicator
// symbols (the page's flag font draws them as a flag).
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

// The country's name in the page language; the code itself when the
// system has no name for it.
export function countryName(code: string, language: string): string {
  const c = code.toUpperCase() === 'UK' ? 'GB' : code.toUpperCase()
  if (!c) return ''
  const own = overrides[c]?.[language]
  if (own) return own
  try {
    return new Intl.DisplayNames([language], { type: 'region' }).of(c) ?? c
  } catch {
    return c
  }
}
