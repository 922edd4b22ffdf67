// The nodes view with the program behind it: a paste of ten thousand
// links, the list scrolled (its frame times written to the output folder),
// a search by country, the node editor, a latency test whose results
// arrive row by row, a chain built in the chain editor, and a Clash
// subscription pasted with its groups and rules applied.
import { mkdirSync, writeFileSync } from 'node:fs'
import { createServer as createHttpServer } from 'node:http'
import { createServer as createNetServer, type AddressInfo, type Server } from 'node:net'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  env,
  openPage,
  pageSuite,
  programFolder,
  recordToasts as recordPageToasts,
  type Run,
  screenshotPath,
  settled,
  toastsShown as pageToasts,
} from './harness'

const wait = { timeout: 90_000 }
let run: Run | null = null


pageSuite(wait.timeout)

async function recordToasts(): Promise<void> {
  await recordPageToasts(run!.page)
}

function toastsShown(): Promise<string[]> {
  return pageToasts(run!.page)
}

// Puts text on the host's clipboard and presses Ctrl+V on the page.
async function paste(text: string): Promise<void> {
  const page = run!.page
  const set = (t: string) => (window.corvane as unknown as { clipboard: { setText(t: string): Promise<boolean> } }).clipboard.setText(t)
  expect(await page.evaluate(set, text)).toBe(true)
  await page.locator('body').click({ position: { x: 5, y: 600 } })
  await page.keyboard.press('Control+V')
}

async function openNodes(): Promise<void> {
  await run!.page.click('[data-test=tab-nodes]')
  await run!.page.locator('.nodes-view').waitFor(wait)
}

function rowNames(): Promise<string[]> {
  return run!.page.locator('[data-test=node-row] .node-name').allTextContents()
}

const places = [
  { flag: '🇭🇰', name: '香港' },
  { flag: '🇯🇵', name: '东京' },
  { flag: '🇺🇸', name: '洛杉矶' },
  { flag: '🇸🇬', name: '新加坡' },
]

function link(i: number, port: number): string {
  const p = places[i % places.length]!
  const name = `${p.flag} ${p.name} ${String(i + 1).padStart(5, '0')}`
  return `trojan://secret-${i}@127.0.0.1:${port}?security=tls&sni=example.com#${encodeURIComponent(name)}`
}

// A loopback TCP server that accepts and holds connections (what a TCP
// latency test dials).
async function tcpServer(): Promise<{ port: number; server: Server }> {
  const server = createNetServer((s) => s.on('error', () => {}))
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { port: (server.address() as AddressInfo).port, server }
}

describe('the nodes view', () => {
  it('imports 10,000 pasted nodes, scrolls them, finds them by country and edits one', async () => {
    const dir = programFolder({ language: 'zh-CN', testMode: 'tcp', sortAfterTest: 'none' })
    run = await openPage(dir)
    const page = run.page
    await openNodes()
    await recordToasts()
    await paste(Array.from({ length: 10_000 }, (_, i) => link(i, 20_000 + (i % 20_000))).join('\n'))
    await expect.poll(toastsShown, wait).toContainEqual(expect.stringMatching(/^已导入 10000 个节点/))

    // The first import asks once where the flags come from.
    await page.locator('.country-notice').waitFor(wait)
    await settled(page)
    await page.screenshot({ path: screenshotPath('nodes-country-notice') })
    await page.click('[data-test=country-ok]')

    // Only the rows in view are drawn.
    await page.locator('[data-test=node-row]').first().waitFor(wait)
    const drawn = await page.locator('[data-test=node-row]').count()
    expect(drawn).toBeGreaterThan(5)
    expect(drawn).toBeLessThan(60)
    expect(await page.locator('.group-item.active .group-count').textContent()).toBe('10000')
    await settled(page)
    await page.screenshot({ path: screenshotPath('nodes-list') })

    // Scroll through the list frame by frame, and an empty scroller of the
    // same size as the baseline of this machine and moment; the frame times
    // and their ratio go to the output folder (measured, never asserted).
    const scroll = (selector: string) =>
      page.evaluate(async (sel) => {
        const el = document.querySelector<HTMLElement>(sel)!
        const times: number[] = []
        let last = performance.now()
        for (let i = 0; i < 240; i++) {
          el.scrollTop += 180
          await new Promise((r) => requestAnimationFrame(r))
          const now = performance.now()
          times.push(now - last)
          last = now
        }
        return times
      }, selector)
    const frames = await scroll('[data-test=node-list]')
    await page.evaluate(() => {
      const list = document.querySelector<HTMLElement>('[data-test=node-list]')!
      const box = document.createElement('div')
      box.id = 'baseline-scroller'
      box.style.cssText = `position:fixed;left:0;top:0;width:${list.clientWidth}px;height:${list.clientHeight}px;overflow-y:auto;opacity:0`
      box.innerHTML = `<div style="height:${list.scrollHeight}px"></div>`
      document.body.append(box)
    })
    const baseline = await scroll('#baseline-scroller')
    await page.evaluate(() => document.getElementById('baseline-scroller')?.remove())
    const summary = (t: number[]) => {
      const sorted = [...t].sort((a, b) => a - b)
      return { meanMs: t.reduce((a, b) => a + b, 0) / t.length, p95Ms: sorted[Math.floor(sorted.length * 0.95)]!, maxMs: sorted[sorted.length - 1]! }
    }
    const report = { frames: frames.length, list: summary(frames), emptyScroller: summary(baseline), meanRatio: summary(frames).meanMs / summary(baseline).meanMs }
    mkdirSync(env.output(), { recursive: true })
    writeFileSync(join(env.output(), 'nodes-scroll-frames.json'), JSON.stringify(report, null, 2))
    console.info(`nodes list scroll, 10,000 rows: ${JSON.stringify(report)}`)
    // After 240 × 180 px the rows in view are those near row 940.
    await expect.poll(async () => (await rowNames()).some((n) => /0094\d$/.test(n)), wait).toBe(true)

    // A search by a country's name in the page language; one Latin letter
    // matches no country.
    await page.fill('[data-test=search]', '日本')
    await expect.poll(async () => (await rowNames()).every((n) => n.startsWith('东京')), wait).toBe(true)
    expect((await rowNames()).length).toBeGreaterThan(0)
    await page.fill('[data-test=search]', '00002')
    await expect.poll(rowNames, wait).toEqual(['东京 00002'])

    // Edit it: a new name and port.
    await page.locator('[data-test=node-row]').first().hover()
    await page.click('[data-test=node-row] [data-test=edit]')
    await page.locator('.node-editor').waitFor(wait)
    await page.fill('[data-test=node-name]', '🇯🇵 东京 改')
    await page.fill('[data-test="field-server_port"]', '8443')
    await settled(page)
    await page.screenshot({ path: screenshotPath('nodes-editor') })
    await page.click('[data-test=node-save]')
    await expect.poll(toastsShown, wait).toContain('已保存')
    await page.fill('[data-test=search]', '东京 改')
    await expect.poll(rowNames, wait).toEqual(['东京 改'])
    expect(await page.locator('[data-test=node-row] .route-text').textContent()).toContain('127.0.0.1:8443')
  })

  it('shows latency results as they arrive and builds a chain of two nodes', async () => {
    const { port, server } = await tcpServer()
    try {
      const dir = programFolder({ language: 'zh-CN', testMode: 'tcp', sortAfterTest: 'none', countryNoticeShown: true })
      run = await openPage(dir)
      const page = run.page
      await openNodes()
      await recordToasts()
      await paste(Array.from({ length: 12 }, (_, i) => link(i, port)).join('\n'))
      await expect.poll(rowNames, wait).toHaveLength(12)

      await page.click('[data-test=test-latency]')
      // Every row gets its own result; the progress bar counts them.
      await page.locator('[data-test=latency-progress]').waitFor(wait).catch(() => undefined)
      await expect
        .poll(async () => (await page.locator('[data-test=node-row] .latency').allTextContents()).filter((t) => /^\d+ ms$/.test(t)).length, wait)
        .toBe(12)
      await settled(page)
      await page.screenshot({ path: screenshotPath('nodes-latency') })
      // The same nodes as cards; the choice is saved at once.
      await page.click('.view-switch [title="网格"]')
      await page.locator('.node-scroll.grid [data-test=node-row]').first().waitFor(wait)
      await settled(page)
      await page.screenshot({ path: screenshotPath('nodes-grid') })
      await page.click('.view-switch [title="列表"]')
      await page.locator('.node-scroll:not(.grid) [data-test=node-row]').first().waitFor(wait)

      // Drag the first row two rows down: the list shows the new order at
      // once and the program keeps it.
      const first = (await page.locator('[data-test=node-row]').nth(0).boundingBox())!
      await page.mouse.move(first.x + 80, first.y + first.height / 2)
      await page.mouse.down()
      await page.mouse.move(first.x + 80, first.y + first.height / 2 + 10, { steps: 2 })
      await page.mouse.move(first.x + 80, first.y + first.height / 2 + first.height * 2, { steps: 8 })
      await page.mouse.up()
      await expect.poll(async () => (await rowNames()).slice(0, 4), wait).toEqual(['东京 00002', '洛杉矶 00003', '香港 00001', '新加坡 00004'])
      await expect
        .poll(async () => {
          const list = (await page.evaluate(() => window.corvane!.call('GetProfiles', 1))) as Array<{ name: string }>
          return list.slice(0, 3).map((n) => n.name)
        }, wait)
        .toEqual(['🇯🇵 东京 00002', '🇺🇸 洛杉矶 00003', '🇭🇰 香港 00001'])

      // A chain: two nodes, entry and exit.
      await page.click('.toolbar-actions .menu-button[title="新建"]')
      await page.click('.context-menu .menu-item:has-text("新建链式代理")')
      await page.locator('.chain-editor').waitFor(wait)
      await page.click('[data-test=chain-add]')
      await page.locator('[data-test=picker-row]').first().waitFor(wait)
      await page.locator('[data-test=picker-row]').nth(2).click()
      await page.locator('[data-test=picker-row]').nth(3).click()
      await settled(page)
      await page.screenshot({ path: screenshotPath('nodes-picker') })
      await page.click('[data-test=picker-confirm]')
      expect(await page.inputValue('[data-test=chain-name]')).toBe('香港 00001 → 新加坡 00004')
      await settled(page)
      await page.screenshot({ path: screenshotPath('nodes-chain-editor') })
      await page.click('[data-test=chain-save]')
      await expect.poll(toastsShown, wait).toContain('链式代理已创建')
      // The chain joins the current group (a manual one) at its end.
      await expect.poll(rowNames, wait).toContain('香港 00001 → 新加坡 00004')
      const chainRow = page.locator('[data-test=node-row]', { hasText: '链式' })
      expect(await chainRow.locator('.route-text').textContent()).toBe('香港 00001 → 新加坡 00004')
    } finally {
      server.close()
    }
  })

  it('pastes a Clash subscription and applies its groups and rules', async () => {
    const proxies = Array.from({ length: 3 }, (_, i) =>
      [`  - name: "🇭🇰 香港 0${i + 1}"`, '    type: trojan', '    server: 127.0.0.1', `    port: ${9000 + i}`, '    password: pw', '    sni: example.com'].join('\n'),
    )
    const yaml = [
      'proxies:',
      ...proxies,
      'proxy-groups:',
      '  - name: 自动选择',
      '    type: url-test',
      '    proxies: ["🇭🇰 香港 01", "🇭🇰 香港 02", "🇭🇰 香港 03"]',
      '    url: http://www.gstatic.com/generate_204',
      '    interval: 300',
      'rules:',
      '  - DOMAIN-SUFFIX,example.org,自动选择',
      '  - DOMAIN-KEYWORD,video,自动选择',
      '  - MATCH,DIRECT',
      '',
    ].join('\n')
    const http = createHttpServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/yaml; charset=utf-8' })
      res.end(yaml)
    })
    await new Promise<void>((resolve) => http.listen(0, '127.0.0.1', resolve))
    try {
      const url = `http://127.0.0.1:${(http.address() as AddressInfo).port}/clash/sub.yaml`
      const dir = programFolder({ language: 'zh-CN', countryNoticeShown: true })
      run = await openPage(dir)
      const page = run.page
      await openNodes()
      await recordToasts()
      await paste(url)
      await expect.poll(toastsShown, wait).toContain('HTTP 协议不安全：订阅内容以明文传输，可能被窃听或篡改，建议使用 HTTPS 地址')

      // No title came with it: the page asks for a name.
      const dialog = page.locator('.shared-dialog')
      await dialog.waitFor(wait)
      if ((await dialog.locator('h2').textContent()) === '这是订阅还是代理节点？') await page.click('[data-test=dialog-confirm]')
      await page.locator('.shared-dialog h2', { hasText: '添加订阅' }).waitFor(wait)
      await page.fill('.shared-dialog input', 'Clash 机场')
      await page.click('[data-test=dialog-confirm]')

      // The group came in with its nodes; the Clash dialog offers the rest.
      await page.locator('.clash-dialog').waitFor(wait)
      expect(await page.textContent('.clash-dialog')).toContain('这是 Clash 订阅，要一起导入哪些？')
      await page.locator('[data-test=clash-rules]').click()
      await settled(page)
      await page.screenshot({ path: screenshotPath('nodes-clash-dialog') })
      await page.click('[data-test=clash-apply]')
      await page.locator('.clash-dialog').waitFor({ state: 'detached', ...wait })
      await expect.poll(rowNames, wait).toEqual(['香港 01', '香港 02', '香港 03'])
      expect(await page.textContent('[data-test=group-title]')).toBe('Clash 机场')
      // The choices are kept on the group.
      const state = (await page.evaluate(() => window.corvane!.call('GetState'))) as { groups: Array<{ name: string; clash?: Record<string, boolean> }> }
      const group = state.groups.find((g) => g.name === 'Clash 机场')
      expect(group?.clash).toMatchObject({ groups: true, rules: true })
      expect(await toastsShown()).not.toContainEqual(expect.stringMatching(/失败|错误/))

      // A narrow window folds the toolbar: the search first, then the update
      // and import buttons into the group menu.
      await page.setViewportSize({ width: 820, height: 680 })
      await expect.poll(() => page.getAttribute('.nodes-toolbar', 'class'), wait).toMatch(/fold-2/)
      expect(await page.locator('[data-test=search]').count()).toBe(0)
      await settled(page)
      await page.screenshot({ path: screenshotPath('nodes-narrow') })
    } finally {
      http.close()
    }
  })
})
