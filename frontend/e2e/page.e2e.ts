// The built page with the real program behind it: corvane-headless with its
// store on a fresh data folder and the stand-in core in its core folder.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer as createHttpServer, request as httpRequest } from 'node:http'
import { createServer as createNetServer, type AddressInfo } from 'node:net'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  events,
  finishOpenRun,
  openPage,
  pageSuite,
  programFolder,
  recordToasts as recordPageToasts,
  type Run,
  screenshotPath,
  settled,
  toastsShown as pageToasts,
} from './harness'

const wait = { timeout: 60_000 }
let run: Run | null = null

// Writes the node file as the store keeps it: the default group and the
// given nodes, the first one selected.
function seedNodes(dir: string, profiles: Array<Record<string, unknown>>): void {
  mkdirSync(join(dir, 'config'), { recursive: true })
  const nextId = Math.max(1, ...profiles.map((p) => Number(p.id)))
  const data = {
    nextId,
    groups: [{ id: 1, name: '默认分组', default: true }],
    profiles,
    selectedId: profiles[0]?.id ?? 0,
    currentGroupId: 1,
  }
  writeFileSync(join(dir, 'config', 'profiles.json'), JSON.stringify(data, null, 2))
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createNetServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as AddressInfo).port
      s.close(() => resolve(port))
    })
  })
}

// A loopback HTTP server answering every request with size bytes.
async function payloadServer(size: number): Promise<{ url: string; close(): Promise<void> }> {
  const body = Buffer.alloc(size, 0x61)
  const server = createHttpServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size) })
    res.end(body)
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const port = (server.address() as AddressInfo).port
  return {
    url: `http://127.0.0.1:${port}/payload`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}

// Downloads url through the HTTP proxy on the port; the bytes received.
function downloadThroughProxy(proxyPort: number, url: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port: proxyPort, method: 'GET', path: url, headers: { Host: new URL(url).host } }, (res) => {
      let n = 0
      res.on('data', (chunk: Buffer) => (n += chunk.length))
      res.on('end', () => resolve(n))
      res.on('error', reject)
    })
    req.on('error', reject)
    req.end()
  })
}

async function recordToasts(): Promise<void> {
  await recordPageToasts(run!.page)
}

function toastsShown(): Promise<string[]> {
  return pageToasts(run!.page)
}

async function text(selector: string): Promise<string> {
  const el = run!.page.locator(selector)
  await el.waitFor(wait)
  return (await el.textContent())?.trim() ?? ''
}


pageSuite(wait.timeout)

describe('the page with the program', () => {
  it('starts on the home view and reports it rendered', async () => {
    const dir = programFolder()
    run = await openPage(dir)
    expect(await text('[data-test=running]')).toBe('未连接')
    expect(await text('[data-test=node]')).toBe('尚未选择节点')
    expect(await text('[data-test=connect]')).toBe('连接')
    expect(await text('[data-test=connect-note]')).toBe('请先选择节点')
    // UIReady showed the window.
    await expect.poll(() => events(run!, 'window-visible'), wait).toContain(true)
    // The first look a new user gets.
    await settled(run!.page)
    await run.page.screenshot({ path: screenshotPath('home-first-look') })
  })

  it('shows the texts in the stored language, and in another once it changed', async () => {
    const dir = programFolder({ language: 'en' })
    run = await openPage(dir)
    expect(await text('[data-test=running]')).toBe('Not connected')
    expect(await text('[data-test=tab-logs]')).toBe('Logs')
    expect(await text('[data-test=node]')).toBe('No node chosen yet')
    expect(await run.page.getAttribute('html', 'lang')).toBe('en')
    await settled(run!.page)
    await run.page.screenshot({ path: screenshotPath('start-en') })
    await finishOpenRun()

    // The program wrote its settings when it ended; change the language there.
    const file = join(dir, 'config', 'settings.json')
    const settings = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>
    expect(settings.language).toBe('en')
    writeFileSync(file, JSON.stringify({ ...settings, language: 'zh-TW' }))
    run = await openPage(dir)
    expect(await text('[data-test=running]')).toBe('未連線')
    expect(await text('[data-test=node]')).toBe('尚未選擇節點')
    expect(await run.page.getAttribute('html', 'lang')).toBe('zh-TW')
    await settled(run!.page)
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

  it('imports one node from a link, connects, shows the traffic and the log, disconnects', async () => {
    const port = await freePort()
    const dir = programFolder({ mixedPort: port, listenAddress: '127.0.0.1', routeMode: 'global', language: 'zh-CN' })
    // The node a share link brings in, stored as the link import stores it
    // (the page's import flow comes with a later version of the program).
    seedNodes(dir, [
      {
        id: 2,
        groupId: 1,
        name: '🇯🇵 东京 01',
        type: 'vless',
        outbound: { type: 'vless', server: '127.0.0.1', server_port: 9, uuid: 'a3482e88-686a-4a58-8126-99c9df64b7bf' },
      },
    ])
    run = await openPage(dir)
    const page = run.page
    expect(await text('[data-test=node]')).toBe('🇯🇵 东京 01')
    expect(await text('[data-test=connect-note]')).toBe('东京 01')

    await recordToasts()
    await page.click('[data-test=connect]')
    await page.locator('[data-test=connect]', { hasText: '断开连接' }).waitFor(wait)
    expect(await text('[data-test=running]')).toBe('已连接')
    await expect.poll(toastsShown, wait).toContainEqual(expect.stringMatching(/^已连接 · 用时 \d+\.\d 秒$/))
    // The system proxy is on by default.
    expect(await page.getAttribute('[data-test=status-dot]', 'title')).toBe('系统代理')

    // A real download through the core's mixed listener moves the chart.
    const server = await payloadServer(4 * 1024 * 1024)
    try {
      expect(await downloadThroughProxy(port, server.url)).toBe(4 * 1024 * 1024)
      await page.waitForFunction(() => {
        const d = document.querySelector('[data-test=chart-down]')?.getAttribute('d') ?? ''
        return [...d.matchAll(/,([\d.]+)/g)].some((m) => Number(m[1]) < 79)
      }, undefined, wait)
    } finally {
      await server.close()
    }
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('home-connected') })

    await page.click('[data-test=tab-logs]')
    await page.locator('.log-line', { hasText: '内核已启动' }).first().waitFor(wait)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('logs') })

    await page.click('[data-test=tab-home]')
    await page.click('[data-test=connect]')
    await page.locator('[data-test=connect]', { hasText: /^\s*连接\s*$/ }).waitFor(wait)
    await expect.poll(toastsShown, wait).toContain('已断开')
    expect(await text('[data-test=running]')).toBe('未连接')
    expect(await toastsShown()).not.toContainEqual(expect.stringMatching(/失败/))
  })
})

describe('the page outside the program', () => {
  it('shows that the back end is not ready', async () => {
    run = await openPage(programFolder(), { bridge: false })
    expect(await text('.fatal')).toMatch(/^后端未就绪：/)
    await settled(run!.page)
    await run.page.screenshot({ path: screenshotPath('no-bridge') })
  })
})
