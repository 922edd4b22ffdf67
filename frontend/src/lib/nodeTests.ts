// The tests of a list of nodes, as every view starts them: latency (the
// first time, ask how the list should be sorted afterwards), download
// speed (after saying what it costs), availability, and clearing results.
import { callApp } from './bridge'
import { runAction, saveSettingsMerged } from './actions'
import { chooseDialog, confirmDialog } from './dialogs'
import { formatSize } from './formats'
import { translate } from './i18n'
import { pageState } from './pageState'

export function testMode(): string {
  const m = pageState.app?.settings?.testMode
  return typeof m === 'string' && m ? m : 'url'
}

export function speedLimits(): { seconds: number; mb: number } {
  const s = pageState.app?.settings ?? {}
  const seconds = Number(s.speedTestSeconds) > 0 ? Number(s.speedTestSeconds) : 10
  const mb = Number(s.speedTestMb) > 0 ? Number(s.speedTestMb) : 50
  return { seconds, mb }
}

// True when the test started. The mode defaults to the setting.
export async function testLatency(ids: number[], success = '', modeChoice = ''): Promise<boolean> {
  const settings = pageState.app?.settings ?? {}
  let sortAfter = typeof settings.sortAfterTest === 'string' ? settings.sortAfterTest : ''
  if (ids.length >= 2 && !sortAfter) {
    const answer = await chooseDialog(
      translate('测延迟'),
      translate('测试 {0} 个节点。测完以后节点怎么排？', ids.length),
      [
        { value: 'default', label: translate('默认顺序'), hint: translate('恢复订阅中的原始顺序') },
        { value: 'latency', label: translate('按延迟排序'), hint: translate('按延迟从低到高排列') },
        { value: 'none', label: translate('当前顺序'), hint: translate('保持当前顺序') },
      ],
      'default',
      translate('只问这一次。以后要改，前往「设置 → 订阅与测试 → 测延迟后的排序」。'),
      translate('开始测延迟'),
    )
    if (answer === null) return false
    sortAfter = answer
    void saveSettingsMerged({ sortAfterTest: answer })
  }
  const mode = modeChoice || testMode()
  const after = ids.length < 2 || sortAfter === 'none' ? '' : sortAfter || 'default'
  const done = await runAction(() => callApp('TestLatency', ids, mode, after).then(() => true), success)
  return done === true
}

// True when the test started.
export async function testSpeed(ids: number[]): Promise<boolean> {
  if (ids.length === 0) return false
  const { seconds, mb } = speedLimits()
  const ok = await confirmDialog(
    translate('测下载速度'),
    translate(
      '依次经每个节点下载测试文件，每个节点最多 {0} 秒或 {1} MB。共 {2} 个节点，最多约消耗 {3} 流量。',
      seconds,
      mb,
      ids.length,
      formatSize(ids.length * mb * 1048576),
    ),
    false,
    translate('开始'),
  )
  if (!ok) return false
  return (await runAction(() => callApp('TestSpeed', ids).then(() => true))) === true
}

export async function checkUnlock(ids: number[]): Promise<void> {
  if (ids.length) await runAction(() => callApp('CheckUnlock', ids))
}

export async function clearResults(ids: number[], latency: boolean): Promise<void> {
  await runAction(
    () => callApp<number>('ClearResults', ids, latency, !latency),
    (n) => (latency ? translate('已清除 {0} 个节点的延迟结果', n ?? 0) : translate('已清除 {0} 个节点的测速结果', n ?? 0)),
  )
}
