// The tray menu page in chromium with a scripted host in the program's
// place: the test calls window.tvk as the program does and reads the
// messages the page posts.
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { closeBrowser, launchBrowser, newContext, screenshotPath } from './harness'

const menuFile = new URL('../dist/menu.html', import.meta.url).pathname
const origin = 'http://menu.test.invalid'
const wait = { timeout: 60_000 }

const assetsDir = new URL('../dist/assets', import.meta.url).pathname

// The font faces the program puts in place of the page's marker.
function fontFaces(): string {
  let out = ''
  for (const name of readdirSync(assetsDir).sort()) {
    if (name.startsWith('index-') && name.endsWith('.css')) {
      for (const m of readFileSync(join(assetsDir, name), 'utf8').matchAll(/@font-face\{[^}]*\}/g)) out += `${m[0]}\n`
    } else if (name.startsWith('TwemojiCountryFlags') && name.endsWith('.woff2')) {
      out += `@font-face{font-family:'Twemoji Country Flags';unicode-range:U+1F1E6-1F1FF;src:url(/assets/${name}) format('woff2');font-display:block}\n`
    }
  }
  return out
}

interface Menu {
  page: Page
  context: BrowserContext
  // Every message the page posted, parsed, in order.
  messages: Array<Record<string, unknown>>
  // Messages whose action is a.
  sent(a: string): Array<Record<string, unknown>>
}

let menu: Menu | null = null

const labels = Object.fromEntries(
  ['未连接', '已连接', '节点', '分组代理', '退出', '返回', '搜索节点', '没有找到', '没有节点', '当前'].map((k) => [k, k]),
)

function node(id: number, name: string, latency = 0, country?: string) {
  return { id, name, latency, ...(country ? { country } : {}) }
}

// The page's clock stands still at this time (the uptime is counted from it).
const now = Date.UTC(2026, 0, 2, 3, 4, 5)

const markupName = '<b>bold</b><img src=x onerror="window.__hacked=1">'

function view(over: Record<string, unknown> = {}) {
  return {
    theme: 'light',
    dark: false,
    accent: '#f472b6',
    parts: Object.fromEntries(
      ['quick', 'mode', 'speed', 'traffic', 'nodes', 'policies', 'latency', 'restart'].map((p) => [p, true]),
    ),
    running: true,
    testing: false,
    since: now - 3_661_000,
    mode: 'rule',
    sysProxy: true,
    tun: false,
    current: 'Hong Kong 01',
    via: '',
    latency: 85,
    version: '2.6.4',
    groups: [
      {
        id: 1,
        name: '默认分组',
        count: 4,
        nodes: [node(11, 'Hong Kong 01', 85, 'HK'), node(12, markupName, 420), node(13, '🇯🇵 Tokyo', 900, 'JP'), node(14, 'Dead', -1)],
      },
      { id: 2, name: 'Big & <i>busy</i>', count: 11, nodes: Array.from({ length: 11 }, (_, i) => node(100 + i, `Node ${i + 1}`)) },
      { id: 3, name: 'Empty', count: 0, nodes: null },
    ],
    folded: false,
    policies: [{ id: 7, name: 'Auto <script>', auto: true, now: 'Hong Kong 01' }],
    l: labels,
    groupId: 1,
    policyId: 0,
    selectedId: 11,
    live: { up: 1536, down: 10240, sessionUp: 1023, sessionDown: 3 * 1024 * 1024 },
    ...over,
  }
}

async function openMenu(width = 312, height = 620): Promise<Menu> {
  const context = await newContext({ width, height })
  await context.clock.setFixedTime(now)
  const page = await context.newPage()
  const messages: Array<Record<string, unknown>> = []
  await page.exposeBinding('__corvaneMenuPost', (_source, text: string) => {
    messages.push(JSON.parse(text) as Record<string, unknown>)
  })
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  // As the program serves it: the page with the front end's font faces, and
  // the font files under /assets/.
  await context.route(`${origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname
    if (path === '/menu') {
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' },
        body: readFileSync(menuFile, 'utf8').replace('/*FONTS*/', () => fontFaces()),
      })
    }
    const name = path.replace(/^\/assets\//, '')
    if (name === path || name.includes('/') || !existsSync(join(assetsDir, name))) return route.fulfill({ status: 404 })
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'font/woff2' }, body: readFileSync(join(assetsDir, name)) })
  })
  await page.goto(`${origin}/menu?v=00000000`)
  const m: Menu = { page, context, messages, sent: (a) => messages.filter((x) => x.a === a) }
  menu = m
  expect(errors).toEqual([])
  return m
}

// Renders as an opening does and waits for the page's "ready", then tells
// it that the window is shown.
async function open(m: Menu, v: unknown, edge = 'bottom', flush = 'bottom'): Promise<void> {
  const readies = m.sent('ready').length
  await m.page.evaluate(
    ([v, edge, flush]) => (window as unknown as { tvk: { render(...a: unknown[]): void } }).tvk.render(v, true, edge, flush),
    [v, edge, flush] as const,
  )
  await expect.poll(() => m.sent('ready').length, wait).toBeGreaterThan(readies)
  await m.page.evaluate(() => (window as unknown as { tvk: { opened(): void } }).tvk.opened())
}

async function call(m: Menu, fn: string, ...args: unknown[]): Promise<void> {
  await m.page.evaluate(
    ([fn, args]) => (window as unknown as { tvk: Record<string, (...a: unknown[]) => void> }).tvk[fn as string]!(...(args as unknown[])),
    [fn, args] as const,
  )
}

const text = (m: Menu, selector: string) => m.page.locator(selector).allInnerTexts()

describe('tray menu page', () => {
  beforeAll(launchBrowser)
  afterAll(closeBrowser)
  afterEach(async () => {
    await menu?.context.close()
    menu = null
  })

  it('draws the state, the figures and the groups', async () => {
    const m = await openMenu()
    await open(m, view())
    await expect.poll(() => m.page.locator('.title').innerText(), wait).toBe('已连接 · 1:01:01')
    expect(await m.page.locator('.sub').innerText()).toBe('规则 · Hong Kong 01 · 85 ms')
    expect(await text(m, '.meter')).toEqual(['实时速度\n↓ 10 KB/s\n↑ 1.5 KB/s', '本次流量\n↓ 3.0 MB\n↑ 1023 B'])
    expect(await text(m, '.groups .row .name')).toEqual(['默认分组', 'Big & <i>busy</i>', 'Empty', '分组代理'])
    expect(await m.page.locator('.groups i').count()).toBe(0)
    expect(await text(m, '.groups .row .tag')).toEqual(['当前'])
    // The card sits at the bottom, flush with the taskbar side, once it
    // has slid in.
    const card = m.page.locator('#card')
    await expect.poll(async () => {
      const box = await card.boundingBox()
      return box && Math.round(box.y + box.height)
    }, wait).toBe(620)
    expect((await card.boundingBox())?.x).toBe(12)
    await m.page.evaluate(() => document.fonts.ready.then(() => undefined))
    await m.page.screenshot({ path: screenshotPath('traymenu-main') })

    // A redraw with the same view changes nothing; one with a new state
    // patches the elements in place.
    const power = await m.page.locator('.power').elementHandle()
    await call(m, 'render', view({ running: false }), false)
    await expect.poll(() => m.page.locator('.title').innerText(), wait).toBe('未连接')
    expect(await m.page.evaluate((el) => el?.isConnected, power)).toBe(true)
    expect(await m.page.locator('.meters').count()).toBe(0)

    // Folded: the title counts the rows, groups plus the policy-group row.
    await call(m, 'render', view({ folded: true, l: { ...labels, '{0} 个分组': '{0} groups' } }), false)
    await expect.poll(() => m.page.locator('.fold').innerText(), wait).toBe('节点 · 4 groups')
  })

  it('shows a node name with markup as text', async () => {
    const m = await openMenu()
    await open(m, view())
    await m.page.locator('.groups .row').first().click()
    await expect.poll(() => text(m, '.nodes .row .name'), wait).toEqual([
      '🇭🇰 Hong Kong 01',
      markupName,
      '🇯🇵 Tokyo',
      'Dead',
    ])
    expect(await m.page.locator('.nodes b, .nodes img').count()).toBe(0)
    expect(await m.page.evaluate(() => (window as unknown as { __hacked?: number }).__hacked)).toBeUndefined()
    expect(await text(m, '.nodes .lat')).toEqual(['85 ms', '420 ms', '900 ms', '—'])
    expect(await m.page.locator('.nodes .lat.bad').count()).toBe(2)
    expect(await m.page.locator('.node.on .name').innerText()).toBe('🇭🇰 Hong Kong 01')
    await m.page.evaluate(() => document.fonts.ready.then(() => undefined))
    await m.page.screenshot({ path: screenshotPath('traymenu-nodes') })

    // The policy groups: their names are text too.
    await m.page.keyboard.press('Escape')
    await expect.poll(() => m.page.locator('.groups').count(), wait).toBe(1)
    await m.page.locator('.row', { hasText: '分组代理' }).click()
    await expect.poll(() => text(m, '.policy .name'), wait).toEqual(['Auto <script>'])
    expect(await m.page.locator('.policy .how').innerText()).toBe('自动选最快 · Hong Kong 01')
  })

  it('sends the actions and answers at once', async () => {
    const m = await openMenu()
    await open(m, view({ running: false }))
    await m.page.locator('.power').click()
    await m.page.locator('.tile').first().click()
    await m.page.locator('.tile').nth(1).click()
    await m.page.locator('.seg').first().click()
    await m.page.locator('.fold').click()
    await m.page.locator('.item', { hasText: '重启 Corvane' }).click()
    await m.page.locator('.item', { hasText: '退出' }).click()
    const actions = () => m.messages.filter((x) => !['ready', 'hide', 'hidden'].includes(String(x.a)))
    await expect.poll(() => actions().length, wait).toBe(7)
    expect(actions()).toEqual([
      { a: 'toggle' },
      { a: 'sysProxy' },
      { a: 'tun' },
      { a: 'mode', v: 'global' },
      { a: 'fold' },
      { a: 'restart' },
      { a: 'quit' },
    ])
    // The page's own answer, before the program's: switched on, global, folded.
    expect(await m.page.locator('.power.on').count()).toBe(1)
    expect(await m.page.locator('.seg.on').innerText()).toBe('全局')
    expect(await m.page.locator('.fold.folded').count()).toBe(1)
    expect(await m.page.locator('.tile.on').count()).toBe(0) // sysProxy flipped off; tun waits for the program

    // The program's next view is drawn even when it equals the last one.
    await call(m, 'render', view({ running: false }), false)
    await expect.poll(() => m.page.locator('.power.on').count(), wait).toBe(0)

    // A node, and the latency test of its group.
    await m.page.locator('.groups .row').first().click()
    await m.page.locator('.nodes .row', { hasText: 'Tokyo' }).click()
    await m.page.locator('.test').click()
    await expect.poll(() => actions().slice(7), wait).toEqual([
      { a: 'node', id: 13 },
      { a: 'testGroup', id: 1 },
    ])
    expect(await m.page.locator('.node.on .name').innerText()).toBe('🇯🇵 Tokyo')
    expect(await m.page.locator('.test').innerText()).toBe('停止')
  })

  it('searches big groups, goes back and hides', async () => {
    const m = await openMenu()
    await open(m, view())
    await m.page.locator('.groups .row', { hasText: 'Big' }).click()
    await expect.poll(() => m.page.locator('.search').count(), wait).toBe(1)
    await m.page.locator('.search').pressSequentially('node 1')
    await expect.poll(() => text(m, '.nodes .row .name'), wait).toEqual(['Node 1', 'Node 10', 'Node 11'])
    await m.page.locator('.search').fill('zz')
    await expect.poll(() => m.page.locator('.empty').innerText(), wait).toBe('没有找到')
    // Escape in a group goes back and sends nothing; in the main view it hides.
    const before = m.messages.length
    await m.page.keyboard.press('Escape')
    await expect.poll(() => m.page.locator('.groups').count(), wait).toBe(1)
    expect(m.messages.slice(before).filter((x) => x.a !== 'ready')).toEqual([])
    await m.page.keyboard.press('Escape')
    await expect.poll(() => m.sent('hide').length, wait).toBe(1)

    // A group with ten nodes has no search field; an empty one says so.
    await call(m, 'render', view({ groups: [{ id: 2, name: 'Ten', count: 10, nodes: Array.from({ length: 10 }, (_, i) => node(i + 1, `N${i}`)) }, { id: 3, name: 'Empty', count: 0, nodes: null }] }), false)
    await m.page.locator('.groups .row', { hasText: 'Ten' }).click()
    await expect.poll(() => text(m, '.nodes .row').then((r) => r.length), wait).toBe(10)
    expect(await m.page.locator('.search').count()).toBe(0)
    // The group shown goes away: the main view is drawn.
    await call(m, 'render', view({ groups: null }), false)
    await expect.poll(() => m.page.locator('.head').count(), wait).toBe(1)

    // A press outside the card asks to hide; hidden() fades and answers.
    await m.page.mouse.click(2, 2)
    await expect.poll(() => m.sent('hide').length, wait).toBe(2)
    await call(m, 'hidden')
    await expect.poll(() => m.sent('hidden').length, wait).toBe(1)
  })

  it('draws dark at the top of a left taskbar', async () => {
    const m = await openMenu()
    await open(m, view({ dark: true, theme: 'dark', accent2: '#38bdf8', policyId: 7, current: 'Auto', via: 'Hong Kong 01' }), 'top', 'left')
    // The card slides in from 10 px above: read its place once it settled.
    const card = m.page.locator('#card')
    await expect.poll(async () => (await card.boundingBox())?.y, wait).toBe(12)
    expect((await card.boundingBox())?.x).toBe(0)
    expect(await m.page.locator('.sub').innerText()).toBe('规则 · Auto · Hong Kong 01')
    expect(await m.page.locator('.groups .tag').allInnerTexts()).toEqual(['当前'])
    await call(m, 'live', { up: 0, down: 2048, sessionUp: 5, sessionDown: 6 })
    await expect.poll(() => text(m, '.meter'), wait).toEqual(['实时速度\n↓ 2.0 KB/s\n↑ 0 B/s', '本次流量\n↓ 6 B\n↑ 5 B'])
    await m.page.evaluate(() => document.fonts.ready.then(() => undefined))
    await m.page.screenshot({ path: screenshotPath('traymenu-dark') })
  })
})
