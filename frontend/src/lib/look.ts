// The page's light or dark look and its accent colours, from the settings
// (the unsaved preview of the settings view wins per key) and, for the
// theme "auto", the system's preference, followed live.
import { watchEffect, ref } from 'vue'
import { pageState } from './pageState'
import { setWindowTheme } from './shell'

export const defaultAccent2 = '#60A5FA'

function setting(key: string): unknown {
  const look = pageState.look
  if (look && key in look) return look[key]
  return pageState.app?.settings?.[key]
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function startLook(): () => void {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null
  const systemDark = ref(query?.matches ?? false)
  const follow = (e: MediaQueryListEvent) => (systemDark.value = e.matches)
  query?.addEventListener?.('change', follow)

  let lastTheme = ''
  const stop = watchEffect(() => {
    const root = document.documentElement
    const theme = text(setting('theme'))
    const dark = theme === 'dark' || (theme !== 'light' && systemDark.value)
    root.classList.toggle('dark', dark)
    const wanted = dark ? 'dark' : 'light'
    if (wanted !== lastTheme) {
      lastTheme = wanted
      void setWindowTheme(wanted)
    }

    const accent = text(setting('accentColor'))
    if (accent) root.style.setProperty('--accent', accent)
    else root.style.removeProperty('--accent')
    const accent2 = text(setting('accentColor2'))
    const duo = text(setting('themeStyle')) === 'duo' && accent2 !== ''
    root.classList.toggle('duo', duo)
    if (duo) root.style.setProperty('--accent-2', accent2)
    else root.style.removeProperty('--accent-2')
  })

  return () => {
    stop()
    query?.removeEventListener?.('change', follow)
  }
}
