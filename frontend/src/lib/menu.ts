// A row of a menu (the button menu and the context menu).
export interface MenuItem {
  label?: string
  icon?: string
  hint?: string
  // A heading row, not an action.
  title?: boolean
  // A separator line before this row (a row without label is the line alone).
  separator?: boolean
  checked?: boolean
  danger?: boolean
  disabled?: boolean
  // Choosing it leaves the menu open.
  keepOpen?: boolean
  children?: MenuItem[]
  run?: () => void
}
