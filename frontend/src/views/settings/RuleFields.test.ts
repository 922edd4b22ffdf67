import { createApp, h, nextTick, provide, reactive, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setLanguage } from '../../lib/i18n'
import type { Rule } from '../../lib/routing'
import { formKey } from '../../lib/settingsForm'
import { FakeHost, removeHost } from '../../testing/fakeHost'
import RuleFields from './RuleFields.vue'

let app: VueApp | null = null
let root: HTMLElement

function mount(rule: Rule): Rule {
  const r = reactive(rule) as Rule
  root = document.createElement('div')
  document.body.append(root)
  app = createApp({
    setup() {
      provide(formKey, reactive({ rules: [r] }))
      return () => h(RuleFields, { rule: r })
    },
  })
  app.mount(root)
  return r
}

async function chooseKind(label: string): Promise<void> {
  root.querySelector<HTMLButtonElement>('.rule-kind .dropdown')!.click()
  await nextTick()
  const item = [...document.querySelectorAll<HTMLElement>('.dropdown-item')].find((e) => e.textContent?.trim() === label)!
  item.click()
  await nextTick()
}

function typeValues(text: string): void {
  const input = root.querySelector<HTMLInputElement>('[data-test=rule-values]')!
  input.value = text
  input.dispatchEvent(new Event('change'))
}

beforeEach(() => {
  setLanguage('zh-CN')
  new FakeHost({ GetPolicies: () => [] }).install()
})
afterEach(() => {
  app?.unmount()
  app = null
  root.remove()
  removeHost()
})

describe('rule row', () => {
  it('resets the values with the kind', async () => {
    const r = mount({ kind: 'suffix', values: ['a.com'], target: 'proxy' })
    await chooseKind('网站分类')
    expect(r).toMatchObject({ kind: 'geosite', values: ['google'] })
    await chooseKind('IP / IP 段')
    expect(r).toMatchObject({ kind: 'cidr', values: [] })
    await chooseKind('IP 归属地')
    expect(r.values).toEqual(['cn'])
  })

  it('splits values at commas of both widths and blanks, but keeps a regex whole', async () => {
    const r = mount({ kind: 'suffix', values: [], target: 'proxy' })
    typeValues(' a.com，b.com  c.com,d.com ')
    expect(r.values).toEqual(['a.com', 'b.com', 'c.com', 'd.com'])
    await chooseKind('域名正则')
    await nextTick()
    typeValues(' ^(a|b),c{1,2}$ ')
    expect(r.values).toEqual(['^(a|b),c{1,2}$'])
  })

  it('shows an Android rule without letting it be edited', () => {
    mount({ kind: 'package', values: ['com.x'], target: 'proxy' })
    expect(root.querySelector<HTMLInputElement>('[data-test=rule-values]')!.disabled).toBe(true)
    expect(root.querySelector('.switch')).toBeNull()
    expect(root.textContent).toContain('Android')
  })
})
