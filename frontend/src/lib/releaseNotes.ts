// Release notes as the update dialog shows them: the parts and items of
// the release text in the page's language. The result is plain data that
// the dialog renders as text (bold and code spans included), never as
// markup.

export interface NoteSpan {
  kind: 'text' | 'bold' | 'code'
  text: string
}

export interface NotePart {
  title: string
  items: NoteSpan[][]
}

export interface ReleaseNotes {
  intro: string[]
  parts: NotePart[]
}

// A line counts as Chinese when it holds a CJK ideograph.
export function isChinese(text: string): boolean {
  return /[\u3400-\u9fff]/u.test(text)
}

// "中文 / English": the piece of the wanted language when the text splits
// into exactly one Chinese and one other piece; else the text itself.
function pick(text: string, sep: string, chinese: boolean): string {
  const pieces = text.split(sep)
  if (pieces.length !== 2) return text
  const [a, b] = pieces as [string, string]
  if (isChinese(a) === isChinese(b)) return text
  return (isChinese(a) === chinese ? a : b).trim()
}

// Text with **bold** and `code` spans.
export function spans(text: string): NoteSpan[] {
  const out: NoteSpan[] = []
  let at = 0
  for (const m of text.matchAll(/\*\*(.+?)\*\*|`([^`]+)`/gu)) {
    if (m.index > at) out.push({ kind: 'text', text: text.slice(at, m.index) })
    if (m[1] !== undefined) out.push({ kind: 'bold', text: m[1] })
    else out.push({ kind: 'code', text: m[2]! })
    at = m.index + m[0].length
  }
  if (at < text.length) out.push({ kind: 'text', text: text.slice(at) })
  return out
}

const stopHeading = /^(install|安装|checksum|校验)/iu
const itemStart = /^[-•] /u

// The notes for a page language ("en" reads English, any other Chinese).
export function parseNotes(text: string | undefined, language: string): ReleaseNotes {
  const chinese = language !== 'en'
  const intro: string[] = []
  const parts: Array<{ title: string; items: string[][] }> = []
  let item: string[] | null = null

  const part = () => {
    if (parts.length === 0) parts.push({ title: '', items: [] })
    return parts[parts.length - 1]!
  }

  for (const line of (text ?? '').split(/\r?\n/u)) {
    const trimmed = line.trim()
    if (!trimmed) continue
    const heading = /^(#+)\s*(.*)$/u.exec(line)
    if (heading) {
      const title = heading[2]!.trim()
      if (stopHeading.test(title)) break
      item = null
      if (heading[1]!.length >= 3) parts.push({ title: pick(title, ' / ', chinese), items: [] })
      continue
    }
    const indented = /^\s/u.test(line)
    if (indented && item) {
      item.push(trimmed.replace(itemStart, ''))
      continue
    }
    if (itemStart.test(line)) {
      item = [line.slice(2).trim()]
      part().items.push(item)
      continue
    }
    item = null
    if (parts.length === 0 && isChinese(trimmed) === chinese) intro.push(trimmed.replaceAll('**', ''))
  }

  const shown = parts
    .filter((p) => p.items.length > 0)
    .map((p) => ({
      title: p.title,
      items: p.items.map((lines) => {
        const one = lines.length > 1 ? (lines.find((l) => isChinese(l) === chinese) ?? lines[0]!) : pick(lines[0]!, ' · ', chinese)
        return spans(one)
      }),
    }))
  return { intro, parts: shown }
}
