// The page's look from the settings (the unsaved preview of the settings
// view wins per key) and, for the theme "auto", the system's preference,
// followed live: light or dark, the accent colours, the surface levels,
// the background picture and Mica.
import { ref, watch, watchEffect } from 'vue'
import { pageState } from './pageState'
import { clampLevel, standardDark, standardLight, surfaceValues, surfaceVars } from './palette'
import { setWindowTheme } from './shell'

export const defaultAccent2 = '#60A5FA'
export const defaultOpacity = 78

function setting(key: string): unknown {
  const look = pageState.look
  if (look && key in look) return look[key]
  return pageState.app?.settings?.[key]
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

// Where the page loads a background picture from.
export function backgroundURL(name: string): string {
  return `/tvk-background/${encodeURIComponent(name)}`
}

// The card opacity in percent: 0 or missing means 78; 30 to 100.
export function glassPercent(v: unknown): number {
  const n = typeof v === 'number' && v > 0 ? v : defaultOpacity
  return Math.max(30, Math.min(100, n))
}

export function blurPx(v: unknown): string {
  if (v === 'none') return '0px'
  if (v === 'strong') return '24px'
  return '8px'
}

export function startLook(): () => void {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null
  const systemDark = ref(query?.matches ?? false)
  const follow = (e: MediaQueryListEvent) => (systemDark.value = e.matches)
  query?.addEventListener?.('change', follow)

  // The picture shown: set only once it has loaded and is still the
  // chosen one.
  const shownBackground = ref('')
  let wanted = ''
  const stopBackground = watch(
    () => text(setting('background')),
    (name) => {
      wanted = name
      if (!name) {
        shownBackground.value = ''
        return
      }
      const img = new Image()
      img.onload = () => {
        if (wanted === name) shownBackground.value = name
      }
      img.onerror = () => {
        if (wanted === name) shownBackground.value = ''
      }
      img.src = backgroundURL(name)
    },
    { immediate: true },
  )

  let lastTheme = ''
  const stop = watchEffect(() => {
    const root = document.documentElement
    const theme = text(setting('theme'))
    const dark = theme === 'dark' || (theme !== 'light' && systemDark.value)
    root.classList.toggle('dark', dark)
    const wantedTheme = dark ? 'dark' : 'light'
    if (wantedTheme !== lastTheme) {
      lastTheme = wantedTheme
      void setWindowTheme(wantedTheme)
    }

    const accent = text(setting('accentColor'))
    if (accent) root.style.setProperty('--accent', accent)
    else root.style.removeProperty('--accent')
    const accent2 = text(setting('accentColor2'))
    const duo = text(setting('themeStyle')) === 'duo' && accent2 !== ''
    root.classList.toggle('duo', duo)
    if (duo) root.style.setProperty('--accent-2', accent2)
    else root.style.removeProperty('--accent-2')

    const level = dark ? clampLevel(setting('darkLevel'), standardDark) : clampLevel(setting('lightLevel'), standardLight)
    const surfaces = surfaceValues(dark, level, accent || '#f472b6')
    for (const v of surfaceVars) {
      if (surfaces) root.style.setProperty(v, surfaces[v]!)
      else root.style.removeProperty(v)
    }

    const bg = shownBackground.value
    root.classList.toggle('has-bg', bg !== '')
    if (bg) {
      root.style.setProperty('--bg-image', `url("${backgroundURL(bg)}")`)
      root.style.setProperty('--glass', `${glassPercent(setting('backgroundOpacity'))}%`)
      root.style.setProperty('--bg-blur', blurPx(setting('backgroundBlur')))
    } else {
      for (const v of ['--bg-image', '--glass', '--bg-blur']) root.style.removeProperty(v)
    }
    root.classList.toggle('mica', bg === '' && setting('mica') === true && pageState.app?.micaSupported === true)
  })

  return () => {
    stop()
    stopBackground()
    query?.removeEventListener?.('change', follow)
  }
}
