// The page's start-up, run once when the root mounts: load the state, the
// node list and the log snapshot, subscribe to the program's events, then
// tell the program the page has rendered so the window shows.
import { nextTick, reactive } from 'vue'
import { callApp, errorText, onEvent } from './bridge'
import { eventHandlers, refreshSelected, reloadProfiles } from './events'
import { applySnapshot } from './logFeed'
import { pageState } from './pageState'
import type { LogBatch, SpeedResult, StateInfo } from './types'
import { readSeen, receiveUpdated, receiveUpdateState } from './updateFlow'

export const startup = reactive({
  loaded: false,
  // The message shown alone in place of the views when start-up failed.
  error: '',
})

function subscribe(...names: string[]): void {
  for (const name of names) {
    const handler = eventHandlers[name]
    if (!handler) throw new Error(`no handler for event ${name}`)
    onEvent(name, handler)
  }
}

// Not awaited: the page works without the answer.
function background(name: string, use: (result: unknown) => void): void {
  callApp(name).then(use, (e) => console.warn(`${name}: ${errorText(e)}`))
}

// One animation frame, or a short timer where none comes: a hidden window
// gets no frames, and it must still report that the page rendered.
function frame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100)
    if (typeof requestAnimationFrame === 'function' && document.visibilityState !== 'hidden') {
      requestAnimationFrame(() => {
        clearTimeout(timer)
        resolve()
      })
    }
  })
}

async function load(): Promise<void> {
  subscribe('logs')

  pageState.app = await callApp<StateInfo>('GetState')
  await refreshSelected()
  await reloadProfiles()

  subscribe('exit')
  if (pageState.app?.running) {
    try {
      pageState.exit = await callApp('GetExitInfo')
    } catch (e) {
      console.warn(`GetExitInfo: ${errorText(e)}`)
    }
  }

  applySnapshot(await callApp<LogBatch>('GetLogs'))

  subscribe('state', 'profiles', 'navigate', 'window-visible', 'update', 'traffic')
  subscribe('latency-begin', 'latency-start', 'latency')
  try {
    const speeds = await callApp<SpeedResult[] | null>('GetSpeeds')
    for (const r of speeds ?? []) pageState.speedProgress.results.set(r.id, r)
  } catch (e) {
    console.warn(`GetSpeeds: ${errorText(e)}`)
  }
  subscribe('speed-begin', 'results-cleared', 'speed-start', 'speed-tick', 'speed', 'speed-done', 'latency-done')

  pageState.updateSeen = readSeen()
  subscribe('update-state')
  background('GetUpdateState', receiveUpdateState)
  background('TakeUpdated', receiveUpdated)

  background('UnlockServices', (list) => {
    pageState.unlockServices = Array.isArray(list) ? list : []
  })
  subscribe('unlock-begin', 'unlock-start', 'unlock', 'unlock-done')

  subscribe('error', 'notice', 'node-dns-failed')
  startup.loaded = true
}

// Back to a page that has just opened (for tests).
export function resetStartup(): void {
  startup.loaded = false
  startup.error = ''
}

export async function startPage(): Promise<void> {
  try {
    await load()
  } catch (e) {
    startup.error = errorText(e)
  }
  await nextTick()
  await frame()
  await frame()
  try {
    await callApp('UIReady')
  } catch {
    // The window opens by itself after a while; nothing to tell the user.
  }
}
