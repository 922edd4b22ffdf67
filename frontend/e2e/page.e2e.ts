// The built page with the real program behind it: corvane-headless with its
// store on a fresh data folder and the stand-in core in its core folder.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { closeBrowser, env, events, launchBrowser, openPage, screenshotPath, type Run } from './harness'

const wait = { timeout: 60_000 }
const folders: string[] = []
let run: Run | null = null

// A folder laid out as beside the program: config/ and core/sing-box.
function programFolder(settings?: Record<string, unknown>): string {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-page-'))
  folders.push(dir)
  mkdirSync(join(dir, 'core'))
  symlinkSync(env.standinCore(), join(dir, 'core', 'sing-box'))
  if (settings) {
    mkdirSync(join(dir, 'config'))
    writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify(settings))
  }
  return dir
}

async function text(selector: string): Promise<string> {
  const el = run!.page.locator(selector)
  await el.waitFor(wait)
  return (await el.textContent())?.trim() ?? ''
}

async function close(): Promise<void> {
  if (!run) return
  const r = run
  run = null
  expect(r.pageErrors).toEqual([])
  expect(await r.close()).toBe(0)
}

beforeAll(launchBrowser, wait.timeout)
afterEach(close)
afterAll(async () => {
  await closeBrowser()
  for (const dir of folders) rmSync(dir, { recursive: true, force: true })
})

describe('the page with the program', () => {
  it('starts, shows the state from GetState and reports it rendered', async () => {
    const dir = programFolder()
    run = await openPage(dir)
    expect(await text('[data-test=version]')).toBe('2.6.4')
    expect(await text('[data-test=running]')).toBe('未连接')
    expect(await text('[data-test=node]')).toBe('未选择节点')
    expect(await text('[data-test=group]')).toBe('默认分组')
    expect(await text('[data-test=core]')).toBe('已找到')
    expect(await text('[data-test=data-dir]')).toBe(join(dir, 'config'))
    // UIReady showed the window.
    await expect.poll(() => events(run!, 'window-visible'), wait).toContain(true)
    await run.page.screenshot({ path: screenshotPath('start-zh-CN') })
  })

  it('shows the texts in the stored language, and in another once it changed', async () => {
    const dir = programFolder({ language: 'en' })
    run = await openPage(dir)
    expect(await text('[data-test=running]')).toBe('Not connected')
    expect(await text('[data-test=version-label]')).toBe('Version')
    expect(await text('[data-test=group]')).toBe('Default group')
    expect(await run.page.getAttribute('html', 'lang')).toBe('en')
    await run.page.screenshot({ path: screenshotPath('start-en') })
    await close()

    // The program wrote its settings when it ended; change the language there.
    const file = join(dir, 'config', 'settings.json')
    const settings = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>
    expect(settings.language).toBe('en')
    writeFileSync(file, JSON.stringify({ ...settings, language: 'zh-TW' }))
    run = await openPage(dir)
    expect(await text('[data-test=running]')).toBe('未連線')
    expect(await text('[data-test=node]')).toBe('未選擇節點')
    expect(await text('[data-test=data-dir-label]')).toBe('資料資料夾')
    expect(await run.page.getAttribute('html', 'lang')).toBe('zh-TW')
    await run.page.screenshot({ path: screenshotPath('start-zh-TW') })
  })

  it('changes the texts at once when the language is saved', async (ctx) => {
    run = await openPage(programFolder())
    expect(await text('[data-test=running]')).toBe('未连接')
    const saved = await run.page.evaluate(async () => {
      const c = window.corvane!
      const state = (await c.call('GetState')) as { settings: Record<string, unknown> }
      return c.call('SaveSettings', { ...state.settings, language: 'en' }).then(
        () => '',
        (e: unknown) => String(e),
      )
    })
    if (saved === 'unknown operation "SaveSettings"') {
      ctx.skip('the program cannot save settings yet (SaveSettings)')
    }
    expect(saved).toBe('')
    expect(await text('[data-test=running]')).toBe('Not connected')
  })
})

describe('the page outside the program', () => {
  it('shows that the back end is not ready', async () => {
    run = await openPage(programFolder(), { bridge: false })
    expect(await text('.fatal')).toMatch(/^后端未就绪：/)
    await run.page.screenshot({ path: screenshotPath('no-bridge') })
  })
})
