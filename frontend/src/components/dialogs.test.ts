import { createApp, defineComponent, h, nextTick, ref, type App as VueApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { chooseDialog, confirmDialog, dialogs, promptDialog, resetDialogs } from '../lib/dialogs'
import { setLanguage } from '../lib/i18n'
import DialogHost from './DialogHost.vue'
import Dropdown from './Dropdown.vue'
import Modal from './Modal.vue'

let app: VueApp | null = null
let root: HTMLElement

function mount(component: Parameters<typeof createApp>[0]): void {
  root = document.createElement('div')
  document.body.append(root)
  app = createApp(component)
  app.mount(root)
}

function key(target: EventTarget, k: string, init: KeyboardEventInit = {}): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }))
}

function button(text: string): HTMLButtonElement {
  const b = [...document.querySelectorAll('button')].find((el) => el.textContent?.trim() === text)
  if (!b) throw new Error(`no button ${text}`)
  return b as HTMLButtonElement
}

beforeEach(() => setLanguage('zh-CN'))
afterEach(() => {
  resetDialogs()
  app?.unmount()
  app = null
  root.remove()
})

describe('shared dialogs', () => {
  it('answer with the button pressed, Escape or the dimmed background', async () => {
    mount(DialogHost)
    const cases: Array<[() => Promise<unknown>, () => void, unknown]> = [
      [() => confirmDialog('删除节点', '删除 3 个节点？', true), () => button('删除').click(), true],
      [() => confirmDialog('删除节点'), () => button('取消').click(), false],
      [() => confirmDialog('删除节点'), () => key(document.body, 'Escape'), false],
      [
        () => chooseDialog('排序', '怎么排？', [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }], 'b'),
        () => button('确定').click(),
        'b',
      ],
      [
        () => chooseDialog('排序', '', [{ value: 'a', label: 'A' }], 'a'),
        () => document.querySelector<HTMLElement>('.dialog-backdrop')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 })),
        null,
      ],
    ]
    for (const [ask, act, want] of cases) {
      const answer = ask()
      await nextTick()
      await nextTick()
      act()
      await expect(answer).resolves.toEqual(want)
      await nextTick()
      expect(document.querySelector('.dialog')).toBeNull()
    }
  })

  it('give the typed values on Enter, and focus the first field', async () => {
    mount(DialogHost)
    const answer = promptDialog('新建分组', [{ label: '名称' }, { label: '地址', value: 'https://a.example' }])
    await nextTick()
    await nextTick()
    const input = document.querySelector<HTMLInputElement>('.dialog input')!
    expect(document.activeElement).toBe(input)
    input.value = '机场'
    input.dispatchEvent(new Event('input'))
    key(input, 'Enter')
    await expect(answer).resolves.toEqual(['机场', 'https://a.example'])
  })

  it('show one request at a time, in order, and lose none', async () => {
    mount(DialogHost)
    const first = confirmDialog('第一个')
    const second = confirmDialog('第二个')
    await nextTick()
    expect(document.querySelector('.dialog h2')?.textContent).toBe('第一个')
    button('确定').click()
    await expect(first).resolves.toBe(true)
    await nextTick()
    expect(document.querySelector('.dialog h2')?.textContent).toBe('第二个')
    button('取消').click()
    await expect(second).resolves.toBe(false)
    expect(dialogs.current).toBeNull()
  })
})

describe('dialog keys', () => {
  it('Enter does nothing while the primary button is disabled', async () => {
    let pressed = 0
    const allowed = ref(false)
    mount(
      defineComponent(() => () =>
        h(Modal, { title: '编辑' }, {
          default: () => h('input', { type: 'text' }),
          foot: () => h('button', { class: 'btn primary', disabled: !allowed.value, onClick: () => pressed++ }, '保存'),
        }),
      ),
    )
    await nextTick()
    await nextTick()
    key(document.activeElement ?? document.body, 'Enter')
    expect(pressed).toBe(0)
    allowed.value = true
    await nextTick()
    key(document.activeElement ?? document.body, 'Enter')
    key(document.activeElement ?? document.body, 'Enter', { shiftKey: true })
    expect(pressed).toBe(1)
  })

  it('Escape closes an open select list, not the dialog around it', async () => {
    let closed = 0
    const choice = ref('a')
    mount(
      defineComponent(() => () =>
        h(Modal, { title: '选择', onClose: () => closed++ }, {
          default: () =>
            h(Dropdown, {
              items: [
                { value: 'a', label: 'A' },
                { value: 'b', label: 'B' },
              ],
              modelValue: choice.value,
              'onUpdate:modelValue': (v: string | number) => (choice.value = String(v)),
            }),
        }),
      ),
    )
    await nextTick()
    root.querySelector<HTMLButtonElement>('.dropdown')!.click()
    await nextTick()
    await nextTick()
    const list = document.querySelector<HTMLElement>('.dropdown-list')!
    expect(list).not.toBeNull()
    key(document.activeElement ?? list, 'Escape')
    await nextTick()
    expect(document.querySelector('.dropdown-list')).toBeNull()
    expect(closed).toBe(0)
    key(document.body, 'Escape')
    expect(closed).toBe(1)
  })
})
