import { describe, expect, it } from 'vitest'
import { parseNotes, spans } from './releaseNotes'

const notes = [
  '# Corvane 2.7.0',
  '这一版的重点是更新。',
  'This release is about updates.',
  '### 新功能 / Features',
  '- 自动更新',
  '  Automatic updates',
  '- **更快** 的 `TCP` 测试 · **Faster** `TCP` tests',
  '### Fixes',
  '- One line only',
  '### 空 / Empty',
  '## Install',
  '- 不会显示',
].join('\n')

describe('release notes', () => {
  it('reads parts and items in Chinese', () => {
    const n = parseNotes(notes, 'zh-CN')
    expect(n.intro).toEqual(['这一版的重点是更新。'])
    expect(n.parts.map((p) => p.title)).toEqual(['新功能', 'Fixes'])
    expect(n.parts[0]!.items).toEqual([
      [{ kind: 'text', text: '自动更新' }],
      [
        { kind: 'bold', text: '更快' },
        { kind: 'text', text: ' 的 ' },
        { kind: 'code', text: 'TCP' },
        { kind: 'text', text: ' 测试' },
      ],
    ])
  })

  it('reads the English pieces on an English page and stops at the install heading', () => {
    const n = parseNotes(notes, 'en')
    expect(n.intro).toEqual(['This release is about updates.'])
    expect(n.parts.map((p) => p.title)).toEqual(['Features', 'Fixes'])
    expect(n.parts[0]!.items.map((i) => i.map((s) => s.text).join(''))).toEqual(['Automatic updates', 'Faster TCP tests'])
    expect(JSON.stringify(n)).not.toContain('不会显示')
  })

  it('puts items before any heading into a part without title; bold marks leave intro lines', () => {
    const n = parseNotes('**注意**：先备份\n- 一项\n#### 校验和\n- 不要', 'zh-TW')
    expect(n.intro).toEqual(['注意：先备份'])
    expect(n.parts).toEqual([{ title: '', items: [[{ kind: 'text', text: '一项' }]] }])
  })

  it('keeps markup as text', () => {
    expect(spans('<img src=x onerror=alert(1)> **<b>**')).toEqual([
      { kind: 'text', text: '<img src=x onerror=alert(1)> ' },
      { kind: 'bold', text: '<b>' },
    ])
  })
})
