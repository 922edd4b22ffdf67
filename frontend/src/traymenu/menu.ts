// The tray menu page: one card holding one view at a time (the main view,
// the nodes of one group, the policy groups). The program calls
// window.tvk.render/live/opened/hidden; the page posts the user's actions
// back as JSON text. Every text from the view is escaped before it enters
// the markup; redraws patch the elements in place.
import { pawShapes } from '../lib/paw'
import { bytes, esc, flag, label, latency, matching, uptime, type TrayLive, type TrayView } from './format'

type Screen = { kind: 'main' } | { kind: 'group'; id: number } | { kind: 'policies' }
type Slide = 'none' | 'forward' | 'back'

interface Poster {
  postMessage(text: string): void
}
interface HostWindow {
  chrome?: { webview?: Poster }
  webkit?: { messageHandlers?: { corvaneMenu?: Poster } }
  __corvaneMenuPost?: (text: string) => void
  tvk?: unknown
}

const host = window as unknown as HostWindow

function post(message: Record<string, unknown>): void {
  const text = JSON.stringify(message)
  if (host.chrome?.webview) host.chrome.webview.postMessage(text)
  else if (host.webkit?.messageHandlers?.corvaneMenu) host.webkit.messageHandlers.corvaneMenu.postMessage(text)
  else host.__corvaneMenuPost?.(text)
}

// ---- Icons (free artwork) -------------------------------------------------------------

const svg = (body: string, cls = '') =>
  `<svg class="ico ${cls}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`
const icons = {
  chevron: svg('<path d="M9 6l6 6-6 6"/>'),
  back: svg('<path d="M15 6l-6 6 6 6"/>'),
  folder: svg('<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>'),
  layers: svg('<path d="M12 3l9 5-9 5-9-5z"/><path d="M3 13l9 5 9-5"/>'),
  bolt: svg('<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>'),
  spin: svg('<path d="M21 12a9 9 0 1 1-3-6.7"/><path d="M21 4v5h-5"/>', 'turning'),
  power: svg('<path d="M12 3v9"/><path d="M6.3 7.3a8 8 0 1 0 11.4 0"/>'),
  restart: svg('<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/>'),
  quit: svg('<path d="M10 4H5v16h5"/><path d="M14 8l4 4-4 4"/><path d="M18 12H9"/>'),
  check: svg('<path d="M5 12l5 5 9-10"/>', 'checkmark'),
}

// The paw of the tray icon: eight ellipses, scaled by 0.94 about the centre
// and turned 45 degrees, on a white rounded tile.
const paw = (() => {
  const ellipses = pawShapes
    .map(([cx, cy, rx, ry, t]) => `<ellipse cx="${cx}" cy="${cy}" rx="${rx}" ry="${ry}" transform="rotate(${t} ${cx} ${cy})"/>`)
    .join('')
  return (
    '<svg class="paw" viewBox="0 0 100 100"><defs><linearGradient id="pawfill" x1="0" y1="0" x2="0" y2="1">' +
    '<stop offset="0" stop-color="#FFA3C8"/><stop offset="1" stop-color="#FF5C9A"/></linearGradient></defs>' +
    `<g fill="url(#pawfill)" transform="translate(50 50) rotate(45) scale(0.94) translate(-50 -50)">${ellipses}</g></svg>`
  )
})()

// ---- State ------------------------------------------------------------------------------

let view: TrayView | null = null
let screen: Screen = { kind: 'main' }
let lastJson = ''
let query = ''
let ticker: ReturnType<typeof setInterval> | undefined
let hideTimer: ReturnType<typeof setTimeout> | undefined

const card = document.getElementById('card') as HTMLElement
const root = document.documentElement

const L = (key: string) => esc(label(view, key))
const parts = (v: TrayView, id: string) => v.parts?.[id] !== false
const list = <T>(x: T[] | null | undefined): T[] => x ?? []

// ---- Markup -----------------------------------------------------------------------------

function statusLine(v: TrayView): string {
  return v.running ? `${L('已连接')} · <span class="uptime">${uptime(v.since, Date.now())}</span>` : L('未连接')
}

function modeName(mode: string): string {
  return L(mode === 'global' ? '全局' : mode === 'direct' ? '直连' : mode === 'rule' ? '规则' : mode)
}

function meters(v: TrayView): string {
  const live: TrayLive = v.live ?? { up: 0, down: 0, sessionUp: 0, sessionDown: 0 }
  const row = (key: string, down: string, up: string) =>
    `<div class="meter" data-k="m-${key}"><span class="mlabel">${L(key)}</span>` +
    `<span class="fig down">↓ ${down}</span><span class="fig up">↑ ${up}</span></div>`
  let out = ''
  if (parts(v, 'speed')) out += row('实时速度', `${bytes(live.down)}/s`, `${bytes(live.up)}/s`)
  if (parts(v, 'traffic')) out += row('本次流量', bytes(live.sessionDown), bytes(live.sessionUp))
  return out
}

function mainView(v: TrayView): string {
  const sub: string[] = [modeName(v.mode)]
  if (v.current) sub.push(esc(v.current) + (v.via ? ` · ${esc(v.via)}` : ''))
  if (parts(v, 'latency') && !v.policyId && v.latency > 0) sub.push(`${v.latency} ms`)
  let out =
    `<div class="head" data-k="head"><div class="logo${v.running ? '' : ' off'}">${paw}</div>` +
    `<div class="status"><div class="title">${statusLine(v)}</div><div class="sub">${sub.join(' · ')}</div></div>` +
    `<button class="switch power${v.running ? ' on' : ''}" data-act="toggle" data-k="power"><span class="knob">${icons.power}</span></button></div>`
  if (v.running && (parts(v, 'speed') || parts(v, 'traffic'))) out += `<div class="meters" data-k="meters">${meters(v)}</div>`
  if (parts(v, 'quick')) {
    const tile = (act: string, key: string, tip: string, on: boolean) =>
      `<button class="tile${on ? ' on' : ''}" data-act="${act}" data-k="${act}" title="${L(tip)}">` +
      `<span>${L(key)}</span><span class="switch small${on ? ' on' : ''}"><span class="knob"></span></span></button>`
    out +=
      '<div class="tiles" data-k="tiles">' +
      tile('sysProxy', '设为系统代理', '连接后让浏览器等遵循 Windows 代理设置的程序经过 Corvane', v.sysProxy) +
      tile('tun', 'TUN 模式', '接管所有程序的流量', v.tun) +
      '</div>'
  }
  if (parts(v, 'mode')) {
    out += '<div class="segs" data-k="segs">'
    for (const m of ['global', 'rule', 'direct']) {
      out += `<button class="seg${v.mode === m ? ' on' : ''}" data-act="mode" data-v="${m}" data-k="seg-${m}">${modeName(m)}</button>`
    }
    out += '</div>'
  }
  const groups = parts(v, 'nodes') ? list(v.groups) : []
  const policies = parts(v, 'policies') ? list(v.policies) : []
  if (groups.length || policies.length) {
    const rows = groups.length + (policies.length ? 1 : 0)
    const title =
      L('节点') + (v.folded ? ` · ${esc(label(v, '{0} 个分组').replace('{0}', String(rows)))}` : '')
    out +=
      `<div class="line" data-k="line1"></div><button class="fold${v.folded ? ' folded' : ''}" data-act="fold" data-k="fold" ` +
      `title="${L(v.folded ? '展开' : '收起')}"><span>${title}</span>${icons.chevron}</button>` +
      `<div class="rows${v.folded ? ' folded' : ''}" data-k="rows"><div class="scroll groups">`
    for (const g of groups) {
      const current = g.id === v.groupId && !v.policyId
      out +=
        `<button class="row" data-open="group" data-id="${g.id}" data-k="g${g.id}">${icons.folder}` +
        `<span class="name">${esc(g.name)}</span>${current ? `<span class="tag">${L('当前')}</span>` : ''}` +
        `<span class="count">${g.count}</span>${icons.chevron}</button>`
    }
    if (policies.length) {
      const current = policies.some((p) => p.id === v.policyId)
      out +=
        `<button class="row" data-open="policies" data-k="pols">${icons.layers}<span class="name">${L('分组代理')}</span>` +
        `${current ? `<span class="tag">${L('当前')}</span>` : ''}<span class="count">${policies.length}</span>${icons.chevron}</button>`
    }
    out += '</div></div>'
  }
  out += '<div class="line" data-k="line2"></div>'
  if (parts(v, 'restart')) out += `<button class="item" data-act="restart" data-k="restart">${icons.restart}<span>${L('重启 Corvane')}</span></button>`
  out +=
    `<button class="item" data-act="quit" data-k="quit">${icons.quit}<span>${L('退出')}</span>` +
    `<span class="version">v${esc(v.version)}</span></button>`
  return out
}

function groupView(v: TrayView, id: number): string | null {
  const g = list(v.groups).find((x) => x.id === id)
  if (!g) return null
  const nodes = list(g.nodes)
  const test = v.testing ? `${icons.spin}<span>${L('停止')}</span>` : `${icons.bolt}<span>${L('测延迟')}</span>`
  let out =
    `<div class="bar" data-k="bar"><button class="back" data-back="1" title="${L('返回')}" data-k="back">${icons.back}</button>` +
    `<span class="bartitle">${esc(g.name)}</span>` +
    `<button class="test${v.testing ? ' testing' : ''}" data-act="testGroup" data-id="${g.id}" data-k="test"${nodes.length ? '' : ' disabled'}>${test}</button></div>`
  if (nodes.length > 10) {
    out += `<input class="search" data-k="search" type="text" spellcheck="false" placeholder="${L('搜索节点')}" value="${esc(query)}">`
  }
  const shown = matching(nodes, query)
  out += '<div class="scroll nodes" data-k="nodes">'
  for (const n of shown) {
    const on = n.id === v.selectedId && !v.policyId
    const lat = parts(v, 'latency') ? latency(n.latency) : { cls: '', text: '' }
    const f = flag(n.country, n.name)
    out +=
      `<button class="row node${on ? ' on' : ''}" data-act="node" data-id="${n.id}" data-k="n${n.id}">` +
      `<span class="mark">${on ? icons.check : ''}</span>` +
      `<span class="name">${f ? `<span class="flag">${f}</span> ` : ''}${esc(n.name)}</span>` +
      `<span class="lat ${lat.cls}">${esc(lat.text)}</span></button>`
  }
  out += '</div>'
  if (!nodes.length) out += `<div class="empty" data-k="empty">${L('没有节点')}</div>`
  else if (!shown.length) out += `<div class="empty" data-k="empty">${L('没有找到')}</div>`
  return out
}

function policyView(v: TrayView): string {
  let out =
    `<div class="bar" data-k="bar"><button class="back" data-back="1" title="${L('返回')}" data-k="back">${icons.back}</button>` +
    `<span class="bartitle">${L('分组代理')}</span></div><div class="scroll nodes" data-k="pols">`
  for (const p of list(v.policies)) {
    const on = p.id === v.policyId
    const how = L(p.auto ? '自动选最快' : '手动选择') + (p.now ? ` · ${esc(p.now)}` : '')
    out +=
      `<button class="row policy${on ? ' on' : ''}" data-act="policy" data-id="${p.id}" data-k="p${p.id}">` +
      `<span class="mark">${on ? icons.check : ''}</span><span class="two"><span class="name">${esc(p.name)}</span>` +
      `<span class="how">${how}</span></span></button>`
  }
  return out + '</div>'
}

// ---- Patching in place ------------------------------------------------------------------

// Makes old look like new, keeping the elements both have (matched by tag
// and data-k), so switches slide and only new check marks pop in.
function morph(old: Element, next: Element): void {
  for (const a of [...old.attributes]) if (!next.hasAttribute(a.name)) old.removeAttribute(a.name)
  for (const a of [...next.attributes]) if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value)
  if (old instanceof HTMLInputElement && next instanceof HTMLInputElement && old.value !== next.value) old.value = next.value
  const olds = [...old.childNodes]
  const news = [...next.childNodes]
  const keyOf = (n: Node) => (n instanceof Element ? `${n.tagName}#${n.getAttribute('data-k') ?? ''}` : `#${n.nodeType}`)
  news.forEach((n, i) => {
    const o = olds[i]
    if (o && keyOf(o) === keyOf(n)) {
      if (o instanceof Element && n instanceof Element) morph(o, n)
      else if (o.nodeValue !== n.nodeValue) o.nodeValue = n.nodeValue
    } else if (o) {
      old.replaceChild(n.cloneNode(true), o)
    } else {
      old.appendChild(n.cloneNode(true))
    }
  })
  for (let i = olds.length - 1; i >= news.length; i--) olds[i]?.remove()
}

function markup(v: TrayView): string {
  if (screen.kind === 'group') {
    const g = groupView(v, screen.id)
    if (g !== null) return g
    screen = { kind: 'main' } // the group is gone
  }
  return screen.kind === 'policies' ? policyView(v) : mainView(v)
}

function theme(v: TrayView): void {
  root.classList.toggle('dark', !!v.dark)
  if (v.accent) root.style.setProperty('--accent', v.accent)
  else root.style.removeProperty('--accent')
  if (v.accent2) root.style.setProperty('--up', v.accent2)
  else root.style.removeProperty('--up')
}

function draw(slide: Slide): void {
  if (!view) return
  theme(view)
  const html = markup(view)
  // The view on show, not one still sliding out.
  const current = card.querySelector(':scope > .view:not(.leaving)')
  const next = document.createElement('div')
  next.className = 'view'
  next.setAttribute('data-screen', screen.kind === 'group' ? `group-${screen.id}` : screen.kind)
  next.innerHTML = html
  if (slide === 'none' && current && current.getAttribute('data-screen') === next.getAttribute('data-screen')) {
    morph(current, next)
  } else if (slide === 'none' || !current) {
    card.replaceChildren(next)
  } else {
    slideTo(current as HTMLElement, next, slide)
    return
  }
  post({ a: 'ready' })
}

function slideTo(current: HTMLElement, next: HTMLElement, dir: Slide): void {
  const from = card.getBoundingClientRect().height
  card.querySelectorAll(':scope > .view.leaving').forEach((e) => e.remove())
  current.classList.add('leaving', dir === 'forward' ? 'to-left' : 'to-right')
  next.classList.add('entering', dir === 'forward' ? 'from-right' : 'from-left')
  card.appendChild(next)
  const to = next.getBoundingClientRect().height + 16
  card.style.height = `${from}px`
  void card.offsetHeight
  card.classList.add('sizing')
  card.style.height = `${to}px`
  requestAnimationFrame(() => next.classList.remove('from-right', 'from-left'))
  const done = () => {
    current.remove()
    next.classList.remove('entering')
    card.classList.remove('sizing')
    card.style.height = ''
  }
  if (matchMedia('(prefers-reduced-motion: reduce)').matches) done()
  else setTimeout(done, 300)
}

function go(to: Screen, dir: Slide): void {
  screen = to
  query = ''
  draw(dir)
}

// ---- Actions ----------------------------------------------------------------------------

function act(a: string, id: number, v: string): void {
  if (!view) return
  switch (a) {
    case 'toggle':
      view.running = !view.running
      break
    case 'sysProxy':
      view.sysProxy = !view.sysProxy
      break
    case 'mode':
      view.mode = v
      break
    case 'node':
      view.selectedId = id
      view.policyId = 0
      break
    case 'policy':
      view.policyId = id
      break
    case 'testGroup':
      view.testing = !view.testing
      break
    case 'fold':
      view.folded = !view.folded
      break
  }
  draw('none')
  lastJson = '' // the program's answer is drawn in any case
  const message: Record<string, unknown> = { a }
  if (a === 'node' || a === 'policy' || a === 'testGroup') message.id = id
  if (a === 'mode') message.v = v
  post(message)
}

card.addEventListener('click', (e) => {
  const el = (e.target as Element).closest('button')
  if (!el || !card.contains(el) || (el as HTMLButtonElement).disabled) return
  if (el.hasAttribute('data-back')) return go({ kind: 'main' }, 'back')
  const open = el.getAttribute('data-open')
  if (open === 'group') return go({ kind: 'group', id: Number(el.getAttribute('data-id')) }, 'forward')
  if (open === 'policies') return go({ kind: 'policies' }, 'forward')
  const a = el.getAttribute('data-act')
  if (a) act(a, Number(el.getAttribute('data-id') ?? 0), el.getAttribute('data-v') ?? '')
})

card.addEventListener('input', (e) => {
  const el = e.target as HTMLInputElement
  if (!el.classList.contains('search')) return
  query = el.value
  draw('none')
})

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return
  e.preventDefault()
  if (screen.kind === 'main') post({ a: 'hide' })
  else go({ kind: 'main' }, 'back')
})

document.addEventListener('mousedown', (e) => {
  if (!card.contains(e.target as Node)) post({ a: 'hide' })
})
document.addEventListener('contextmenu', (e) => e.preventDefault())

// ---- What the program calls -------------------------------------------------------------

function tick(): void {
  const el = card.querySelector('.uptime')
  if (el && view?.running) el.textContent = uptime(view.since, Date.now())
}

const tvk = {
  render(next: TrayView, first: boolean, edge?: string, flush?: string): void {
    const json = JSON.stringify(next)
    if (!first && json === lastJson) return
    lastJson = json
    view = next
    if (first) {
      screen = { kind: 'main' }
      query = ''
      clearTimeout(hideTimer)
      card.replaceChildren()
      card.style.height = ''
      card.className = 'pre'
      root.classList.toggle('edge-bottom', edge === 'bottom')
      root.classList.toggle('edge-top', edge !== 'bottom')
      for (const side of ['top', 'bottom', 'left', 'right']) {
        root.classList.toggle(`flush-${side}`, (flush ?? '').split(' ').includes(side))
      }
    }
    draw('none')
  },
  live(figures: TrayLive): void {
    if (!view) return
    view.live = figures
    const box = card.querySelector('.meters')
    if (!box) return
    const next = document.createElement('div')
    next.innerHTML = meters(view)
    const holder = box.cloneNode(false) as Element
    holder.innerHTML = next.innerHTML
    morph(box, holder)
  },
  opened(): void {
    card.classList.remove('pre', 'closing')
    card.classList.add('open')
    clearInterval(ticker)
    tick()
    ticker = setInterval(tick, 1000)
  },
  hidden(): void {
    clearInterval(ticker)
    card.classList.remove('open')
    card.classList.add('closing')
    clearTimeout(hideTimer)
    hideTimer = setTimeout(() => requestAnimationFrame(() => post({ a: 'hidden' })), 110)
  },
}

host.tvk = tvk
