// The update offer with the program behind it: a release check against a
// loopback release server opens the offer with its notes, the download
// shows its progress while the server holds back the rest of the package,
// and a verified package asks for the restart.
import { createHash } from 'node:crypto'
import { existsSync } from 'node:fs'
import { createServer, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { openPage, pageSuite, programFolder, type Run, screenshotPath, settled } from './harness'

const wait = { timeout: 60_000 }
let run: Run | null = null

const pkgName = 'Corvane-v2.7.0-windows-amd64.zip'
const pkg = Buffer.alloc(512 * 1024, 0x5a)
const firstPart = 96 * 1024
const notes = [
  '# Corvane 2.7.0',
  '这一版把更新搬到了后台。',
  'Updates move to the background.',
  '### 新功能 / Features',
  '- 更新在后台下载，**可以随时取消**',
  '  Updates download in the background and **can be cancelled**',
  '- 说明里的 <img src=x onerror="document.title=\'pwned\'"> 只是文字',
  '### 修复 / Fixes',
  '- 托盘菜单的 `重启` 会连回原来的节点 · The tray’s `restart` reconnects the same node',
  '## Checksums',
  '- 不会显示',
].join('\n')

let server: Server
let origin = ''
// The rest of the package goes out when this is called.
let sendRest: () => void = () => {}
let restSent = Promise.resolve()

function json(res: ServerResponse, value: unknown): void {
  res.writeHead(200, { 'Content-Type': 'application/json' })
  res.end(JSON.stringify(value))
}

async function startServer(): Promise<void> {
  server = createServer((req, res) => {
    switch (req.url) {
      case '/repos/Halvick/Corvane/releases/latest':
        return json(res, {
          tag_name: 'v2.7.0',
          html_url: `${origin}/release`,
          body: notes,
          assets: [
            { name: pkgName, browser_download_url: `${origin}/pkg`, size: pkg.length },
            { name: `${pkgName}.sha256`, browser_download_url: `${origin}/sum`, size: 90 },
          ],
        })
      case '/repos/SagerNet/sing-box/releases/latest':
        return json(res, { tag_name: 'v0.0.1', html_url: `${origin}/core`, body: '', assets: [] })
      case '/pkg':
        res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': pkg.length })
        res.write(pkg.subarray(0, firstPart))
        void restSent.then(() => res.end(pkg.subarray(firstPart)))
        return
      case '/sum':
        res.writeHead(200, { 'Content-Type': 'text/plain' })
        res.end(`${createHash('sha256').update(pkg).digest('hex')}  ${pkgName}\n`)
        return
      default:
        res.writeHead(404)
        res.end()
    }
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
}

pageSuite(wait.timeout, {
  before: startServer,
  each: () => sendRest(),
  after: async () => {
    server.closeAllConnections()
    await new Promise((resolve) => server.close(resolve))
  },
})

describe('the update offer', () => {
  it('offers a new release from the check, shows the download and asks for the restart', async () => {
    restSent = new Promise((resolve) => (sendRest = resolve))
    // No check in the background: the about section's check is the one.
    const dir = programFolder({ updateMode: 'off' })
    run = await openPage(dir, { args: [`--release-api=${origin}`] })
    const page = run.page
    await page.click('[data-test=tab-settings]')
    await page.click('[data-test=section-about]')
    const appStatus = page.locator('[data-test=app-status]')
    await expect.poll(() => appStatus.textContent(), wait).toContain('尚未检查')
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-about') })

    await page.click('[data-test=check-update]')
    const dialog = page.locator('[data-test=update-dialog]')
    const title = dialog.locator('.dialog-head h2')
    await expect.poll(() => title.textContent(), wait).toBe('发现新版本 Corvane 2.7.0')
    const shown = dialog.locator('[data-test=release-notes]')
    expect(await shown.locator('h4').allTextContents()).toEqual(['新功能', '修复'])
    expect(await shown.locator('li').allTextContents()).toEqual([
      '更新在后台下载，可以随时取消',
      '说明里的 <img src=x onerror="document.title=\'pwned\'"> 只是文字',
      '托盘菜单的 重启 会连回原来的节点',
    ])
    // The notes are text: no element came from them.
    expect(await shown.locator('img').count()).toBe(0)
    expect(await shown.locator('b').allTextContents()).toEqual(['可以随时取消'])
    expect(await page.evaluate(() => localStorage.getItem('tvk-update-seen'))).toBe('["2.7.0"]')
    expect(await appStatus.textContent()).toContain('发现新版本 2.7.0')
    await settled(page)
    await page.screenshot({ path: screenshotPath('update-offer') })

    // Not connected: the dialog asks before going straight to the server.
    await page.click('[data-test=update-download]')
    await expect.poll(() => title.textContent(), wait).toBe('未连接代理')
    await settled(page)
    await page.screenshot({ path: screenshotPath('update-unconnected') })
    await page.click('[data-test=update-direct]')
    await expect.poll(() => title.textContent(), wait).toBe('正在下载 Corvane 2.7.0')
    const bar = dialog.locator('[role=progressbar]')
    await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow')), wait).toBeGreaterThan(0)
    expect(Number(await bar.getAttribute('aria-valuenow'))).toBeLessThan(100)
    expect(await dialog.locator('[data-test=update-done]').textContent()).toContain('/ 512 KB')
    expect(await page.locator('[data-test=update-pill]').textContent()).toMatch(/^\s*\d+%\s*$/)
    await settled(page)
    await page.screenshot({ path: screenshotPath('update-downloading') })

    sendRest()
    await expect.poll(() => title.textContent(), wait).toBe('Corvane 2.7.0 已下载好')
    expect(existsSync(join(dir, 'update', pkgName))).toBe(true)
    await settled(page)
    await page.screenshot({ path: screenshotPath('update-ready') })

    await dialog.locator('.dialog-foot .btn', { hasText: '稍后' }).click()
    const pill = page.locator('[data-test=update-pill]')
    await expect.poll(() => pill.textContent(), wait).toContain('重启更新')
    await page.setViewportSize({ width: 920, height: 600 })
    await settled(page)
    await page.screenshot({ path: screenshotPath('update-pill-narrow') })
  })

  it('shows the notes in English on an English page', async () => {
    const dir = programFolder({ updateMode: 'off', language: 'en' })
    run = await openPage(dir, { args: [`--release-api=${origin}`] })
    const page = run.page
    await page.setViewportSize({ width: 920, height: 600 })
    await page.click('[data-test=tab-settings]')
    await page.click('[data-test=section-about]')
    await page.click('[data-test=check-update]')
    const dialog = page.locator('[data-test=update-dialog]')
    await expect.poll(() => dialog.locator('.dialog-head h2').textContent(), wait).toBe('New version: Corvane 2.7.0')
    const shown = dialog.locator('[data-test=release-notes]')
    expect(await shown.locator('.notes-intro').allTextContents()).toEqual(['Updates move to the background.'])
    expect(await shown.locator('h4').allTextContents()).toEqual(['Features', 'Fixes'])
    expect(await shown.locator('li').first().textContent()).toBe('Updates download in the background and can be cancelled')
    await settled(page)
    await page.screenshot({ path: screenshotPath('update-offer-en-narrow') })
  })
})
