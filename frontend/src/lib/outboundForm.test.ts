import { describe, expect, it } from 'vitest'
import { changeProtocol, fieldsOf, parseOutbound, readField, tlsFields, transportFields, writeField, type Field } from './outboundForm'

function field(key: string, fields: Field[]): Field {
  const f = fields.find((x) => x.key === key)
  if (!f) throw new Error(`no field ${key}`)
  return f
}

const tls = tlsFields('vless')

describe('writing a field', () => {
  it('keeps tls with enabled when the SNI is cleared', () => {
    const o = { type: 'vless', tls: { enabled: true, server_name: 'a.example' } }
    expect(writeField(o, field('tls.server_name', tls), '')).toEqual({ type: 'vless', tls: { enabled: true } })
  })

  it('removes the whole utls object when its fingerprint is cleared', () => {
    const o = { type: 'vless', tls: { enabled: true, utls: { enabled: true, fingerprint: 'chrome' } } }
    expect(writeField(o, field('tls.utls.fingerprint', tls), '')).toEqual({ type: 'vless', tls: { enabled: true } })
  })

  it('turns on the objects a nested field needs', () => {
    const o = writeField({ type: 'vless' }, field('tls.reality.public_key', tls), 'KEY')
    expect(o).toEqual({ type: 'vless', tls: { enabled: true, reality: { enabled: true, public_key: 'KEY' } } })
  })

  it.each([
    ['a number', 'transport.max_early_data', '2048', 2048],
    ['an empty number', 'transport.max_early_data', '', undefined],
  ])('writes %s', (_, key, input, want) => {
    const o = writeField({ type: 'vmess', transport: { type: 'ws' } }, field(key, transportFields), input)
    expect((o.transport as Record<string, unknown>).max_early_data).toBe(want)
  })

  it('splits lists at commas and drops empties', () => {
    const f = field('tls.alpn', tls)
    expect(writeField({ type: 'vless' }, f, ' h2, ,http/1.1 ')).toEqual({ type: 'vless', tls: { enabled: true, alpn: ['h2', 'http/1.1'] } })
    expect(readField({ tls: { alpn: ['h2', 'http/1.1'] } }, f)).toBe('h2, http/1.1')
  })

  it('reads headers line by line at the first colon, skipping lines without a name', () => {
    const f = field('extra_headers', fieldsOf('naive')!)
    const o = writeField({ type: 'naive' }, f, 'X-Client: corvane\n: nameless\nX-Time: 12:30\nno colon')
    expect(o.extra_headers).toEqual({ 'X-Client': 'corvane', 'X-Time': '12:30' })
    expect(readField(o, f)).toBe('X-Client: corvane\nX-Time: 12:30')
  })

  it('writes a switch as true, or removes it when off', () => {
    const f = field('quic', fieldsOf('naive')!)
    expect(writeField({ type: 'naive' }, f, true).quic).toBe(true)
    expect('quic' in writeField({ type: 'naive', quic: true }, f, false)).toBe(false)
  })
})

describe('the form', () => {
  it('shows the Reality short id only once a public key is set, and TLS fields only with TLS on', () => {
    const shortId = field('tls.reality.short_id', tls)
    const sni = field('tls.server_name', tls)
    expect(sni.show!({ tls: { enabled: false } })).toBe(false)
    expect(shortId.show!({ tls: { enabled: true } })).toBe(false)
    expect(shortId.show!({ tls: { enabled: true, reality: { public_key: 'k' } } })).toBe(true)
    expect(tlsFields('hysteria2').some((f) => f.key === 'tls.enabled')).toBe(false)
    expect(tlsFields('naive').map((f) => f.key)).toEqual(['tls.server_name'])
  })

  it('keeps only the server and port when the protocol changes', () => {
    const vmess = { type: 'vmess', server: 'a.example', server_port: 8443, uuid: 'u', security: 'auto', transport: { type: 'ws' } }
    expect(changeProtocol(vmess, 'trojan')).toEqual({ type: 'trojan', server: 'a.example', server_port: 8443, tls: { enabled: true } })
    expect(changeProtocol({ type: 'vless' }, 'tuic')).toEqual({ type: 'tuic', server: '', server_port: 443, tls: { enabled: true, alpn: ['h3'] } })
  })
})

describe('the JSON mode', () => {
  it.each([['[1, 2]'], ['{"server": "a"}'], ['{"type": ""}']])('refuses %s', (text) => {
    expect(parseOutbound(text)).toEqual({ error: '需要一个包含 type 字段的出站对象' })
  })

  it('shows a parse error and drops the tag of a good object', () => {
    expect('error' in parseOutbound('{"type":')).toBe(true)
    expect(parseOutbound('{"type":"socks","tag":"x","server":"a"}')).toEqual({ outbound: { type: 'socks', server: 'a' } })
  })
})
