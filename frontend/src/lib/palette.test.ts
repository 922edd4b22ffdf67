import { describe, expect, it } from 'vitest'
import {
  blendColor,
  darken,
  hexToHsv,
  hsvToHex,
  lightDarkest,
  darkSoftest,
  paletteAt,
  palettes,
  surfaceValues,
  whiteContrast,
  withRecent,
} from './palette'

describe('surface levels', () => {
  it('set nothing at the standard levels', () => {
    expect(surfaceValues(false, 20, '#F472B6')).toBeNull()
    expect(surfaceValues(true, 60, '#F472B6')).toBeNull()
  })

  it.each([
    [false, 0, palettes.lightBrightest],
    [false, 100, lightDarkest],
    [true, 100, palettes.darkBlack],
    [true, 0, darkSoftest],
  ])('reach the end palette (dark %s, level %d)', (dark, level, want) => {
    expect(paletteAt(dark, level)).toEqual([...want])
  })

  it('extrapolate the end palettes channel by channel', () => {
    // #f4f6fa moved 1.55 times toward #c3c8d1.
    expect(lightDarkest[0]).toBe('#a8afba')
    expect(darkSoftest[0]).toBe('#333946')
  })

  it('mix the accent into the light base and lay the panel over', () => {
    const v = surfaceValues(false, 0, '#000000')!
    expect(v['--bg']).toBe('#edeeef')
    expect(v['--panel']).toBe('rgba(255, 255, 255, 0.86)')
    expect(surfaceValues(true, 100, '#F472B6')!['--bg']).toBe('#000000')
  })

  it('keep the hue while the lightness moves', () => {
    expect(blendColor('#ff0000', '#ff0000', 1)).toBe('#ff0000')
    expect(blendColor('#808080', '#ffffff', 1)).toBe('#ffffff')
    expect(blendColor('#3366cc', '#000000', 1)).toBe('#000000')
  })
})

describe('colour panel', () => {
  it.each([
    [{ h: 0, s: 1, v: 1 }, '#FF0000'],
    [{ h: 120, s: 1, v: 1 }, '#00FF00'],
    [{ h: 330, s: 0.53, v: 0.96 }, '#F573B4'],
    [{ h: 0, s: 0, v: 0 }, '#000000'],
  ])('turns %o into %s', (hsv, hex) => {
    expect(hsvToHex(hsv)).toBe(hex)
    expect(hsvToHex(hexToHsv(hex)!)).toBe(hex)
  })

  it('measures white text and darkens a light colour until it reads', () => {
    expect(whiteContrast('#ffffff')).toBeCloseTo(1, 5)
    expect(whiteContrast('#000000')).toBeCloseTo(21, 5)
    const light = hexToHsv('#FACC15')!
    expect(whiteContrast(hsvToHex(light))).toBeLessThan(3)
    expect(whiteContrast(hsvToHex(darken(light)))).toBeGreaterThanOrEqual(3.2)
  })

  it('keeps four recent colours, newest first, presets left out', () => {
    const presets = ['#F472B6']
    expect(withRecent(['#111111', '#222222', '#333333', '#444444'], '#222222', presets)).toEqual([
      '#222222',
      '#111111',
      '#333333',
      '#444444',
    ])
    expect(withRecent(['#111111'], '#abcdef', presets)).toEqual(['#ABCDEF', '#111111'])
    expect(withRecent(['#111111'], '#f472b6', presets)).toEqual(['#111111'])
  })
})
