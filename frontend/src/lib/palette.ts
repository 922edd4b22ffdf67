// Surface colours of the light and dark themes at the brightness or depth
// the user chose: palettes blended in OKLab, so a level between two
// palettes keeps each colour's hue and moves its lightness.

export type Rgb = [number, number, number]

// base, card, panel, line, input background, input border, text, text 2, text 3
export type Palette = readonly string[]

export const surfaceVars = ['--bg', '--card', '--panel', '--line', '--input-bg', '--input-border', '--text', '--text-2', '--text-3']

export const palettes = {
  lightBrightest: ['#fcfdfe', '#ffffff', '#ffffff', '#dfe5ee', '#ffffff', '#cfd9e8', '#18222f', '#566579', '#8f9cb0'],
  lightStandard: ['#f4f6fa', '#ffffff', '#ffffff', '#e3e9f2', '#ffffff', '#d5dfee', '#1d2a3b', '#5a6a80', '#95a2b5'],
  lightDim: ['#c3c8d1', '#dde1e7', '#d6dae1', '#c3cad5', '#e4e7ec', '#b3bccb', '#0f1826', '#45536a', '#6f7b8f'],
  darkSoft: ['#272d39', '#323a4a', '#323a4a', '#404a5e', '#2b3241', '#4a556c', '#e9edf4', '#aab5c7', '#7c889d'],
  darkStandard: ['#121722', '#1b2230', '#1b2230', '#2a3344', '#151b27', '#313b4e', '#e3e9f3', '#9eabbf', '#66738a'],
  darkBlack: ['#000000', '#000000', '#000000', '#1a1d24', '#000000', '#262a33', '#d9dfe8', '#929daf', '#5a6475'],
} as const

export const standardLight = 20
export const standardDark = 60

export function parseHex(hex: string): Rgb | null {
  const m = /^#?([0-9a-f]{6})$/i.exec(hex.trim())
  if (!m) return null
  const n = parseInt(m[1]!, 16)
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255]
}

export function toHex([r, g, b]: Rgb): string {
  return '#' + [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('')
}

const clampByte = (v: number) => Math.max(0, Math.min(255, Math.round(v)))

// A palette moved factor times the way from a to b, channel by channel.
function extrapolate(a: Palette, b: Palette, factor: number): string[] {
  return a.map((ca, i) => {
    const x = parseHex(ca)!
    const y = parseHex(b[i]!)!
    return toHex([0, 1, 2].map((c) => clampByte(x[c]! + (y[c]! - x[c]!) * factor)) as Rgb)
  })
}

export const lightDarkest = extrapolate(palettes.lightStandard, palettes.lightDim, 1.55)
export const darkSoftest = extrapolate(palettes.darkStandard, palettes.darkSoft, 1.55)

function toLinear(c: number): number {
  const v = c / 255
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
}

function fromLinear(v: number): number {
  const c = v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055
  return c * 255
}

export function rgbToOklab([r, g, b]: Rgb): [number, number, number] {
  const lr = toLinear(r)
  const lg = toLinear(g)
  const lb = toLinear(b)
  const l = Math.cbrt(0.4122214708 * lr + 0.5363325363 * lg + 0.0514459929 * lb)
  const m = Math.cbrt(0.2119034982 * lr + 0.6806995451 * lg + 0.1073969566 * lb)
  const s = Math.cbrt(0.0883024619 * lr + 0.2817188376 * lg + 0.6299787005 * lb)
  return [
    0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s,
  ]
}

export function oklabToRgb([L, a, b]: [number, number, number]): Rgb {
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3
  const s = (L - 0.0894841775 * a - 1.291485548 * b) ** 3
  return [
    clampByte(fromLinear(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s)),
    clampByte(fromLinear(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s)),
    clampByte(fromLinear(-0.0041960863 * l - 0.7034186147 * m + 1.707614701 * s)),
  ]
}

// One colour moved by factor toward another: the lightness moves, the
// colourfulness follows the lightness so that a colour going to white or
// black loses its tint.
export function blendColor(from: string, to: string, factor: number): string {
  // The ends are the palettes themselves.
  if (factor <= 0) return from
  if (factor >= 1) return to
  const [L0, a, b] = rgbToOklab(parseHex(from)!)
  const [L1] = rgbToOklab(parseHex(to)!)
  const L = Math.max(0, Math.min(1, L0 + (L1 - L0) * factor))
  let scale: number
  if (L > L0) scale = L0 === 1 ? 0 : (1 - L) / (1 - L0)
  else if (L < L0) scale = L0 === 0 ? 0 : L / L0
  else scale = 1
  return toHex(oklabToRgb([L, a * scale, b * scale]))
}

function blendPalette(from: Palette, to: Palette, factor: number): string[] {
  return from.map((c, i) => blendColor(c, to[i]!, factor))
}

export function clampLevel(v: unknown, standard: number): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : standard
  return Math.max(0, Math.min(100, n))
}

// The blended palette of a theme at a level (0 to 100).
export function paletteAt(dark: boolean, level: number): string[] {
  if (dark) {
    if (level < standardDark) return blendPalette(palettes.darkStandard, darkSoftest, 1 - level / standardDark)
    return blendPalette(palettes.darkStandard, palettes.darkBlack, (level - standardDark) / 40)
  }
  if (level < standardLight) return blendPalette(palettes.lightStandard, palettes.lightBrightest, 1 - level / standardLight)
  return blendPalette(palettes.lightStandard, lightDarkest, (level - standardLight) / 80)
}

// A sRGB mix of part of a into b (part 0 to 1).
export function mixSrgb(a: string, b: string, part: number): string {
  const x = parseHex(a) ?? [0, 0, 0]
  const y = parseHex(b) ?? [0, 0, 0]
  return toHex([0, 1, 2].map((c) => clampByte(x[c]! * part + y[c]! * (1 - part))) as Rgb)
}

function withAlpha(hex: string, alpha: number): string {
  const [r, g, b] = parseHex(hex)!
  return `rgba(${r}, ${g}, ${b}, ${alpha})`
}

// The surface variables to set, or null at the standard level (the style
// sheet's own values apply).
export function surfaceValues(dark: boolean, level: number, accent: string): Record<string, string> | null {
  if (level === (dark ? standardDark : standardLight)) return null
  const p = paletteAt(dark, level)
  const out: Record<string, string> = {}
  surfaceVars.forEach((v, i) => (out[v] = p[i]!))
  out['--bg'] = dark ? p[0]! : mixSrgb(parseHex(accent) ? accent : '#f472b6', p[0]!, 0.06)
  out['--panel'] = withAlpha(p[2]!, dark ? 0.88 : 0.86)
  return out
}

// ---- The colour panel ----

export interface Hsv {
  h: number
  s: number
  v: number
}

export const defaultHsv: Hsv = { h: 330, s: 0.53, v: 0.96 }

export function hsvToHex({ h, s, v }: Hsv): string {
  const ch = (n: number) => {
    const k = (n + h / 60) % 6
    return Math.round((v - v * s * Math.max(0, Math.min(k, 4 - k, 1))) * 255)
  }
  return toHex([ch(5), ch(3), ch(1)]).toUpperCase()
}

export function hexToHsv(hex: string): Hsv | null {
  const rgb = parseHex(hex)
  if (!rgb) return null
  const [r, g, b] = rgb.map((c) => c / 255) as Rgb
  const max = Math.max(r, g, b)
  const min = Math.min(r, g, b)
  const d = max - min
  let h = 0
  if (d > 0) {
    if (max === r) h = 60 * (((g - b) / d) % 6)
    else if (max === g) h = 60 * ((b - r) / d + 2)
    else h = 60 * ((r - g) / d + 4)
  }
  if (h < 0) h += 360
  return { h, s: max === 0 ? 0 : d / max, v: max }
}

// Contrast of white text on the colour.
export function whiteContrast(hex: string): number {
  const rgb = parseHex(hex)
  if (!rgb) return 21
  const lin = rgb.map((c) => {
    const v = c / 255
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
  })
  const L = 0.2126 * lin[0]! + 0.7152 * lin[1]! + 0.0722 * lin[2]!
  return 1.05 / (L + 0.05)
}

// Makes a colour dark enough for white text.
export function darken(c: Hsv): Hsv {
  const out = { ...c, s: Math.max(c.s, 0.55) }
  while (out.v > 0.2 && whiteContrast(hsvToHex(out)) < 3.2) out.v = Math.max(0, out.v - 0.02)
  return out
}

// The recent colours after closing the panel on colour: first, upper case,
// unless it is a preset; equal colours (without case) removed; at most 4.
export function withRecent(recent: readonly string[] | null | undefined, color: string, presets: readonly string[]): string[] {
  const list = [...(recent ?? [])]
  const c = color.toUpperCase()
  if (presets.some((p) => p.toUpperCase() === c)) return list
  return [c, ...list.filter((x) => x.toUpperCase() !== c)].slice(0, 4)
}
