// The settings view with the program behind it: saving survives a restart,
// rules written as text show in the list, and the route tester answers.
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { finishOpenRun, openPage, pageSuite, programFolder, type Run, screenshotPath, settled } from './harness'

const wait = { timeout: 60_000 }
let run: Run | null = null

function storedSettings(dir: string): Record<string, unknown> {
  const file = join(dir, 'config', 'settings.json')
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>) : {}
}


async function openSection(id: string): Promise<void> {
  const page = run!.page
  await page.click('[data-test=tab-settings]')
  await page.click(`[data-test=section-${id}]`)
  await page.locator('.section-title').filter({ hasText: /\S/ }).waitFor(wait)
}

pageSuite(wait.timeout)

describe('the settings view', () => {
  it('saves a change after a pause, and the program still has it after a restart', async () => {
    const dir = programFolder()
    run = await openPage(dir)
    await openSection('general')
    const toggle = run.page.locator('[data-test=switch-closeToTray]')
    await expect.poll(() => toggle.getAttribute('aria-checked'), wait).toBe('true')
    await toggle.click()
    await expect.poll(() => storedSettings(dir).closeToTray, wait).toBe(false)
    await settled(run!.page)
    await run.page.screenshot({ path: screenshotPath('settings-general') })
    await finishOpenRun()

    run = await openPage(dir)
    await openSection('general')
    expect(await run.page.locator('[data-test=switch-closeToTray]').getAttribute('aria-checked')).toBe('false')
  })

  it('reads rules written as text into the list and tests a route through them', async () => {
    const dir = programFolder()
    run = await openPage(dir)
    const page = run.page
    await openSection('route')
    await page.locator('[data-test=choice-routeMode] [role=radio]', { hasText: '规则分流' }).click()

    await page.click('[data-test=text-mode]')
    const area = page.locator('[data-test=rule-text]')
    await area.waitFor(wait)
    const written = await area.inputValue()
    expect(written).toContain('scene:cn')
    // A bad line lists its error and changes nothing.
    await area.fill(`${written}\nnowhere.test`)
    await expect.poll(() => page.locator('[data-test=rule-text-error]').allTextContents(), wait).toEqual([
      expect.stringContaining('缺少去向'),
    ])
    await area.fill(written.replace('scene:cn', '203.0.113.0/24, direct\nscene:cn'))
    await expect.poll(() => page.locator('[data-test=rule-text-error]').count(), wait).toBe(0)

    await page.click('[data-test=text-mode]')
    // A new program shows the rules as cards.
    const values = page.locator('[data-test=rule-list] [data-test=rule-values]')
    await expect.poll(() => values.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value)), wait).toEqual([
      '203.0.113.0/24',
    ])
    await expect
      .poll(() => (storedSettings(dir).rules as Array<{ kind: string; values: string[] | null }> | undefined)?.find((r) => r.kind === 'cidr')?.values, wait)
      .toEqual(['203.0.113.0/24'])

    await page.fill('[data-test=route-probe]', '203.0.113.9')
    await page.click('[data-test=route-test]')
    const verdict = page.locator('[data-test=route-verdict]')
    await expect.poll(() => verdict.textContent(), wait).toMatch(/^\s*203\.0\.113\.9 · 命中第 1 条规则 → 直连/)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('settings-route-cards-light') })

    // The path names the step.
    await page.locator('[data-test=route-view] [role=radio]', { hasText: '路由路径' }).click()
    await page.locator('[data-test=step-list]').waitFor(wait)
    await page.click('[data-test=route-test]')
    await expect
      .poll(() => verdict.textContent(), wait)
      .toMatch(/^\s*203\.0\.113\.9 · 在第 \d+ 步「IP \/ IP 段 203\.0\.113\.0\/24」命中 → 直连/)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('settings-route-path-light') })

    // The same view in the dark theme.
    await page.click('[data-test=section-appearance]')
    await page.locator('[data-test=choice-theme] [role=radio]', { hasText: '深色' }).click()
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark')), wait).toBe(true)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('settings-appearance-dark') })
    await page.click('[data-test=section-route]')
    await page.locator('[data-test=step-list]').waitFor(wait)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('settings-route-dark') })
    await page.click('[data-test=section-dns]')
    await page.locator('[data-test=dns-path] .dns-step').first().waitFor(wait)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('settings-dns-dark') })
    await page.click('[data-test=section-tun]')
    await page.locator('.section-title').filter({ hasText: /TUN/ }).waitFor(wait)
    await settled(run!.page)
    await page.screenshot({ path: screenshotPath('settings-tun-dark') })
  })
})
