// Starting a latency test of a list of nodes, as every view does it: the
// first time, ask how the list should be sorted afterwards.
import { callApp } from './bridge'
import { runAction, saveSettingsMerged } from './actions'
import { chooseDialog } from './dialogs'
import { translate } from './i18n'
import { pageState } from './pageState'

// True when the test started.
export async function testLatency(ids: number[], success = ''): Promise<boolean> {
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
  const mode = typeof settings.testMode === 'string' && settings.testMode ? settings.testMode : 'url'
  const after = ids.length < 2 || sortAfter === 'none' ? '' : sortAfter || 'default'
  const done = await runAction(() => callApp('TestLatency', ids, mode, after).then(() => true), success)
  return done === true
}
