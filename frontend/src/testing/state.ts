// A StateInfo as GetState gives it, with the fields a test changes.
import type { StateInfo } from '../lib/types'

export function makeState(over: Partial<StateInfo> = {}): StateInfo {
  return {
    version: '2.6.4',
    running: false,
    runningId: 0,
    selectedId: 0,
    selectedPolicy: 0,
    currentGroupId: 1,
    startedAt: 0,
    testing: false,
    proxyMode: '',
    coreFound: true,
    dataDir: '/data/config',
    settings: { language: 'zh-CN', logViewLimit: 0 },
    groups: [{ id: 1, name: 'Default', default: true }],
    locked: false,
    ...over,
  }
}
