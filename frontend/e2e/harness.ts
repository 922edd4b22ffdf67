// Opens the built page in Debian's chromium with its bridge joined to
// corvane-headless: the page's messages become the host's input lines and
// the host's output lines are delivered to the page, as the desktop hosts
// do. The page is served from frontend/dist under the hosts' content
// security policy.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize } from 'node:path'
import { createInterface } from 'node:readline'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect } from 'vitest'

function required(name: string): string {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set (CTest sets it; see frontend/CMakeLists.txt)`)
  return v
}

export const env = {
  headless: () => required('CORVANE_HEADLESS'),
  standinCore: () => required('CORVANE_STANDIN_CORE'),
  runtime: () => required('CORVANE_PAGE_RUNTIME'),
  chromium: () => process.env.CORVANE_CHROMIUM || '/usr/bin/chromium',
  output: () => process.env.CORVANE_E2E_OUTPUT || new URL('../e2e-output', import.meta.url).pathname,
}

const distDir = new URL('../dist', import.meta.url).pathname
const origin = 'http://corvane.page'

// The hosts' policy: the page's own files only, no inline scripts.
const contentSecurityPolicy =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; " +
  "form-action 'none'"

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

export interface Run {
  page: Page
  // Every line the host wrote, in order.
  hostLines: string[]
  // Page errors and console errors.
  pageErrors: string[]
  close(): Promise<number | null>
}

let browser: Browser | null = null

// The program opens its store on a task of its own and answers GetState
// with the default settings until then, sending no state event when the
// store is open. Waiting for the store here keeps the page's first
// GetState from seeing those defaults. The default group exists in every
// open store.
async function storeOpened(callHost: (name: string) => Promise<unknown>): Promise<void> {
  for (let tries = 0; tries < 600; tries++) {
    const state = (await callHost('GetState')) as { groups?: unknown[] | null } | undefined
    if (state?.groups?.length) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error('the program did not open its store')
}

export async function launchBrowser(): Promise<void> {
  browser = await chromium.launch({
    executablePath: env.chromium(),
    // Tests run as root; the closed network refuses chromium's own traffic.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// A fresh browser context of its own (pages without the program behind them).
export async function newContext(viewport: { width: number; height: number }): Promise<BrowserContext> {
  if (!browser) throw new Error('launchBrowser first')
  return browser.newContext({ viewport, deviceScaleFactor: 1 })
}

export async function closeBrowser(): Promise<void> {
  await browser?.close()
  browser = null
}

function startHost(baseDir: string, args: readonly string[]): ChildProcessWithoutNullStreams {
  const child = spawn(env.headless(), [`--base-dir=${baseDir}`, ...args], { stdio: ['pipe', 'pipe', 'pipe'] })
  child.stderr.on('data', (d: Buffer) => process.stderr.write(`[corvane-headless] ${d.toString()}`))
  return child
}

// Without a bridge the page opens as it would outside the program's window.
// args go to the host after its folder (--release-api=...).
export async function openPage(baseDir: string, opts: { bridge?: boolean; args?: string[] } = {}): Promise<Run> {
  if (!browser) throw new Error('launchBrowser first')
  const host = startHost(baseDir, opts.args ?? [])
  const exited = new Promise<number | null>((resolve) => host.on('exit', (code) => resolve(code)))
  // The program's window: 1080 x 680, the title bar drawn by the page.
  const context = await browser.newContext({ viewport: { width: 1080, height: 680 }, deviceScaleFactor: 1 })
  const page = await context.newPage()
  const run: Run = {
    page,
    hostLines: [],
    pageErrors: [],
    close: async () => {
      await context.close()
      host.stdin.end()
      return exited
    },
  }
  page.on('pageerror', (e) => run.pageErrors.push(e.message))
  page.on('console', (m) => {
    if (m.type() === 'error') run.pageErrors.push(m.text())
  })

  // Page -> host.
  await page.exposeBinding('__corvaneTestPost', (_source, text: string) => {
    host.stdin.write(text + '\n')
  })

  // The harness's own calls carry negative ids; their replies stay here.
  const own = new Map<number, (result: unknown) => void>()
  let ownId = 0
  const callHost = (name: string) =>
    new Promise<unknown>((resolve) => {
      own.set(--ownId, resolve)
      host.stdin.write(JSON.stringify({ id: ownId, call: name }) + '\n')
    })

  // Host -> page, one line after the other.
  let delivery = Promise.resolve()
  createInterface({ input: host.stdout }).on('line', (line) => {
    run.hostLines.push(line)
    const m = JSON.parse(line) as { id?: number; result?: unknown }
    if (m.id !== undefined && m.id < 0) {
      own.get(m.id)?.(m.result)
      own.delete(m.id)
      return
    }
    delivery = delivery.then(() =>
      page.evaluate((msg) => (window as unknown as { __corvaneReceive(m: string): void }).__corvaneReceive(msg), line),
    ).catch(() => {})
  })

  // The runtime finds its transport when it starts: define it first, in the
  // same script.
  if (opts.bridge !== false) {
    const runtime = readFileSync(env.runtime(), 'utf8')
    await page.addInitScript({
      content: `window.__corvanePost = (t) => window.__corvaneTestPost(t);\n${runtime}`,
    })
  }

  await context.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname
    const rel = path === '/' ? 'index.html' : normalize(decodeURIComponent(path)).replace(/^\/+/, '')
    const file = join(distDir, rel)
    if (rel.startsWith('..') || !existsSync(file)) {
      await route.fulfill({ status: 404, body: 'not found' })
      return
    }
    await route.fulfill({
      status: 200,
      headers: {
        'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': contentSecurityPolicy,
      },
      body: readFileSync(file),
    })
  })
  await storeOpened(callHost)
  await page.goto(`${origin}/`)
  openRun = run
  return run
}

export function screenshotPath(name: string): string {
  mkdirSync(env.output(), { recursive: true })
  return join(env.output(), `${name}.png`)
}

// Every event line the host wrote with this name.
export function events(run: Run, name: string): unknown[] {
  return run.hostLines
    .map((l) => JSON.parse(l) as { event?: string; data?: unknown })
    .filter((m) => m.event === name)
    .map((m) => m.data)
}

const programFolders: string[] = []

// A folder laid out as beside the program: core/sing-box, and
// config/settings.json when settings are given. removeProgramFolders
// deletes every one made.
export function programFolder(settings?: Record<string, unknown>): string {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-e2e-'))
  programFolders.push(dir)
  mkdirSync(join(dir, 'core'))
  symlinkSync(env.standinCore(), join(dir, 'core', 'sing-box'))
  if (settings) {
    mkdirSync(join(dir, 'config'))
    writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify(settings))
  }
  return dir
}

export function removeProgramFolders(): void {
  for (const dir of programFolders.splice(0)) rmSync(dir, { recursive: true, force: true })
}

// Lets the page's enter animations end before a screenshot (a toast's
// life bar runs for seconds and is not waited for).
export async function settled(page: Page): Promise<void> {
  await page.evaluate(async () => {
    const entering = document.getAnimations().filter((a) => {
      const target = a.effect instanceof KeyframeEffect ? a.effect.target : null
      return a.effect?.getTiming().iterations !== Infinity && !target?.classList.contains('toast-life')
    })
    await Promise.all(entering.map((a) => a.finished.catch(() => undefined)))
  })
}

// The run openPage opened last, until it is finished.
let openRun: Run | null = null

// Closes a run: the page showed no error and the host ended cleanly.
export async function finishRun(run: Run): Promise<void> {
  if (openRun === run) openRun = null
  expect(run.pageErrors).toEqual([])
  expect(await run.close()).toBe(0)
}

// Keeps the text of every toast the page shows from now on: toasts leave
// by themselves, so a test reads what was shown rather than what is left.
export async function recordToasts(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = []
    ;(window as unknown as { __toasts: string[] }).__toasts = seen
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof HTMLElement && n.classList.contains('toast')) seen.push(n.querySelector('.toast-text')?.textContent ?? '')
        }
      }
    }).observe(document.querySelector('.toasts')!, { childList: true })
  })
}

// The texts of the toasts shown since recordToasts.
export function toastsShown(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts)
}

// Finishes the run still open, if any: a test that fails half-way leaves one.
export async function finishOpenRun(): Promise<void> {
  if (openRun) await finishRun(openRun)
}

// The hooks every file with the program behind it shares: one browser for
// the file, each test's open run finished after it (after `each`), and the
// program folders removed at the end (before `after`).
export function pageSuite(
  timeout: number,
  hooks: { before?: () => Promise<void> | void; each?: () => void; after?: () => Promise<void> | void } = {},
): void {
  beforeAll(async () => {
    await hooks.before?.()
    await launchBrowser()
  }, timeout)
  afterEach(async () => {
    hooks.each?.()
    await finishOpenRun()
  })
  afterAll(async () => {
    await closeBrowser()
    removeProgramFolders()
    await hooks.after?.()
  })
}
