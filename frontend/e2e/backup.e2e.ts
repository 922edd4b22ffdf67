// Backups with the program behind it: a backup sealed with a password is
// written through the save dialog and restored into another, empty
// installation after a wrong password was refused. On the way a hotkey is
// recorded and the tray section is looked at.
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  finishOpenRun,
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


async function openSection(id: string): Promise<void> {
  const page = run!.page
  await page.click('[data-test=tab-settings]')
  await page.click(`[data-test=section-${id}]`)
  await page.locator('.section-title').filter({ hasText: /\S/ }).waitFor(wait)
}

// The answer the host gives the next file dialog.
async function answerDialog(path: string): Promise<void> {
  await run!.page.evaluate((p) => (window.corvane as unknown as { shell(n: string, p: string): Promise<unknown> }).shell('answerDialog', p), path)
}

function storedSettings(dir: string): Record<string, unknown> {
  const file = join(dir, 'config', 'settings.json')
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>) : {}
}

async function type(selector: string, text: string): Promise<void> {
  await run!.page.fill(selector, text)
}

pageSuite(wait.timeout)

describe('backups', () => {
  it('writes a sealed backup and restores it into an empty installation', async () => {
    const from = programFolder()
    run = await openPage(from)
    let page = run.page
    const link = 'trojan://secret@127.0.0.1:443?security=tls&sni=example.com#Backup%20HK'
    await page.evaluate((l) => window.corvane!.call('ImportText', l, 1), link)

    await openSection('backup')
    await page.click('[data-test=backup-export]')
    const exportDialog = page.locator('[data-test=export-dialog]')
    await exportDialog.waitFor(wait)
    expect(await page.locator('[data-test=export-problem]').textContent()).toBe('密码至少 6 位')
    await type('[data-test=export-password]', 'secret-1')
    await type('[data-test=export-again]', 'secret-2')
    expect(await page.locator('[data-test=export-problem]').textContent()).toBe('两次输入的密码不一致')
    await type('[data-test=export-again]', 'secret-1')
    await expect.poll(() => page.locator('[data-test=export-problem]').count(), wait).toBe(0)
    await settled(page)
    await page.screenshot({ path: screenshotPath('backup-export') })

    const file = join(from, 'backup.json')
    await answerDialog(file)
    await recordToasts(page)
    await page.click('[data-test=export-run]')
    await exportDialog.waitFor({ state: 'detached', ...wait })
    expect(await toastsShown(page)).toEqual([`已导出到 ${file}`])
    // Sealed: the nodes are not readable in the file.
    const written = readFileSync(file, 'utf8')
    expect(written).not.toContain('Backup HK')
    expect(written).not.toContain('secret@')

    // A hotkey recorded from real key presses reaches the stored settings.
    await openSection('hotkeys')
    await page.click('[data-test=hotkey-tun] [data-test=hotkey-record]')
    await page.keyboard.press('Control+Shift+KeyP')
    await expect.poll(() => page.locator('[data-test=hotkey-tun] [data-test=hotkey-combo]').textContent(), wait).toBe('CtrlShiftP')
    await expect.poll(() => storedSettings(from).hotkeys, wait).toEqual({ tun: 'Ctrl+Shift+P' })
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-hotkeys') })
    await openSection('tray')
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-tray') })
    await finishOpenRun()

    const to = programFolder()
    run = await openPage(to)
    page = run.page
    await openSection('backup')
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-backup') })
    await answerDialog(file)
    await page.click('[data-test=backup-import]')
    const importDialog = page.locator('[data-test=import-dialog]')
    await page.locator('[data-test=backup-password]').waitFor(wait)
    await type('[data-test=backup-password]', 'not-it')
    await page.click('[data-test=backup-open]')
    await expect.poll(() => page.locator('[data-test=backup-error]').textContent(), wait).toBe('密码错误')
    await settled(page)
    await page.screenshot({ path: screenshotPath('backup-import-password') })

    await type('[data-test=backup-password]', 'secret-1')
    await page.click('[data-test=backup-open]')
    await expect.poll(() => page.locator('[data-test=backup-nodes]').textContent(), wait).toBe('0 个订阅、1 个节点')
    await settled(page)
    await page.screenshot({ path: screenshotPath('backup-import') })
    await recordToasts(page)
    await page.click('[data-test=import-run]')
    await importDialog.waitFor({ state: 'detached', ...wait })
    await expect.poll(() => toastsShown(page), wait).toEqual([expect.stringMatching(/^已导入：1 个节点、分流规则、外观/)])

    await page.click('[data-test=tab-nodes]')
    await expect.poll(() => page.locator('.nodes-view').textContent(), wait).toContain('Backup HK')
    expect(existsSync(join(to, 'config', 'profiles.json'))).toBe(true)

    // The narrowest window the program allows.
    await openSection('backup')
    await page.setViewportSize({ width: 920, height: 600 })
    await settled(page)
    await page.screenshot({ path: screenshotPath('settings-backup-narrow') })
  })
})
