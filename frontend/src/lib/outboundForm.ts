// The node editor's form over the core's outbound object: which fields each
// protocol shows, how a field reads its dotted key and how a change writes
// it back (empty values and emptied parents removed).
import { translate } from './i18n'

export type Outbound = Record<string, unknown>

export type FieldKind = 'text' | 'number' | 'select' | 'list' | 'switch' | 'headers'

export interface Field {
  key: string
  label: () => string
  kind: FieldKind
  options?: string[]
  placeholder?: () => string
  show?: (o: Outbound) => boolean
}

export const formProtocols = ['shadowsocks', 'vmess', 'vless', 'trojan', 'hysteria2', 'tuic', 'anytls', 'naive', 'socks', 'http']

const text = (key: string, label: () => string, extra: Partial<Field> = {}): Field => ({ key, label, kind: 'text', ...extra })
const select = (key: string, label: () => string, options: string[], extra: Partial<Field> = {}): Field => ({
  key,
  label,
  kind: 'select',
  options,
  ...extra,
})

const password = () => text('password', () => translate('密码'))
const uuid = () => text('uuid', () => 'UUID')
const username = () => text('username', () => translate('用户名'))

const protocolFields: Record<string, Field[]> = {
  shadowsocks: [
    select('method', () => translate('加密方式'), [
      '2022-blake3-aes-128-gcm',
      '2022-blake3-aes-256-gcm',
      '2022-blake3-chacha20-poly1305',
      'aes-128-gcm',
      'aes-256-gcm',
      'chacha20-ietf-poly1305',
      'xchacha20-ietf-poly1305',
      'none',
    ]),
    password(),
    select('plugin', () => translate('插件'), ['', 'obfs-local', 'v2ray-plugin']),
    text('plugin_opts', () => translate('插件参数'), { placeholder: () => 'obfs=http;obfs-host=example.com', show: (o) => !!o.plugin }),
  ],
  vmess: [
    uuid(),
    select('security', () => translate('加密'), ['auto', 'aes-128-gcm', 'chacha20-poly1305', 'none', 'zero']),
    { key: 'alter_id', label: () => 'Alter ID', kind: 'number' },
  ],
  vless: [
    uuid(),
    select('flow', () => 'Flow', ['', 'xtls-rprx-vision']),
    select('packet_encoding', () => translate('UDP 封装'), ['', 'xudp', 'packetaddr']),
  ],
  trojan: [password()],
  hysteria2: [
    password(),
    { key: 'up_mbps', label: () => translate('上行 Mbps'), kind: 'number', placeholder: () => translate('留空使用 BBR') },
    { key: 'down_mbps', label: () => translate('下行 Mbps'), kind: 'number', placeholder: () => translate('留空使用 BBR') },
    select('obfs.type', () => translate('混淆'), ['', 'salamander']),
    text('obfs.password', () => translate('混淆密码'), { show: (o) => !!readKey(o, 'obfs.type') }),
    { key: 'server_ports', label: () => translate('端口跳跃'), kind: 'list', placeholder: () => '20000:30000, 40000:50000' },
  ],
  tuic: [
    uuid(),
    password(),
    select('congestion_control', () => translate('拥塞控制'), ['bbr', 'cubic', 'new_reno']),
    select('udp_relay_mode', () => translate('UDP 中继'), ['native', 'quic']),
  ],
  anytls: [password()],
  naive: [
    username(),
    password(),
    { key: 'quic', label: () => translate('使用 HTTP/3 (QUIC)'), kind: 'switch' },
    { key: 'extra_headers', label: () => translate('额外请求头'), kind: 'headers', placeholder: () => translate('每行一个，例如 X-Client: corvane') },
  ],
  socks: [select('version', () => translate('版本'), ['5', '4a', '4']), username(), password()],
  http: [username(), password()],
}

export function fieldsOf(type: string): Field[] | undefined {
  return protocolFields[type]
}

const transportTypes = new Set(['vmess', 'vless', 'trojan'])
const tlsTypes = new Set(['vmess', 'vless', 'trojan', 'http', 'hysteria2', 'tuic', 'anytls', 'shadowtls', 'naive'])
// TLS is part of these protocols: no switch, the fields always shown.
const tlsAlways = new Set(['hysteria2', 'tuic', 'anytls'])

export function hasTransport(type: string): boolean {
  return transportTypes.has(type)
}

const tlsOn = (o: Outbound) => readKey(o, 'tls.enabled') === true

export function tlsFields(type: string): Field[] {
  if (!tlsTypes.has(type)) return []
  const sni = text('tls.server_name', () => 'SNI')
  if (type === 'naive') return [sni]
  const always = tlsAlways.has(type)
  const when = always ? undefined : tlsOn
  const fields: Field[] = [
    { ...sni, show: when },
    { key: 'tls.insecure', label: () => translate('跳过证书验证'), kind: 'switch', show: when },
    { key: 'tls.alpn', label: () => 'ALPN', kind: 'list', placeholder: () => 'h2, http/1.1', show: when },
    select('tls.utls.fingerprint', () => translate('uTLS 指纹'), ['', 'chrome', 'firefox', 'edge', 'safari', 'ios', 'android', 'random', 'randomized'], {
      show: when,
    }),
    text('tls.reality.public_key', () => translate('Reality 公钥'), { show: when }),
    text('tls.reality.short_id', () => translate('Reality Short ID'), {
      show: (o) => (!when || when(o)) && !!readKey(o, 'tls.reality.public_key'),
    }),
  ]
  return always ? fields : [{ key: 'tls.enabled', label: () => translate('启用 TLS'), kind: 'switch' }, ...fields]
}

const transportIs =
  (...types: string[]) =>
  (o: Outbound) =>
    types.includes(String(readKey(o, 'transport.type') ?? ''))

export const transportFields: Field[] = [
  select('transport.type', () => translate('传输方式'), ['', 'ws', 'grpc', 'http', 'httpupgrade', 'quic']),
  text('transport.path', () => translate('路径'), { show: transportIs('ws', 'http', 'httpupgrade') }),
  text('transport.headers.Host', () => 'Host', { show: transportIs('ws') }),
  text('transport.host', () => 'Host', { show: transportIs('httpupgrade') }),
  { key: 'transport.host', label: () => translate('Host 列表'), kind: 'list', show: transportIs('http') },
  text('transport.service_name', () => translate('gRPC 服务名'), { show: transportIs('grpc') }),
  { key: 'transport.max_early_data', label: () => translate('0-RTT 长度'), kind: 'number', show: transportIs('ws') },
]

// A deep copy (outbounds are JSON; the editor's copy may be a reactive
// proxy, which structuredClone refuses).
export function copyOutbound(o: Outbound): Outbound {
  return JSON.parse(JSON.stringify(o)) as Outbound
}

function isObject(v: unknown): v is Outbound {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

export function readKey(o: Outbound, key: string): unknown {
  let v: unknown = o
  for (const part of key.split('.')) {
    if (!isObject(v)) return undefined
    v = v[part]
  }
  return v
}

// The field's value as the form shows it.
export function readField(o: Outbound, f: Field): string | boolean {
  const v = readKey(o, f.key)
  if (f.kind === 'switch') return v === true
  if (v === undefined || v === null) return ''
  if (f.kind === 'list') return Array.isArray(v) ? v.join(', ') : String(v)
  if (f.kind === 'headers') {
    if (!isObject(v)) return ''
    return Object.entries(v)
      .map(([name, value]) => `${name}: ${Array.isArray(value) ? value.join(', ') : String(value)}`)
      .join('\n')
  }
  return String(v)
}

// The value a form entry stores; undefined removes the key.
function stored(f: Field, input: string | boolean): unknown {
  if (f.kind === 'switch') return input === true ? true : undefined
  const s = String(input)
  if (f.kind === 'number') {
    if (s.trim() === '') return undefined
    const n = Number(s)
    return Number.isFinite(n) ? n : undefined
  }
  if (f.kind === 'list') {
    const items = s
      .split(',')
      .map((x) => x.trim())
      .filter((x) => x)
    return items.length ? items : undefined
  }
  if (f.kind === 'headers') {
    const headers: Record<string, string> = {}
    for (const line of s.split('\n')) {
      const at = line.indexOf(':')
      if (at < 0) continue
      const name = line.slice(0, at).trim()
      if (name) headers[name] = line.slice(at + 1).trim()
    }
    return Object.keys(headers).length ? headers : undefined
  }
  return s === '' ? undefined : s
}

function setPath(o: Outbound, parts: string[], value: unknown): void {
  let obj = o
  for (const part of parts.slice(0, -1)) {
    if (!isObject(obj[part])) obj[part] = {}
    obj = obj[part] as Outbound
  }
  const last = parts[parts.length - 1]!
  if (value === undefined) delete obj[last]
  else obj[last] = value
}

// Removes the objects along the path that the change left empty, and
// nested objects below the first level that hold only "enabled".
function prune(o: Outbound, parts: string[]): void {
  for (let depth = parts.length - 1; depth >= 1; depth--) {
    const holder = depth === 1 ? o : readKey(o, parts.slice(0, depth - 1).join('.'))
    if (!isObject(holder)) continue
    const name = parts[depth - 1]!
    const child = holder[name]
    if (!isObject(child)) continue
    const keys = Object.keys(child)
    const onlyEnabled = depth >= 2 && keys.length === 1 && keys[0] === 'enabled'
    if (keys.length === 0 || onlyEnabled) delete holder[name]
  }
}

// A copy of the outbound with the field changed.
export function writeField(o: Outbound, f: Field, input: string | boolean): Outbound {
  const out = copyOutbound(o)
  const parts = f.key.split('.')
  const value = stored(f, input)
  setPath(out, parts, value)
  if (value !== undefined) {
    if (f.key.startsWith('tls.utls.')) setPath(out, ['tls', 'utls', 'enabled'], true)
    if (f.key.startsWith('tls.reality.')) setPath(out, ['tls', 'reality', 'enabled'], true)
    if (f.key.startsWith('tls.') && f.key !== 'tls.enabled') setPath(out, ['tls', 'enabled'], true)
  }
  prune(out, parts)
  return out
}

// A new object for another protocol: the type with the old server and
// port, and TLS on where the protocol needs it.
export function changeProtocol(o: Outbound, type: string): Outbound {
  const server = typeof o.server === 'string' ? o.server : ''
  const port = typeof o.server_port === 'number' && o.server_port > 0 ? o.server_port : 443
  const out: Outbound = { type, server, server_port: port }
  if (['hysteria2', 'tuic', 'anytls', 'naive', 'trojan'].includes(type)) out.tls = { enabled: true }
  if (type === 'tuic') out.tls = { enabled: true, alpn: ['h3'] }
  return out
}

export function newOutbound(): Outbound {
  return { type: 'vless', server: '', server_port: 443, uuid: '' }
}

// The object the JSON mode holds, or the error to show below the field.
export function parseOutbound(textValue: string): { outbound: Outbound } | { error: string } {
  let v: unknown
  try {
    v = JSON.parse(textValue)
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) }
  }
  if (!isObject(v) || typeof v.type !== 'string' || !v.type) return { error: translate('需要一个包含 type 字段的出站对象') }
  const out = { ...v }
  delete out.tag
  return { outbound: out }
}
