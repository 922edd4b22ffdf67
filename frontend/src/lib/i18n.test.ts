import { afterEach, describe, expect, it } from 'vitest'
import dictionary from '../../../data/i18n/en.json'
import table from '../../../data/i18n/zh-TW.json'
import { currentLanguage, loadTables, setLanguage, toTraditional, translate, type TraditionalTable } from './i18n'

afterEach(() => {
  loadTables(dictionary, table as TraditionalTable)
  setLanguage('zh-CN')
})

describe('translate', () => {
  it('gives each language its form of a text', () => {
    setLanguage('zh-CN')
    expect(translate('数据文件夹')).toBe('数据文件夹')
    setLanguage('en')
    expect(translate('数据文件夹')).toBe('Data folder')
    setLanguage('zh-TW')
    expect(translate('数据文件夹')).toBe('資料資料夾')
  })

  it('shows a text without an English entry as written', () => {
    setLanguage('en')
    expect(translate('这句没有译文')).toBe('这句没有译文')
    // The dictionary is a map of texts, not an object with properties.
    expect(translate('constructor')).toBe('constructor')
    expect(translate('__proto__')).toBe('__proto__')
  })

  it.each([
    ['no arguments keep every placeholder', 'a {0} b {1}', [], 'a {0} b {1}'],
    ['one argument fills {0} only', 'a {0} b {1}', ['x'], 'a x b {1}'],
    ['placeholders in any order and repeated', '{1}-{0}-{1}', [1, 'two'], 'two-1-two'],
    ['an argument is not read again as a placeholder', '{0}{1}', ['{1}', 'y'], '{1}y'],
    ['a non-numbered brace stays', '{x} {0}', [0], '{x} 0'],
  ])('%s', (_name, text, args, want) => {
    expect(translate(text, ...args)).toBe(want)
  })

  it('fills the placeholders of the translated text', () => {
    loadTables({ '共 {0} 个，选中 {1} 个': '{1} of {0} selected' }, { phrases: [] })
    setLanguage('en')
    expect(translate('共 {0} 个，选中 {1} 个', 10, 3)).toBe('3 of 10 selected')
  })
})

describe('traditional conversion', () => {
  it('prefers the longest phrase, then the character map', () => {
    loadTables({}, { phrases: [['设置', '設定'], ['设置项', '設定項目']], chars: { from: '设置项简', to: '設置項簡' } })
    expect(toTraditional('设置项简')).toBe('設定項目簡')
    expect(toTraditional('置设置')).toBe('置設定')
  })

  it('maps whole code points, characters outside the map unchanged', () => {
    loadTables({}, { phrases: [], chars: { from: '𠀀国', to: '𠀁國' } })
    expect(toTraditional('𠀀国🇨🇳a')).toBe('𠀁國🇨🇳a')
  })

  it('matches the back end on texts of its own table', () => {
    setLanguage('zh-TW')
    // "连 接" is a phrase of the table: it wins over the characters.
    expect(translate('连 接')).toBe('連 線')
    expect(translate('内核设置')).toBe('核心設定')
  })
})

describe('setLanguage', () => {
  it.each([['zh-TW'], ['en'], ['zh-CN']])('takes %s', (lang) => {
    setLanguage(lang)
    expect(currentLanguage()).toBe(lang)
    expect(document.documentElement.lang).toBe(lang)
  })

  it.each([['EN'], ['fr'], [''], [undefined], [3]])('shows simplified Chinese for %s', (lang) => {
    setLanguage('en')
    setLanguage(lang)
    expect(currentLanguage()).toBe('zh-CN')
    expect(document.documentElement.lang).toBe('zh-CN')
  })
})

describe('traditional conversion shared with the back end', () => {
  it('gives the forms the back end gives', async () => {
    // The back end's translator test reads the same cases.
    const { default: cases } = await import('../../../src/i18n/testdata/traditional_cases.json')
    expect(cases.length).toBeGreaterThan(10)
    for (const [simplified, traditional] of cases as Array<[string, string]>) {
      expect(toTraditional(simplified), simplified).toBe(traditional)
    }
  })
})
