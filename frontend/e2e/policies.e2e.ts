// Policy groups and live connections with the program behind them: a group
// made by country in the editor, used from the nodes view and connected
// through; then a connection the stand-in core relays, seen in the
// connections view and turned into a rule from its menu.
import { mkdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs'
import { connect, createServer, type AddressInfo, type Server, type Socket } from 'node:net'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  env,
  events,
  openPage,
  pageSuite,
  programFolder,
  recordToasts,
  type Run,
  screenshotPath,
  settled,
  toastsShown,
} from './harness'

const wait = { timeout: 60_000 }
let run: Run | null = null
const sockets: Socket[] = []
const servers: Server[] = []

pageSuite(wait.timeout, {
  each: () => {
    for (const s of sockets.splice(0)) s.destroy()
    for (const s of servers.splice(0)) s.close()
  },
})

// The core knows the test's host name only through its name table.
const siteName = 'video.example.com'

function programWithNodes(settings: Record<string, unknown>): string {
  const dir = programFolder(settings)
  const core = join(dir, 'core', 'sing-box')
  rmSync(core)
  writeFileSync(core, `#!/bin/sh\nSTANDIN_HOSTS=${siteName}=127.0.0.1 exec '${env.standinCore()}' "$@"\n`)
  chmodSync(core, 0o755)
  const node = (id: number, name: string) => ({
    id,
    groupId: 1,
    name,
    type: 'vless',
    outbound: { type: 'vless', server: '127.0.0.1', server_port: 9, uuid: 'a3482e88-686a-4a58-8126-99c9df64b7bf' },
  })
  const profiles = [node(2, '🇭🇰 香港 01'), node(3, '🇭🇰 香港 02'), node(4, '🇯🇵 东京 01')]
  mkdirSync(join(dir, 'config'), { recursive: true })
  writeFileSync(
    join(dir, 'config', 'profiles.json'),
    JSON.stringify({ nextId: 4, groups: [{ id: 1, name: '默认分组', default: true }], profiles, selectedId: 2, currentGroupId: 1 }, null, 2),
  )
  return dir
}

async function freePort(): Promise<number> {
  const s = createServer()
  await new Promise<void>((resolve) => s.listen(0, '127.0.0.1', resolve))
  const port = (s.address() as AddressInfo).port
  await new Promise<void>((resolve) => s.close(() => resolve()))
  return port
}

// A loopback server that echoes what it gets and keeps the connection.
async function echoServer(): Promise<number> {
  const server = createServer((s) => {
    s.on('error', () => {})
    s.pipe(s)
  })
  servers.push(server)
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  return (server.address() as AddressInfo).port
}

// Opens a tunnel through the core's mixed listener and moves some bytes
// through it; the connection stays open.
async function heldConnection(proxyPort: number, target: string): Promise<void> {
  const s = connect(proxyPort, '127.0.0.1')
  sockets.push(s)
  let got = ''
  s.on('data', (d: Buffer) => (got += d.toString('latin1')))
  await new Promise<void>((resolve, reject) => {
    s.once('connect', resolve)
    s.once('error', reject)
  })
  s.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`)
  await expect.poll(() => got, wait).toMatch(/^HTTP\/1\.1 200/)
  got = ''
  const payload = 'x'.repeat(64 * 1024)
  s.write(payload)
  await expect.poll(() => got.length, wait).toBe(payload.length)
}

async function shot(name: string): Promise<void> {
  await settled(run!.page)
  await run!.page.screenshot({ path: screenshotPath(name) })
}

describe('policy groups and connections', () => {
  it('makes a group by country, connects through it, and turns a relayed connection into a rule', async () => {
    const port = await freePort()
    const dir = programWithNodes({ language: 'zh-CN', mixedPort: port, listenAddress: '127.0.0.1', routeMode: 'global', systemProxy: false })
    run = await openPage(dir)
    const page = run.page
    await recordToasts(page)

    // The settings section starts empty; the editor takes the most frequent
    // country and names the group after it.
    await page.click('[data-test=tab-settings]')
    await page.click('[data-test=section-policy]')
    await page.locator('[data-test=policy-empty]').waitFor(wait)
    await page.click('[data-test=policy-new]')
    // All three nodes are candidates of a hand-picked group.
    await expect.poll(() => page.locator('[data-test=policy-node]').count(), wait).toBe(3)
    await page.locator('[data-test=policy-match] .segment', { hasText: '按地区' }).click()
    await expect.poll(() => page.inputValue('[data-test=policy-name]'), wait).toBe('香港 自动')
    expect(await page.locator('[data-test=policy-node]').count()).toBe(2)
    expect(await page.textContent('[data-test=policy-count]')).toBe('2 个')
    await shot('policy-editor')
    await page.click('[data-test=policy-save]')
    await expect.poll(() => toastsShown(page), wait).toContain('已保存分组代理“香港 自动”')
    await page.locator('[data-test=policy-card]', { hasText: '香港 自动' }).waitFor(wait)
    expect(await page.locator('[data-test=policy-card]').textContent()).toContain('地区：香港')
    await shot('policy-section')

    // The nodes view lists it; its card routes the connection through it.
    await page.click('[data-test=tab-nodes]')
    await page.click('[data-test=policy-entry]')
    await page.locator('[data-test=policy-card]').waitFor(wait)
    expect(await page.locator('[data-test=policy-member]').count()).toBe(2)
    await page.click('[data-test=policy-use]')
    await expect.poll(() => toastsShown(page), wait).toContain('已改用分组代理“香港 自动”')
    await page.locator('[data-test=policy-status]', { hasText: '正在使用' }).waitFor(wait)
    await shot('policy-subview')

    await page.click('[data-test=tab-home]')
    await page.click('[data-test=connect]')
    await page.locator('[data-test=connect]', { hasText: '断开连接' }).waitFor(wait)
    await page.locator('.target-name', { hasText: '香港 自动' }).waitFor(wait)

    // A connection the core relays shows with its host, and becomes a rule.
    const echo = await echoServer()
    await heldConnection(port, `${siteName}:${echo}`)
    await page.click('[data-test=tab-connections]')
    const row = page.locator('[data-test=conn-row]', { hasText: `${siteName}:${echo}` })
    await row.waitFor(wait)
    // The echoed bytes, both ways.
    await expect.poll(async () => (await row.textContent()) ?? '', wait).toMatch(/6\d\.\d KB.*6\d\.\d KB/)
    await shot('connections')
    await page.setViewportSize({ width: 760, height: 600 })
    await shot('connections-narrow')
    await page.setViewportSize({ width: 1080, height: 680 })

    await row.click({ button: 'right' })
    await page.locator('.context-menu .menu-item', { hasText: 'example.com 及子域名' }).waitFor(wait)
    await page.getByRole('menuitem', { name: '新建规则', exact: true }).click()
    await shot('connections-menu')
    await page.getByRole('menuitem', { name: '直连', exact: true }).click()
    await expect.poll(() => toastsShown(page), wait).toContain('已新建规则：域名 example.com → 直连')
    await expect
      .poll(() => {
        const states = events(run!, 'state') as Array<{ settings?: { rules?: Array<Record<string, unknown>> | null } }>
        const rules = states.at(-1)?.settings?.rules ?? []
        const at = rules.findIndex((r) => r.kind === 'suffix' && JSON.stringify(r.values) === '["example.com"]')
        const cn = rules.findIndex((r) => r.kind === 'scene' && JSON.stringify(r.values) === '["cn"]')
        return at >= 0 && rules[at]!.target === 'direct' && (cn < 0 ? at === rules.length - 1 : at === cn - 1)
      }, wait)
      .toBe(true)

    // A narrow window keeps the cards readable.
    await page.setViewportSize({ width: 760, height: 600 })
    await page.click('[data-test=tab-nodes]')
    await shot('policy-subview-narrow')

    await page.click('[data-test=tab-home]')
    await page.click('[data-test=connect]')
    await page.locator('[data-test=connect]', { hasText: /^\s*连接\s*$/ }).waitFor(wait)
  })
})
