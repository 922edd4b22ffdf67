// The search of a multiple choice: how well a choice matches a query.
export interface PickChoice {
  value: string
  label: string
  // Further words the search finds the choice by.
  keywords?: string[]
  // The initials of the label's pinyin, for queries of letters only.
  initials?: string
}

// 0 for an exact value, a label prefix or (letters only) an initials
// prefix; 1 for a substring of label or value; 2 for a keyword starting
// with the query; 3 for a query of more than 3 letters inside a keyword;
// null when it does not match.
export function matchRank(c: PickChoice, query: string): number | null {
  const q = query.trim().toLowerCase()
  if (!q) return 0
  const label = c.label.toLowerCase()
  const value = c.value.toLowerCase()
  if (value === q || label.startsWith(q)) return 0
  if (/^[a-z]+$/.test(q) && c.initials && c.initials.toLowerCase().startsWith(q)) return 0
  if (label.includes(q) || value.includes(q)) return 1
  const words = (c.keywords ?? []).map((k) => k.toLowerCase())
  if (words.some((k) => k.startsWith(q))) return 2
  if (q.length > 3 && words.some((k) => k.includes(q))) return 3
  return null
}

// The choices that match, best first; ties keep list order.
export function rankChoices<T extends PickChoice>(choices: readonly T[], query: string): T[] {
  return choices
    .map((c, i) => ({ c, i, r: matchRank(c, query) }))
    .filter((x) => x.r !== null)
    .sort((a, b) => a.r! - b.r! || a.i - b.i)
    .map((x) => x.c)
}

// The closed box's text: the first two labels, and with more the count.
export function pickSummary(labels: readonly string[], placeholder: string, more: (first: string, n: number) => string): string {
  if (labels.length === 0) return placeholder
  const first = labels.slice(0, 2).join('、')
  return labels.length > 2 ? more(first, labels.length) : first
}
