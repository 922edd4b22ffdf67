import { beforeEach, describe, expect, it } from 'vitest'
import { captureKey, keyName, type KeyPress } from './hotkeys'
import { setLanguage } from './i18n'

const press = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  key: '',
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
})

beforeEach(() => setLanguage('zh-CN'))

describe('key names', () => {
  it.each([
    ['KeyP', 'P'],
    ['Digit7', '7'],
    ['Numpad3', 'Num3'],
    ['F24', 'F24'],
    ['ArrowLeft', 'Left'],
    ['BracketRight', 'BracketRight'],
    ['F25', null],
    ['ControlLeft', null],
    ['Enter', null],
    ['NumpadAdd', null],
  ])('%s', (code, want) => {
    expect(keyName(code)).toBe(want)
  })
})

describe('recording a combination', () => {
  const bound = { toggleProxy: 'Ctrl+Alt+K', tun: '' }

  it('orders the modifiers Ctrl, Alt, Shift, Win', () => {
    expect(captureKey(press('KeyP', { shiftKey: true, ctrlKey: true }), bound, 'tun')).toEqual({ kind: 'combo', combo: 'Ctrl+Shift+P' })
    expect(captureKey(press('Digit1', { metaKey: true, altKey: true }), bound, 'tun')).toEqual({ kind: 'combo', combo: 'Alt+Win+1' })
  })

  it('takes a function key alone and refuses any other key alone', () => {
    expect(captureKey(press('F5'), bound, 'tun')).toEqual({ kind: 'combo', combo: 'F5' })
    expect(captureKey(press('KeyA'), bound, 'tun')).toEqual({
      kind: 'refused',
      text: '组合键至少要有 Ctrl、Alt、Shift 或 Win 中的一个',
    })
  })

  it('refuses a combination of another action, whatever its case and order', () => {
    expect(captureKey(press('KeyK', { altKey: true, ctrlKey: true }), { toggleProxy: 'alt+ctrl+k' }, 'tun')).toEqual({
      kind: 'refused',
      text: '已用于「连接 / 断开」',
    })
    // Its own combination again is fine.
    expect(captureKey(press('KeyK', { altKey: true, ctrlKey: true }), bound, 'toggleProxy').kind).toBe('combo')
  })

  it('stops on Escape, clears on Backspace or Delete alone, and waits past other keys', () => {
    expect(captureKey(press('Escape', { key: 'Escape', ctrlKey: true }), bound, 'tun').kind).toBe('cancel')
    expect(captureKey(press('Backspace'), bound, 'tun').kind).toBe('clear')
    expect(captureKey(press('Delete'), bound, 'tun').kind).toBe('clear')
    expect(captureKey(press('Delete', { ctrlKey: true }), bound, 'tun')).toEqual({ kind: 'combo', combo: 'Ctrl+Delete' })
    expect(captureKey(press('ShiftLeft', { shiftKey: true }), bound, 'tun').kind).toBe('ignore')
  })
})
