import { describe, expect, it } from 'vitest'
import { exitDot, exitText, exitTitle, maskIp, orgName, type ExitInfo } from './exitInfo'

describe('exit pill', () => {
  it.each([
    [null, 'waiting', '检测中…'],
    [{}, 'waiting', '检测中…'],
    [{ checking: true, nodeId: 3, at: 0 }, 'waiting', '检测中…'],
    [{ failed: 'test', error: 'timeout', latency: -1, at: 1 }, 'bad', '节点连不上'],
    [{ ip: '203.0.113.9', latency: -1, at: 1 }, 'bad', '203.0.•••.9'],
    [{ failed: 'trace', error: 'no answer', latency: 120, at: 1 }, 'middling', '落地未知'],
    [{ ip: '203.0.113.9', latency: 120, testError: '404', at: 1 }, 'middling', '203.0.•••.9'],
    [{ ip: '203.0.113.9', latency: 120, at: 1 }, 'good', '203.0.•••.9'],
    [{ ip: '2001:db8:1::5', latency: 450, at: 1 }, 'middling', '2001:db8:•••'],
  ] as Array<[ExitInfo | null, string, string]>)('%j shows %s and %s', (e, dot, text) => {
    expect(exitDot(e)).toBe(dot)
    expect(exitText(e, false)).toBe(text)
  })

  it('shows the whole address on request', () => {
    expect(exitText({ ip: '203.0.113.9', latency: 20, at: 1 }, true)).toBe('203.0.113.9')
    expect(maskIp('not-an-ip')).toBe('not-an-ip')
  })

  it('explains the result in its title', () => {
    expect(exitTitle({ ip: '203.0.113.9', latency: 320, at: 1 }, '日本')).toBe('落地 IP 203.0.113.9（日本），延迟 320 ms，延迟较高。点击重新检测')
    expect(exitTitle({ ip: '203.0.113.9', latency: 20, testError: '404', at: 1 }, '')).toBe(
      '节点可用，但通过节点打不开测试地址（404），延迟按备用地址计算。可以在「设置 → 测速」换一个测试地址。\n' +
        '落地 IP 203.0.113.9（未知地区），延迟 20 ms。点击重新检测',
    )
  })

  it.each([
    ['Cloudflare, Inc.', 'Cloudflare'],
    ['Example Hosting. LTD', 'Example Hosting'],
    ['Hetzner Online GmbH', 'Hetzner Online GmbH'],
    ['Foo, S.A.', 'Foo'],
    ['Akamai Technologies, inc', 'Akamai Technologies'],
    ['Coinc Networks', 'Coinc Networks'],
  ])('the network %s is shown as %s', (org, text) => {
    expect(orgName(org)).toBe(text)
  })
})
